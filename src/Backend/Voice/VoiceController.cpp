/*
 * Runs the voice state machine: a start ends the previous run, checks microphone permission, loads
 * the detectors and enters the first state of its mode. Worker results come back through the
 * handlers set in the constructor; those still current move the state, collect audio and become
 * events for the subscribers. m_epoch rejects results of an earlier segment or capture, and
 * m_runGeneration makes a start give up after a newer stop or start. Several coroutines can resume
 * after the controller is destroyed, so they test a QPointer before touching members.
 */
#include "Backend/Voice/VoiceController.h"

#include <QPointer>

#include <cmath>

namespace {

// Packs samples low byte first whatever the host's byte order, so event audio has one fixed
// layout: -2 is 0xFFFE and is written as FE FF.
QByteArray toBytes(const std::vector<int16_t> &samples)
{
    QByteArray bytes(qsizetype(samples.size() * 2), Qt::Uninitialized);
    auto *out = reinterpret_cast<uchar *>(bytes.data());
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto value = uint16_t(samples[i]);
        out[2 * i] = uchar(value & 0xff);
        out[2 * i + 1] = uchar(value >> 8);
    }
    return bytes;
}

std::string modeText(RecordingMode mode)
{
    return std::string(toString(mode));
}

}  // namespace

// m_trace must stay declared before m_audio, which is built with it. Null arguments are replaced
// here, so the rest of the class uses both members without testing them.
VoiceController::VoiceController(VoiceConfiguration configuration, std::shared_ptr<MicrophonePermission> permission,
                                 LiveTraceRecorderPtr trace, QObject *parent)
    : QObject(parent), m_configuration(configuration),
      m_permission(permission ? std::move(permission) : makeSystemMicrophonePermission()),
      m_trace(trace ? std::move(trace) : AppTrace::recorder("audio-capture")),
      m_audio(std::make_unique<AudioEngineCoordinator>(m_trace))
{
    AudioEngineCoordinator::Handlers handlers;
    handlers.captureLevels = [this](uint64_t epoch, float raw, float processed) {
        handleCaptureLevels(epoch, raw, processed);
    };
    handlers.voiceFrame = [this](uint64_t epoch, VoiceFrameResult result) {
        handleVoiceFrame(epoch, std::move(result));
    };
    handlers.voiceActivityFailed = [this](uint64_t epoch, std::string description) {
        handleVoiceActivityFailure(epoch, std::move(description));
    };
    handlers.wakeScore = [this](uint64_t epoch, float score, double at) { handleWakeScore(epoch, score, at); };
    handlers.wakeFailed = [this](uint64_t epoch, std::string description) {
        handleWakeFailure(epoch, std::move(description));
    };
    handlers.pushToTalkFrames = [this](uint64_t epoch, std::vector<int16_t> samples) {
        handlePushToTalkFrames(epoch, std::move(samples));
    };
    m_audio->setHandlers(std::move(handlers));
}

// The handlers capture this without a QPointer, so they are taken back while m_audio is still
// alive and before any member is destroyed.
VoiceController::~VoiceController()
{
    m_audio->setHandlers({});
}

void VoiceController::trace(LiveTraceLevel level, std::string_view category, std::string_view message,
                            TraceMetadata metadata) const
{
    m_trace->recordWithThread(level, category, LiveTraceDirection::internalEvent, message, std::nullopt, std::nullopt,
                              std::move(metadata));
}

AsyncStream<VoiceEvent> VoiceController::events()
{
    AsyncStream<VoiceEvent> stream;
    m_subscribers.emplace(m_nextSubscriber++, stream);
    return stream;
}

void VoiceController::emitEvent(VoiceEvent::Value event)
{
    // A stream its consumer has finished is dropped from the subscribers.
    for (auto it = m_subscribers.begin(); it != m_subscribers.end();) {
        if (it->second.yield(VoiceEvent{event}))
            ++it;
        else
            it = m_subscribers.erase(it);
    }
}

// Stores the state before announcing it, so a reader of state() sees the announced value. Setting
// the current state again emits nothing.
void VoiceController::changeState(VoiceState state)
{
    if (state == m_state)
        return;
    m_state = state;
    emitEvent(VoiceEvent::StateChanged{state});
}

// Starts a new epoch and hands it to the engine, so results queued under the old one fail the
// handlers' test. An open segment is forgotten without an event: a caller that owes a SpeechEnded
// must emit it first. m_pttAccumulator is not cleared here.
void VoiceController::resetSegmentState()
{
    ++m_epoch;
    m_audio->resetSegmentState(m_epoch);
    m_inSpeechSegment = false;
    m_segmentAudio.clear();
}

QCoro::Task<MicrophoneAccess> VoiceController::requestMicrophoneAccess()
{
    const RecordPermission permission = m_permission->recordPermission();
    trace(LiveTraceLevel::info, "audio-capture", "requestMicrophoneAccess called",
          {{"permission", std::string(toString(permission))}});
    switch (permission) {
    case RecordPermission::granted:
        co_return MicrophoneAccess::granted;
    case RecordPermission::denied:
        co_return MicrophoneAccess::denied;
    case RecordPermission::undetermined: {
        // This copy keeps the permission object alive while the request is pending, even if the
        // controller is destroyed; nothing after the await uses a member.
        auto permissionSource = m_permission;
        const bool allowed = co_await permissionSource->requestRecordPermission();
        co_return allowed ? MicrophoneAccess::granted : MicrophoneAccess::denied;
    }
    case RecordPermission::restricted:
        break;
    }
    co_return MicrophoneAccess::restricted;
}

QCoro::Task<> VoiceController::loadModels()
{
    co_await m_audio->preloadDetectors(m_configuration);
}

// The old run is stopped first, while m_mode still names its mode, so performStop reports an
// interrupted segment correctly. A refusal is both emitted for subscribers and thrown to the
// caller.
QCoro::Task<> VoiceController::start(RecordingMode mode)
{
    trace(LiveTraceLevel::info, "audio-capture", "start requested", {{"mode", modeText(mode)}});
    performStop(false, true);
    QPointer<VoiceController> self(this);
    const MicrophoneAccess access = co_await requestMicrophoneAccess();
    if (!self)
        co_return;
    if (access != MicrophoneAccess::granted) {
        emitEvent(VoiceEvent::Failed{"Microphone access was not granted."});
        throw AudioError::microphoneDenied();
    }
    co_await startAfterPermissionCheck(mode);
}

QCoro::Task<> VoiceController::startWithoutPermissionPrompt(RecordingMode mode)
{
    trace(LiveTraceLevel::info, "audio-capture", "startWithoutPermissionPrompt requested", {{"mode", modeText(mode)}});
    performStop(false, true);
    if (m_permission->recordPermission() != RecordPermission::granted) {
        emitEvent(VoiceEvent::Failed{"Microphone access was not granted."});
        throw AudioError::microphoneDenied();
    }
    co_await startAfterPermissionCheck(mode);
}

QCoro::Task<> VoiceController::switchModeWithoutPermissionPrompt(RecordingMode mode)
{
    trace(LiveTraceLevel::info, "audio-capture", "switchModeWithoutPermissionPrompt requested",
          {{"mode", modeText(mode)}});
    performStop(false, true);
    if (m_permission->recordPermission() != RecordPermission::granted)
        throw AudioError::microphoneDenied();
    co_await startAfterPermissionCheck(mode);
}

QCoro::Task<> VoiceController::startAfterPermissionCheck(RecordingMode mode)
{
    trace(LiveTraceLevel::info, "audio-capture", "startAfterPermissionCheck", {{"mode", modeText(mode)}});
    m_mode = mode;
    // Example: this start takes generation 6; a stop while the models load makes it 7, so on
    // resuming 6 no longer matches and the start ends without touching the newer state.
    const uint64_t generation = ++m_runGeneration;
    QPointer<VoiceController> self(this);
    co_await m_audio->loadDetectors(m_configuration);
    // A stop or another start while the models loaded decides what runs now.
    if (!self || generation != m_runGeneration)
        co_return;
    resetSegmentState();
    switch (mode) {
    case RecordingMode::alwaysOn:
        co_await enterListening();
        break;
    case RecordingMode::wakeWord:
        co_await enterWakeWordWait();
        break;
    // No capture is opened yet; beginPushToTalk does that on a press.
    case RecordingMode::pushToTalk:
        changeState(VoiceState::waitingForPushToTalk);
        break;
    }
}

QCoro::Task<> VoiceController::stop()
{
    performStop(true, true);
    co_return;
}

// Only the engine is told to stop. The epoch, run generation and open segment stay as they are, so
// a later stop() still ends that segment as interrupted and announces the stopped state.
void VoiceController::stopImmediately(std::string reason)
{
    trace(LiveTraceLevel::info, "audio-capture", "immediate stop requested", {{"reason", std::move(reason)}});
    m_audio->stopCapture(true, true, false);
}

// The order matters: raising the generation makes a suspended start give up, and the open segment
// is reported before resetSegmentState clears its audio. Subscribers therefore see SpeechEnded
// before the change to stopped. The fully flag only picks the trace text and goes to the engine.
void VoiceController::performStop(bool fully, bool endSegment)
{
    trace(LiveTraceLevel::info, "audio-capture", fully ? "stop requested" : "restart stop requested",
          {{"mode", modeText(m_mode)}});
    ++m_runGeneration;
    m_audio->stopCapture(true, fully, true);
    if (endSegment && m_inSpeechSegment) {
        std::vector<int16_t> audio = m_mode == RecordingMode::pushToTalk ? m_pttAccumulator : m_segmentAudio;
        m_inSpeechSegment = false;
        emitEvent(VoiceEvent::SpeechEnded{m_mode, toBytes(audio), SpeechEndReason::interrupted});
    }
    m_pttAccumulator.clear();
    m_acceptingWake = false;
    resetSegmentState();
    changeState(VoiceState::stopped);
}

QCoro::Task<> VoiceController::startCaptureFor(CaptureConsumer consumer)
{
    co_await m_audio->startCapture(CaptureMode::voiceProcessingBypassed, m_configuration.ducking, consumer, m_epoch);
}

QCoro::Task<> VoiceController::enterListening()
{
    // The reset comes first so that capture starts with the new epoch; under the old one its
    // results would be dropped as late.
    resetSegmentState();
    changeState(VoiceState::listening);
    co_await startCaptureFor(CaptureConsumer::voiceActivity);
}

// Asks for CaptureMode::raw itself, because startCaptureFor is fixed to voiceProcessingBypassed.
QCoro::Task<> VoiceController::enterWakeWordWait()
{
    resetSegmentState();
    changeState(VoiceState::waitingForWakeWord);
    co_await m_audio->startCapture(CaptureMode::raw, m_configuration.ducking, CaptureConsumer::wakeWord, m_epoch);
}

// Replaces the wake-word capture with one for voice activity under a new epoch. SpeechStarted goes
// out with an empty preroll before the new capture starts; as m_inSpeechSegment is then set, a
// start found by the segmenter emits no second event.
QCoro::Task<> VoiceController::enterRecordingAfterWake()
{
    if (m_mode != RecordingMode::wakeWord)
        co_return;
    resetSegmentState();
    changeState(VoiceState::recording);
    m_audio->stopPlayback();
    m_audio->stopCapture(true, false, true);
    // The segmenter was just reset and is not fed while waiting, so the segment opens empty.
    m_audio->triggerSegment(m_epoch);
    if (!m_inSpeechSegment) {
        m_inSpeechSegment = true;
        m_segmentAudio.clear();
        emitEvent(VoiceEvent::SpeechStarted{RecordingMode::wakeWord, {}});
    }
    QPointer<VoiceController> self(this);
    co_await startCaptureFor(CaptureConsumer::voiceActivity);
    if (!self)
        co_return;
    co_await playStartCue();
}

// A failing cue is only traced, so the recording goes on without its sound.
QCoro::Task<> VoiceController::playStartCue()
{
    try {
        co_await m_audio->playStartCue();
    } catch (const std::exception &error) {
        trace(LiveTraceLevel::warning, "audio-playback", "Recording start cue failed; swallowed",
              {{"error", error.what()}});
    }
}

QCoro::Task<> VoiceController::playEndCue()
{
    try {
        co_await m_audio->playEndCue();
    } catch (const std::exception &error) {
        trace(LiveTraceLevel::warning, "audio-playback", "Recording end cue failed; swallowed",
              {{"error", error.what()}});
    }
}

// The state test makes a repeated press while recording do nothing. The segment is opened before
// the cue, but capture starts only after it.
QCoro::Task<> VoiceController::beginPushToTalk()
{
    if (m_mode != RecordingMode::pushToTalk || m_state != VoiceState::waitingForPushToTalk)
        co_return;
    resetSegmentState();
    m_pttAccumulator.clear();
    changeState(VoiceState::recording);
    m_audio->stopPlayback();
    if (!m_inSpeechSegment) {
        m_inSpeechSegment = true;
        emitEvent(VoiceEvent::SpeechStarted{RecordingMode::pushToTalk, {}});
    }
    QPointer<VoiceController> self(this);
    const uint64_t generation = m_runGeneration;
    co_await playStartCue();
    // A stop or restart during the cue raises the generation, while a completed release changes
    // only the state; after either one this press must not open the microphone.
    if (!self || generation != m_runGeneration || m_state != VoiceState::recording)
        co_return;
    co_await startCaptureFor(CaptureConsumer::pushToTalk);
}

QCoro::Task<> VoiceController::endPushToTalk()
{
    if (m_mode != RecordingMode::pushToTalk || m_state != VoiceState::recording)
        co_return;
    QPointer<VoiceController> self(this);
    // Audio captured before the release but still on its way through the worker belongs to the press.
    const uint64_t epoch = m_epoch;
    // The epoch is still unchanged, so frames delivered during the drain pass
    // handlePushToTalkFrames and join the accumulator. Resetting first would make them late and
    // lose the end of the press.
    co_await m_audio->drainCapture();
    if (!self || epoch != m_epoch || m_state != VoiceState::recording)
        co_return;
    m_audio->stopCapture(true, false, true);
    std::vector<int16_t> audio = std::move(m_pttAccumulator);
    m_pttAccumulator.clear();
    if (m_inSpeechSegment) {
        m_inSpeechSegment = false;
        // Sent before the end cue, so subscribers get the audio without waiting for the sound.
        emitEvent(VoiceEvent::SpeechEnded{RecordingMode::pushToTalk, toBytes(audio), SpeechEndReason::completed});
    }
    co_await playEndCue();
    if (!self)
        co_return;
    resetSegmentState();
    changeState(VoiceState::waitingForPushToTalk);
}

void VoiceController::setPlaybackRate(double rate)
{
    // The NaN test is needed because std::max(NaN, 0.75) returns NaN. So 0.5 becomes 0.75, 1.25
    // stays, and 3.0 or NaN becomes 2.0.
    const float clamped = std::isnan(rate) || rate >= 2.0 ? 2.0f : float(std::max(rate, 0.75));
    m_audio->setPlaybackRate(clamped);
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

void VoiceController::handleCaptureLevels(uint64_t epoch, float rawLevel, float processedLevel)
{
    // The state is tested beside the epoch because a failed restart goes to stopped without
    // raising the epoch.
    if (epoch != m_epoch || m_state == VoiceState::stopped)
        return;
    emitEvent(VoiceEvent::CaptureLevels{rawLevel, processedLevel});
}

// Works in a fixed order: starts, then the frame's audio and its InferenceDone event, then ends.
// Ends wait because handleSegmentEnd closes the segment; run earlier, the last frame would be
// reported as outside it.
void VoiceController::handleVoiceFrame(uint64_t epoch, VoiceFrameResult result)
{
    // A frame of an earlier capture (after a segment ended, a stop or a restart) opens nothing.
    if (epoch != m_epoch || (m_mode != RecordingMode::alwaysOn && m_mode != RecordingMode::wakeWord))
        return;
    if (m_state != VoiceState::listening && m_state != VoiceState::recording)
        return;
    std::vector<CommandSegmenterEvent::SpeechEnded> ended;
    for (auto &event : result.events) {
        if (auto *started = std::get_if<CommandSegmenterEvent::SpeechStarted>(&event.value)) {
            changeState(VoiceState::recording);
            if (!m_inSpeechSegment) {
                m_inSpeechSegment = true;
                // The preroll comes first and the frame is appended below: 1000 samples of preroll
                // and a frame of 500 leave 1500.
                m_segmentAudio = started->preroll;
                emitEvent(VoiceEvent::SpeechStarted{m_mode, toBytes(started->preroll)});
            }
        } else if (auto *end = std::get_if<CommandSegmenterEvent::SpeechEnded>(&event.value)) {
            ended.push_back(std::move(*end));
        }
    }
    if (m_inSpeechSegment)
        m_segmentAudio.insert(m_segmentAudio.end(), result.frame.begin(), result.frame.end());
    emitEvent(VoiceEvent::InferenceDone{toBytes(result.frame), result.level, result.probability, m_inSpeechSegment});
    // The task is not awaited: a QCoro task starts at once and runs on after its handle is
    // dropped, so each call returns at its first suspension.
    for (auto &end : ended)
        handleSegmentEnd(std::move(end.audio), end.reason);
}

// Takes the audio by value because the coroutine can outlive the call. Always-on mode leaves
// capture running and only begins a new epoch; wake-word mode stops capture and goes back to
// waiting. A second end for a closed segment emits no SpeechEnded, as wasOpen is then false.
QCoro::Task<> VoiceController::handleSegmentEnd(std::vector<int16_t> audio, SpeechEndReason reason)
{
    const bool wasOpen = m_inSpeechSegment;
    if (wasOpen) {
        m_inSpeechSegment = false;
        emitEvent(VoiceEvent::SpeechEnded{m_mode, toBytes(audio), reason});
    }
    if (m_mode == RecordingMode::alwaysOn) {
        resetSegmentState();
        changeState(VoiceState::listening);
        co_return;
    }
    if (m_mode != RecordingMode::wakeWord)
        co_return;
    m_audio->stopCapture(true, false, true);
    resetSegmentState();
    const uint64_t generation = m_runGeneration;
    QPointer<VoiceController> self(this);
    if (wasOpen && reason == SpeechEndReason::completed)
        co_await playEndCue();
    if (!self || generation != m_runGeneration)
        co_return;
    std::string failure;
    try {
        co_await enterWakeWordWait();
    } catch (const std::exception &error) {
        // Only kept here and reported after the QPointer test, because the controller may be gone
        // when the exception arrives.
        failure = error.what();
    }
    if (!self || failure.empty())
        co_return;
    emitEvent(VoiceEvent::Failed{"Voice capture state transition failed: " + failure});
    restartAfterFailure();
}

// The restart raises the epoch, so further failures queued from the same capture are dropped
// instead of each starting another restart.
void VoiceController::handleVoiceActivityFailure(uint64_t epoch, std::string description)
{
    if (epoch != m_epoch || (m_mode != RecordingMode::alwaysOn && m_mode != RecordingMode::wakeWord))
        return;
    emitEvent(VoiceEvent::Failed{"VAD failed: " + description});
    restartAfterFailure();
}

void VoiceController::restartAfterFailure()
{
    runRestartAfterFailure();
}

// Tries once to re-enter the waiting state of the mode. If that throws, the run ends in stopped
// with a Failed event, not another attempt. Push-to-talk matches neither branch and changes
// nothing.
QCoro::Task<> VoiceController::runRestartAfterFailure()
{
    QPointer<VoiceController> self(this);
    std::string failure;
    try {
        if (m_mode == RecordingMode::alwaysOn)
            co_await enterListening();
        else if (m_mode == RecordingMode::wakeWord)
            co_await enterWakeWordWait();
    } catch (const std::exception &error) {
        failure = error.what();
    }
    if (!self || failure.empty())
        co_return;
    changeState(VoiceState::stopped);
    emitEvent(VoiceEvent::Failed{"Voice capture restart failed: " + failure});
}

void VoiceController::handleWakeScore(uint64_t epoch, float score, double at)
{
    if (epoch != m_epoch || m_mode != RecordingMode::wakeWord || m_state != VoiceState::waitingForWakeWord ||
        m_acceptingWake)
        return;
    // Values equal to either limit pass: with a debounce of 2.0, a wake at 10.0 blocks one at 11.5
    // but not one at 12.0. Rejected scores leave m_lastWakeDetectedAt alone, so they do not extend
    // the wait.
    if (score < m_configuration.wakeThreshold || at - m_lastWakeDetectedAt < m_configuration.wakeDebounce)
        return;
    m_lastWakeDetectedAt = at;
    emitEvent(VoiceEvent::WakeDetected{score});
    acceptWakeWord(score);
}

// m_acceptingWake stays set until capture and cue are done, so further scores cannot start a
// second recording. handleWakeScore does not await this task, so exceptions are turned into a
// Failed event here.
QCoro::Task<> VoiceController::acceptWakeWord(float)
{
    m_acceptingWake = true;
    QPointer<VoiceController> self(this);
    std::string failure;
    try {
        co_await enterRecordingAfterWake();
    } catch (const std::exception &error) {
        failure = error.what();
    }
    if (!self)
        co_return;
    m_acceptingWake = false;
    if (!failure.empty())
        emitEvent(VoiceEvent::Failed{"Wake word prediction failed: " + failure});
}

// Only reports: unlike a voice-activity failure it triggers no restart, and the state stays
// waitingForWakeWord.
void VoiceController::handleWakeFailure(uint64_t epoch, std::string description)
{
    if (epoch != m_epoch || m_mode != RecordingMode::wakeWord || m_state != VoiceState::waitingForWakeWord)
        return;
    emitEvent(VoiceEvent::Failed{"Wake word prediction failed: " + description});
}

// These frames carry no detector result, so the level is computed here and the probability is 1
// inside the segment and 0 outside. After endPushToTalk closes the segment, late frames are
// metered but not collected.
void VoiceController::handlePushToTalkFrames(uint64_t epoch, std::vector<int16_t> samples)
{
    if (epoch != m_epoch || m_mode != RecordingMode::pushToTalk || m_state != VoiceState::recording)
        return;
    if (m_inSpeechSegment)
        m_pttAccumulator.insert(m_pttAccumulator.end(), samples.begin(), samples.end());
    if (!samples.empty())
        emitEvent(VoiceEvent::InferenceDone{toBytes(samples), voiceMeterLevel(samples), m_inSpeechSegment ? 1.0f : 0.0f,
                                            m_inSpeechSegment});
}
