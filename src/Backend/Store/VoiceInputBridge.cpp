/*
 * Joins the voice controller and the live session. One loop takes voice events in order, waits for
 * each to be handled and turns them into activity changes, audio for the session or a session
 * failure. In the other direction, mute and push-to-talk steer capture through the store's voice
 * calls, and the flags engaged, startInProgress and armed tell each step what the others have
 * done. The steps are coroutines that the bridge may not outlive, so they check that it still
 * exists before touching it after a wait.
 */
#include "Backend/Store/VoiceInputBridge.h"

#include "Backend/Store/ActivityStateMachine.h"
#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/AppConfiguration.h"
#include "Backend/Store/AppStoreError.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Backend/Store/LiveEventRouter.h"
#include "Backend/Store/LiveGeneration.h"
#include "Backend/Store/SettingsViewState.h"
#include "Backend/Store/StoreTasks.h"
#include "Backend/Store/VoiceControllerCalls.h"
#include "Backend/Store/VoiceModeOption.h"
#include "Backend/Voice/VoiceController.h"
#include "Async/Outcome.h"

#include <cmath>

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
// Both limits are exclusive: a send of 25 ms is not reported, one of 26 ms is. The traces repeat
// the numbers as literal text, so change them together.
constexpr int64_t kSlowHandlingMs = 50;
constexpr int64_t kSlowSendMs = 25;

// Joins the lambdas into one visitor. An event type without a lambda does not compile, so a new
// one must be named in eventTypeName.
template <class... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Puts the stream's wait into a task, the form awaitOutcome takes, so that an error from it
// arrives as a value.
QCoro::Task<std::optional<VoiceEvent>> nextVoiceEvent(AsyncStream<VoiceEvent> events, CancellationToken stop)
{
    std::optional<VoiceEvent> event = co_await events.next(stop);
    co_return event;
}

std::string_view eventTypeName(const VoiceEvent &event)
{
    return std::visit(Overloaded{
                          [](const VoiceEvent::StateChanged &) { return std::string_view("stateChanged"); },
                          [](const VoiceEvent::WakeDetected &) { return std::string_view("wakeDetected"); },
                          [](const VoiceEvent::InferenceDone &) { return std::string_view("inferenceDone"); },
                          [](const VoiceEvent::CaptureLevels &) { return std::string_view("captureLevels"); },
                          [](const VoiceEvent::SpeechStarted &) { return std::string_view("speechStarted"); },
                          [](const VoiceEvent::SpeechEnded &) { return std::string_view("speechEnded"); },
                          [](const VoiceEvent::Failed &) { return std::string_view("failed"); },
                      },
                      event.value);
}

// Level reports and audio frames are left out; the send of a frame has its own, lower limit in
// sendFrame.
bool isTimed(const VoiceEvent &event)
{
    return !std::holds_alternative<VoiceEvent::InferenceDone>(event.value) &&
        !std::holds_alternative<VoiceEvent::CaptureLevels>(event.value);
}

// Rethrowing is how the type behind an exception_ptr is learned. The pointer must not be null.
bool isStoreError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AppStoreError &) {
        return true;
    } catch (...) {
        return false;
    }
}

// "idle", "userSpeaking(level: 0.0)".
std::string activityText(const Activity &activity)
{
    std::string text(caseName(activity.phase));
    if (activity.phase == ActivityPhase::userSpeaking)
        text += "(level: " + QString::number(double(activity.level), 'f', 1).toStdString() + ")";
    return text;
}

// Lets a caller start a task and not wait for it: an error, such as the timeout of a stop, ends
// here.
QCoro::Task<> ignoreOutcome(QCoro::Task<> task)
{
    QCoro::Task<Outcome<>> outcome = awaitOutcome(std::move(task));
    co_await std::move(outcome);
}

}  // namespace

VoiceInputBridge::VoiceInputBridge(LiveRoadContext context, LiveEventRouter &router, VoiceInputTiming timing,
                                   QObject *parent)
    : QObject(parent), m_context(std::move(context)), m_router(router), m_timing(timing)
{
}

VoiceInputBridge::~VoiceInputBridge()
{
    // The event loop is detached and holds only a weak pointer, so this token is what ends its
    // wait on the stream.
    m_stop.cancel();
}

void VoiceInputBridge::subscribe(AsyncStream<VoiceEvent> events)
{
    // The task is dropped and the loop runs on by itself; each call starts another loop.
    eventLoop(QPointer<VoiceInputBridge>(this), std::move(events), m_stop.token());
}

QCoro::Task<> VoiceInputBridge::eventLoop(QPointer<VoiceInputBridge> self, AsyncStream<VoiceEvent> events,
                                          CancellationToken stop)
{
    for (;;) {
        QCoro::Task<Outcome<std::optional<VoiceEvent>>> next = awaitOutcome(nextVoiceEvent(events, stop));
        Outcome<std::optional<VoiceEvent>> event = co_await std::move(next);
        // The loop ends when the wait failed, when the stream has no more events or when the
        // bridge is being destroyed.
        if (!event || !event.value() || stop.isCancelled())
            co_return;
        // The destructor has cancelled stop by now, so the next turn leaves at the check above.
        if (!self)
            continue;
        const Clock::time_point started = Clock::now();
        // Read now, because the event is moved into its handler below.
        const bool timed = isTimed(*event.value());
        const std::string type(eventTypeName(*event.value()));
        // Waiting here keeps the stream's order: a segment's commit goes out only after the frames
        // before it have been handled. The outcome is dropped, so an error in one event does not
        // end the loop.
        QCoro::Task<Outcome<>> handling = awaitOutcome(self->handleVoiceEvent(std::move(*event.value())));
        co_await std::move(handling);
        if (!self)
            continue;
        if (timed) {
            const int64_t ms = wholeMilliseconds(Clock::now() - started);
            if (ms > kSlowHandlingMs)
                self->m_context.traceWithThread(
                    LiveTraceLevel::warning, "audio", "Voice event handling slow",
                    {{"type", type}, {"handle_ms", std::to_string(ms)}, {"threshold_ms", "50"}});
        }
        emit self->voiceEventHandled();
    }
}

QCoro::Task<> VoiceInputBridge::handleVoiceEvent(VoiceEvent event)
{
    QPointer<VoiceInputBridge> self(this);
    LiveRoadContext &c = m_context;
    // Events that arrive while disconnected or muted are dropped, not kept for later, so audio
    // still in the stream after a mute is never sent.
    if (!c.connection.isConnected() || c.activity.voiceMuted())
        co_return;
    if (const auto *state = std::get_if<VoiceEvent::StateChanged>(&event.value)) {
        if (state->state == VoiceState::recording)
            c.activityMachine.apply(ActivityEvent::userSpeaking(0.0f));
    } else if (const auto *wake = std::get_if<VoiceEvent::WakeDetected>(&event.value)) {
        c.activityMachine.apply(ActivityEvent::userSpeaking(0.0f));
        c.traceWithThread(LiveTraceLevel::info, "audio", "Wake word confidence",
                          {{"confidence", QString::number(wake->confidence).toStdString()}});
        // The percentage is cut, not rounded: 0.876 is shown as 87%.
        c.conversation.append(ChatMessage::Kind::notice,
                              "Wake word detected (" + std::to_string(int64_t(wake->confidence * 100.0f)) + "%)");
    } else if (auto *frame = std::get_if<VoiceEvent::InferenceDone>(&event.value)) {
        // A frame without speech is not sent. It updates the level while the user still counts as
        // speaking, but must not turn another phase back into speaking.
        if (!frame->speaking) {
            if (c.activity.activity().phase == ActivityPhase::userSpeaking)
                c.activityMachine.apply(ActivityEvent::userSpeaking(frame->level));
            co_return;
        }
        c.activityMachine.apply(ActivityEvent::userSpeaking(frame->level));
        QCoro::Task<> sending = sendFrame(std::move(frame->frame));
        co_await std::move(sending);
    } else if (auto *started = std::get_if<VoiceEvent::SpeechStarted>(&event.value)) {
        // Read before the lookup waits; read afterwards, it could already belong to a newer
        // session.
        const int64_t generation = c.generation.value();
        QCoro::Task<LiveRoadContext::Session> lookup = c.sender.liveSessionForSending("begin audio activity");
        LiveRoadContext::Session session = co_await std::move(lookup);
        if (!self || !session)
            co_return;
        QCoro::Task<> beginning =
            m_router.beginLiveAudioActivity(session, generation, std::string(toString(started->mode)),
                                            std::move(started->audio), "Audio activity failed");
        co_await std::move(beginning);
    } else if (const auto *ended = std::get_if<VoiceEvent::SpeechEnded>(&event.value)) {
        QCoro::Task<> committing = commitSegment(ended->mode, ended->reason);
        co_await std::move(committing);
    } else if (const auto *failed = std::get_if<VoiceEvent::Failed>(&event.value)) {
        c.conversation.append(ChatMessage::Kind::toolError, failed->message);
        c.traceWithThread(LiveTraceLevel::error, "audio", failed->message);
        QCoro::Task<> failing = c.failLiveSession("Audio failed", failed->message);
        co_await std::move(failing);
    }
}

QCoro::Task<> VoiceInputBridge::sendFrame(QByteArray frame)
{
    QPointer<VoiceInputBridge> self(this);
    const int64_t generation = m_context.generation.value();
    QCoro::Task<LiveRoadContext::Session> lookup = m_context.sender.liveSessionForSending("append audio frame");
    LiveRoadContext::Session session = co_await std::move(lookup);
    if (!self || !session)
        co_return;
    // Taken before the frame is moved into the send, for the trace below.
    const qsizetype bytes = frame.size();
    const Clock::time_point started = Clock::now();
    // The error is taken as a value because a catch block cannot co_await, and failing the session
    // needs a wait.
    QCoro::Task<Outcome<>> sending = awaitOutcome(LiveSender::appendLiveAudio(session, std::move(frame)));
    Outcome<> sent = co_await std::move(sending);
    if (!self)
        co_return;
    LiveRoadContext &c = self->m_context;
    if (sent) {
        const int64_t ms = wholeMilliseconds(Clock::now() - started);
        if (ms > kSlowSendMs)
            c.traceWithThread(
                LiveTraceLevel::warning, "audio", "appendInputAudio slow",
                {{"send_ms", std::to_string(ms)}, {"threshold_ms", "25"}, {"frame_bytes", std::to_string(bytes)}});
        co_return;
    }
    // The session may have been replaced during the send; a late error of the old one must not
    // fail the new one.
    if (!c.isCurrent(session.get(), generation))
        co_return;
    const std::string text = redactedErrorDescription(sent.error());
    c.traceWithThread(LiveTraceLevel::error, "audio", "Audio send failed", {{"error", text}});
    QCoro::Task<> failing = c.failLiveSession("Audio send failed", text);
    co_await std::move(failing);
}

QCoro::Task<> VoiceInputBridge::commitSegment(RecordingMode mode, SpeechEndReason reason)
{
    QPointer<VoiceInputBridge> self(this);
    const int64_t generation = m_context.generation.value();
    QCoro::Task<LiveRoadContext::Session> lookup = m_context.sender.liveSessionForSending("commit audio activity");
    LiveRoadContext::Session session = co_await std::move(lookup);
    if (!self || !session)
        co_return;
    LiveRoadContext &c = self->m_context;
    // The speaking phase ends before the commit is sent, so it does not hang on a slow or failing
    // send.
    c.activityMachine.apply(ActivityEvent::of(ActivityEvent::Kind::userSpeakingEnd));
    c.traceWithThread(LiveTraceLevel::info, "audio", "Speech segment ended",
                      {{"mode", std::string(toString(mode))}, {"reason", std::string(toString(reason))}});
    QCoro::Task<Outcome<>> committing = awaitOutcome(LiveSender::commitInputAudio(session));
    Outcome<> committed = co_await std::move(committing);
    // A success, a destroyed bridge and a replaced session all leave nothing to report. The bridge
    // must be tested before its context is read.
    if (committed || !self || !self->m_context.isCurrent(session.get(), generation))
        co_return;
    const std::string text = redactedErrorDescription(committed.error());
    self->m_context.conversation.append(ChatMessage::Kind::toolError, "Audio activity end failed: " + text);
    QCoro::Task<> failing = self->m_context.failLiveSession("Audio commit failed", text);
    co_await std::move(failing);
}

void VoiceInputBridge::toggleVoiceMute()
{
    LiveRoadContext &c = m_context;
    if (!c.connection.isConnected())
        return;
    if (c.activity.voiceMuted()) {
        // Cleared before the start, because startVoiceInput returns at once while muted.
        c.activity.setVoiceMuted(false);
        unmuteTask(QPointer<VoiceInputBridge>(this));
        return;
    }
    // Set before the stop, so voice events handled from here on are dropped and the stop is traced
    // as muted.
    c.activity.setVoiceMuted(true);
    stopVoiceInput();
}

QCoro::Task<> VoiceInputBridge::unmuteTask(QPointer<VoiceInputBridge> self)
{
    // No check of self is needed yet: a QCoro task runs at once up to its first wait, while the
    // caller's bridge still exists.
    QCoro::Task<Outcome<>> starting = awaitOutcome(self->startVoiceInput());
    Outcome<> started = co_await std::move(starting);
    // In push-to-talk mode with no key held, startVoiceInput returns without opening the
    // microphone, which counts as success here; capture then waits for the next press.
    if (started || !self)
        co_return;
    const std::string text = redactedErrorDescription(started.error());
    self->m_context.conversation.append(ChatMessage::Kind::toolError, "Could not start audio capture: " + text);
    QCoro::Task<> failing = self->m_context.failLiveSession("Audio capture failed", text);
    co_await std::move(failing);
}

void VoiceInputBridge::stopVoiceInput()
{
    LiveRoadContext &c = m_context;
    c.traceWithThread(
        LiveTraceLevel::info, "audio", "Voice input stop requested",
        {{"activity", activityText(c.activity.activity())}, {"muted", c.activity.voiceMuted() ? "true" : "false"}});
    // The cut silences the microphone now; the queued stop then runs in call order and closes what
    // an earlier start may still open.
    c.voice.stopImmediately("voice input stop");
    ignoreOutcome(c.voice.stop(m_timing.stop));
    // A push-to-talk start that is still waiting finds engaged false when it resumes, and finishes
    // instead of recording.
    c.pushToTalk.clear();
}

QCoro::Task<> VoiceInputBridge::startVoiceInput()
{
    QPointer<VoiceInputBridge> self(this);
    // Refers into the bridge, so after each wait it may be used only once self has been checked,
    // in the catch block too.
    LiveRoadContext &c = m_context;
    // These cases return without an error, so a caller cannot take a normal return as proof that
    // capture runs.
    if (!c.connection.isConnected() || c.activity.voiceMuted() ||
        (c.settings.voiceMode() == VoiceModeOption::pushToTalk && !c.pushToTalk.engaged))
        co_return;
    try {
        // Selecting devices, asking for access and starting each get the full step limit: with 2 s
        // a step the whole may take 6 s, not counting a model load.
        QCoro::Task<> devices =
            c.voice.setAudioDevices(c.settings.inputDeviceId(), c.settings.outputDeviceId(), m_timing.startStep);
        co_await std::move(devices);
        if (!self)
            co_return;
        c.traceWithThread(LiveTraceLevel::info, "audio", "Voice input start requested",
                          {{"mode", std::string(toString(c.appConfiguration.recordingMode))}});
        QCoro::Task<MicrophoneAccess> asking = c.voice.requestMicrophoneAccess(m_timing.startStep);
        const MicrophoneAccess access = co_await std::move(asking);
        if (!self)
            co_return;
        if (access != MicrophoneAccess::granted) {
            c.conversation.append(ChatMessage::Kind::toolError,
                                  "Could not start audio capture: microphone permission was not granted.");
            c.traceWithThread(LiveTraceLevel::error, "audio", "Microphone access was not granted");
            // Thrown so that the catch block below runs and the caller sees a failure.
            throw AudioError::microphoneDenied();
        }
        const Clock::time_point started = Clock::now();
        // Read once, so that the mode started, the armed flag and the trace agree even if the
        // configuration changes during the wait.
        const RecordingMode mode = c.appConfiguration.recordingMode;
        QCoro::Task<> starting = c.voice.start(mode, m_timing.startStep);
        co_await std::move(starting);
        if (!self)
            co_return;
        // From here a release has a capture to finish, and a new press must close this one first.
        if (mode == RecordingMode::pushToTalk)
            c.pushToTalk.armed = true;
        if (c.pushToTalk.engaged)
            c.activityMachine.apply(ActivityEvent::userSpeaking(0.0f));
        c.traceWithThread(LiveTraceLevel::info, "audio", "Voice input started",
                          {{"mode", std::string(toString(mode))},
                           {"start_ms", std::to_string(wholeMilliseconds(Clock::now() - started))}});
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (self) {
            // Cuts the microphone after any error, a refused permission included, though the
            // reason given always speaks of a timeout.
            c.voice.stopImmediately("voice input start timeout");
            c.traceWithThread(LiveTraceLevel::error, "audio", "Voice input failed to start",
                              {{"error", redactedErrorDescription(error)}});
        }
        std::rethrow_exception(error);
    }
}

void VoiceInputBridge::pushToTalkPressed()
{
    LiveRoadContext &c = m_context;
    // The engaged test also swallows the repeats of a key that is held down.
    if (c.settings.voiceMode() != VoiceModeOption::pushToTalk || !c.connection.isConnected() ||
        c.activity.voiceMuted() || c.pushToTalk.engaged)
        return;
    c.pushToTalk.engaged = true;
    c.traceWithThread(LiveTraceLevel::info, "audio", "Push-to-talk pressed",
                      {{"armed", c.pushToTalk.armed ? "true" : "false"},
                       {"start_in_progress", c.pushToTalk.startInProgress ? "true" : "false"}});
    c.activityMachine.apply(ActivityEvent::userSpeaking(0.0f));
    // The running start reads engaged when it resumes. For press, release, press during one start,
    // it finds true and goes on to record, so no second start is needed.
    if (c.pushToTalk.startInProgress)
        return;
    c.pushToTalk.startInProgress = true;
    startPushToTalkCapture(QPointer<VoiceInputBridge>(this));
}

void VoiceInputBridge::pushToTalkReleased()
{
    LiveRoadContext &c = m_context;
    // The connection is not tested, so a key let go after a disconnect still clears engaged.
    if (c.settings.voiceMode() != VoiceModeOption::pushToTalk || !c.pushToTalk.engaged)
        return;
    c.traceWithThread(LiveTraceLevel::info, "audio", "Push-to-talk released",
                      {{"armed", c.pushToTalk.armed ? "true" : "false"},
                       {"start_in_progress", c.pushToTalk.startInProgress ? "true" : "false"}});
    c.pushToTalk.engaged = false;
    // The running start finds engaged false after its wait and closes the capture itself;
    // finishing here too would do it twice.
    if (c.pushToTalk.startInProgress) {
        forceIdleIfSpeaking();
        return;
    }
    if (c.pushToTalk.armed)
        finishPushToTalk(QPointer<VoiceInputBridge>(this));
}

void VoiceInputBridge::forceIdleIfSpeaking()
{
    if (m_context.activity.activity().phase == ActivityPhase::userSpeaking)
        m_context.activityMachine.resetToIdle();
}

QCoro::Task<> VoiceInputBridge::quietFullStop()
{
    // The error is dropped because a stop that passes its limit is not lost: it is still running
    // or runs when its turn comes.
    QCoro::Task<Outcome<>> stopping = awaitOutcome(m_context.voice.stop(m_timing.stop));
    co_await std::move(stopping);
}

// Runs from a press until the capture records or is closed again. startInProgress stays set
// meanwhile, so presses and releases only change engaged, which is read after the start and again
// after the begin. The good paths return inside the block; an error leaves it for the clean-up
// below.
QCoro::Task<> VoiceInputBridge::startPushToTalkCapture(QPointer<VoiceInputBridge> self)
{
    std::exception_ptr error;
    {
        LiveRoadContext &c = self->m_context;
        // A capture is still open from an earlier start. It is cut and fully stopped first, so
        // that two captures do not overlap.
        if (c.pushToTalk.armed) {
            c.voice.stopImmediately("push-to-talk press while armed");
            QCoro::Task<> stopping = self->quietFullStop();
            co_await std::move(stopping);
            if (!self)
                co_return;
            self->m_context.pushToTalk.armed = false;
        }
        QCoro::Task<Outcome<>> starting = awaitOutcome(self->startVoiceInput());
        Outcome<> started = co_await std::move(starting);
        if (!self)
            co_return;
        if (!started) {
            error = started.error();
        } else if (!self->m_context.pushToTalk.engaged) {
            // The key was let go while capture was starting, so it is closed without beginning a
            // segment.
            QCoro::Task<> finishing = finishPushToTalk(self);
            co_await std::move(finishing);
            if (self)
                self->m_context.pushToTalk.startInProgress = false;
            co_return;
        } else {
            QCoro::Task<Outcome<>> beginning =
                awaitOutcome(self->m_context.voice.beginPushToTalk(self->m_timing.startStep));
            Outcome<> begun = co_await std::move(beginning);
            if (!self)
                co_return;
            if (!begun) {
                error = begun.error();
            } else if (self->m_context.pushToTalk.engaged) {
                self->m_context.pushToTalk.startInProgress = false;
                co_return;
            } else {
                // The key was let go during the begin, when the release handler left the capture
                // alone, so the segment is ended here.
                QCoro::Task<> finishing = finishPushToTalk(self);
                co_await std::move(finishing);
                if (self)
                    self->m_context.pushToTalk.startInProgress = false;
                co_return;
            }
        }
    }

    LiveRoadContext &c = self->m_context;
    // startInProgress is left set until the clean-up is over, so a press during the stop starts no
    // second capture.
    c.pushToTalk.engaged = false;
    c.pushToTalk.armed = false;
    c.voice.stopImmediately("push-to-talk failed");
    QCoro::Task<> stopping = self->quietFullStop();
    co_await std::move(stopping);
    if (!self)
        co_return;
    const std::string text = redactedErrorDescription(error);
    // A store error, such as a passed limit, resets push-to-talk only and leaves the session
    // alone; any other error fails the session.
    if (isStoreError(error)) {
        self->m_context.traceWithThread(LiveTraceLevel::warning, "audio", "Push-to-talk timed out and was reset",
                                        {{"error", text}});
        self->forceIdleIfSpeaking();
        self->m_context.pushToTalk.startInProgress = false;
        co_return;
    }
    self->m_context.conversation.append(ChatMessage::Kind::toolError, "Push-to-talk failed: " + text);
    QCoro::Task<> failing = self->m_context.failLiveSession("Push-to-talk failed", text);
    co_await std::move(failing);
    if (self)
        self->m_context.pushToTalk.startInProgress = false;
}

// Ends the segment, then closes the capture. Called by a release and by a start that finds the key
// already up.
QCoro::Task<> VoiceInputBridge::finishPushToTalk(QPointer<VoiceInputBridge> self)
{
    QCoro::Task<Outcome<>> ending = awaitOutcome(self->m_context.voice.endPushToTalk(self->m_timing.startStep));
    Outcome<> ended = co_await std::move(ending);
    if (!self)
        co_return;
    // Any error is handled as a timeout: the microphone is cut and the speaking phase reset, but
    // the session is not failed.
    if (!ended) {
        self->m_context.voice.stopImmediately("push-to-talk release timeout");
        self->m_context.traceWithThread(LiveTraceLevel::warning, "audio",
                                        "Push-to-talk release timed out and was reset",
                                        {{"error", redactedErrorDescription(ended.error())}});
        self->forceIdleIfSpeaking();
    }
    // Needed after a good end as well, since the microphone does not stay open between presses.
    QCoro::Task<> stopping = self->quietFullStop();
    co_await std::move(stopping);
    if (!self)
        co_return;
    LiveRoadContext &c = self->m_context;
    // Cleared only after the stop, so a press during that wait still sees an open capture and
    // closes it before starting.
    c.pushToTalk.armed = false;
    // The phase may have ended already, through a SpeechEnded event or the reset above; the test
    // avoids ending it twice.
    if (c.connection.isConnected() && c.activity.activity().phase == ActivityPhase::userSpeaking)
        c.activityMachine.apply(ActivityEvent::of(ActivityEvent::Kind::userSpeakingEnd));
}
