#include "Backend/Voice/AudioEngineCoordinator.h"

#include <algorithm>
#include <atomic>

// Placeholder engine: the streams and the voice worker follow.
class AudioEngineCoordinator::Engine {
public:
    Handlers handlers;
    std::atomic<float> rate{1.0f};
};

AudioEngineCoordinator::AudioEngineCoordinator(LiveTraceRecorderPtr, QObject *parent)
    : QObject(parent), m_engine(std::make_unique<Engine>())
{
}

AudioEngineCoordinator::~AudioEngineCoordinator() = default;

void AudioEngineCoordinator::setHandlers(Handlers handlers)
{
    m_engine->handlers = std::move(handlers);
}

void AudioEngineCoordinator::selectDevices(std::optional<QString> inputDeviceId, std::optional<QString> outputDeviceId)
{
    m_selectedInput = std::move(inputDeviceId);
    m_selectedOutput = std::move(outputDeviceId);
}

QCoro::Task<> AudioEngineCoordinator::loadDetectors(VoiceConfiguration)
{
    co_return;
}

QCoro::Task<> AudioEngineCoordinator::startCapture(CaptureMode mode, DuckingConfiguration, CaptureConsumer, uint64_t)
{
    m_activeCaptureMode = mode;
    co_return;
}

void AudioEngineCoordinator::stopCapture(bool, bool, bool)
{
    m_activeCaptureMode.reset();
}

void AudioEngineCoordinator::resetSegmentState(uint64_t)
{
}

void AudioEngineCoordinator::triggerSegment(uint64_t)
{
}

void AudioEngineCoordinator::playPCM(QByteArray, std::function<void()> completion)
{
    if (completion)
        completion();
}

void AudioEngineCoordinator::stopPlayback()
{
}

QCoro::Task<> AudioEngineCoordinator::playStartCue()
{
    co_return;
}

QCoro::Task<> AudioEngineCoordinator::playEndCue()
{
    co_return;
}

void AudioEngineCoordinator::setPlaybackRate(float rate)
{
    m_engine->rate = std::clamp(rate, 0.75f, 2.0f);
}

float AudioEngineCoordinator::playbackRate() const
{
    return m_engine->rate;
}

uint64_t AudioEngineCoordinator::playedFrames() const
{
    return 0;
}
