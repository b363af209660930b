#include "Backend/Voice/VoiceController.h"

#include "Backend/Voice/AudioEngineCoordinator.h"

#include <cmath>

VoiceController::VoiceController(VoiceConfiguration configuration, std::shared_ptr<MicrophonePermission> permission,
                                 LiveTraceRecorderPtr trace, QObject *parent)
    : QObject(parent), m_configuration(configuration),
      m_permission(permission ? std::move(permission) : makeSystemMicrophonePermission()), m_trace(std::move(trace)),
      m_audio(std::make_unique<AudioEngineCoordinator>(m_trace))
{
}

VoiceController::~VoiceController() = default;

AsyncStream<VoiceEvent> VoiceController::events()
{
    AsyncStream<VoiceEvent> stream;
    m_subscribers.emplace(m_nextSubscriber++, stream);
    return stream;
}

QCoro::Task<MicrophoneAccess> VoiceController::requestMicrophoneAccess()
{
    co_return m_permission->recordPermission() == RecordPermission::granted ? MicrophoneAccess::granted
                                                                            : MicrophoneAccess::denied;
}

QCoro::Task<> VoiceController::start(RecordingMode mode)
{
    m_mode = mode;
    co_return;
}

QCoro::Task<> VoiceController::startWithoutPermissionPrompt(RecordingMode mode)
{
    m_mode = mode;
    co_return;
}

QCoro::Task<> VoiceController::switchModeWithoutPermissionPrompt(RecordingMode mode)
{
    m_mode = mode;
    co_return;
}

QCoro::Task<> VoiceController::startAfterPermissionCheck(RecordingMode mode)
{
    m_mode = mode;
    co_return;
}

QCoro::Task<> VoiceController::stop()
{
    performStop(true, true);
    co_return;
}

void VoiceController::stopImmediately(std::string)
{
    m_audio->stopCapture(true, true, false);
}

void VoiceController::performStop(bool, bool)
{
    m_audio->stopCapture(true, true, true);
}

QCoro::Task<> VoiceController::beginPushToTalk()
{
    co_return;
}

QCoro::Task<> VoiceController::endPushToTalk()
{
    co_return;
}

void VoiceController::setPlaybackRate(double rate)
{
    m_audio->setPlaybackRate(std::isnan(rate) || rate >= 2.0 ? 2.0f : static_cast<float>(std::max(rate, 0.75)));
}

void VoiceController::setAudioDevices(QString inputDeviceId, QString outputDeviceId)
{
    auto selection = [](QString id) -> std::optional<QString> {
        if (id == QLatin1String("__system_default__"))
            return std::nullopt;
        return id;
    };
    m_audio->selectDevices(selection(std::move(inputDeviceId)), selection(std::move(outputDeviceId)));
}

void VoiceController::playAudio(QByteArray pcm, std::function<void()> completion)
{
    m_audio->playPCM(std::move(pcm), std::move(completion));
}

void VoiceController::stopPlayback()
{
    m_audio->stopPlayback();
}

uint64_t VoiceController::playedFrames() const
{
    return m_audio->playedFrames();
}
