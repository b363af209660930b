/*
 * Brings up a live voice session as one serialised sequence: sign-in, microphone access, Codex
 * context, session, event loop, voice input and the spoken introduction's prompt. connect holds
 * the lifecycle lock around connectLocked, which owns the state changes and the single failure
 * path; the steps below it report failure by throwing. The attempt id and the generation made at
 * the start accompany the attempt through trace and event loop. The connector may be destroyed
 * during a wait, so the QPointer is checked before members are used again.
 */
#include "Backend/Store/LiveConnector.h"

#include "Backend/Store/ActivityStateMachine.h"
#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/AppConfiguration.h"
#include "Backend/Store/AppStoreTimeouts.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Backend/Store/LiveEventRouter.h"
#include "Backend/Store/LiveGeneration.h"
#include "Backend/Store/LiveSessionSetup.h"
#include "Backend/Store/LiveSessionTeardown.h"
#include "Backend/Store/SettingsViewState.h"
#include "Backend/Store/SignInGate.h"
#include "Backend/Store/VoiceControllerCalls.h"
#include "Backend/Store/VoiceModeOption.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Backend/Voice/VoiceController.h"
#include "Async/AsyncFifoLock.h"
#include "Async/OneShot.h"
#include "Async/Outcome.h"

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Runs on its own: a hung app-server leaves it waiting, never the connect.
QCoro::Task<> fetchCodexContext(std::shared_ptr<CodexAppToolService> service, OneShot<CodexLivePromptContext> result)
{
    try {
        QCoro::Task<std::string> recent = service->recentSessionsText();
        std::string recentText = co_await std::move(recent);
        QCoro::Task<std::optional<std::string>> current = service->currentSessionContext(false);
        std::optional<std::string> currentText = co_await std::move(current);
        result.trySet(CodexLivePromptContext{std::move(recentText), std::move(currentText)});
    } catch (...) {
        result.trySetError(std::current_exception());
    }
}

// Limits only the waiting, not the fetch. An empty optional is what openLiveSession treats as a
// timeout.
QCoro::Task<std::optional<CodexLivePromptContext>> waitForContext(OneShot<CodexLivePromptContext> result,
                                                                  std::chrono::milliseconds limit)
{
    std::optional<CodexLivePromptContext> context = co_await result.wait({}, limit);
    co_return context;
}

std::string accessName(MicrophoneAccess access)
{
    switch (access) {
    case MicrophoneAccess::granted:
        return "granted";
    case MicrophoneAccess::denied:
        return "denied";
    case MicrophoneAccess::restricted:
        return "restricted";
    }
    return "denied";
}

// Needs a non-null error, since it is rethrown to find its type. Other audio errors and foreign
// exceptions give false.
bool isMicrophoneDenied(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AudioError &audio) {
        return audio.kind() == AudioError::Kind::microphoneDenied;
    } catch (...) {
        return false;
    }
}

}  // namespace

LiveConnector::LiveConnector(Parts parts, QObject *parent) : QObject(parent), m_parts(std::move(parts))
{
}

QCoro::Task<> LiveConnector::connect()
{
    QPointer<LiveConnector> self(this);
    // The guard lives in the coroutine frame, so the lock is held until the whole attempt,
    // including teardown after a failure, has ended or thrown. A second connect queues here and,
    // if the first succeeded, is then ignored by the state check in connectLocked.
    AsyncFifoLock::Guard guard = co_await m_parts.lifecycleLock.lock();
    if (!self)
        co_return;
    QCoro::Task<> body = connectLocked();
    co_await std::move(body);
}

// The caller must hold the lifecycle lock. A failure is shown and torn down here and then thrown
// on to the caller.
QCoro::Task<> LiveConnector::connectLocked()
{
    QPointer<LiveConnector> self(this);
    LiveRoadContext &c = m_parts.context;
    const ConnectionState state = c.connection.state();
    if (state.is(ConnectionState::Case::connecting) || state.is(ConnectionState::Case::connected)) {
        c.traceRecord(LiveTraceLevel::warning, "connection", "Connect request ignored: state not ready");
        co_return;
    }
    // The id and generation are renewed before the sign-in check, so a refused sign-in has used
    // them up although the connection state is untouched.
    m_parts.attemptId = makeUUIDString();
    const int64_t generation = c.generation.advance();
    // The local copies stay with this coroutine across its waits and tie the later trace records
    // to this attempt.
    const std::string attemptId = m_parts.attemptId;
    std::string token = m_parts.signIn.requireSignedIn(attemptId);  // throws needsLogin, nothing else to undo

    c.connection.setState(ConnectionState::connecting());
    c.traceWithThread(LiveTraceLevel::info, "connection", "Connection attempt started",
                      {{"attempt", attemptId}, {"generation", std::to_string(generation)}});

    // awaitOutcome turns a throw into a value. C++ forbids co_await inside a catch block, and the
    // failure path below has to await the teardown; it also lets both steps share that path.
    QCoro::Task<Outcome<>> preflight = awaitOutcome(preflightMicrophone());
    Outcome<> result = co_await std::move(preflight);
    if (!self)
        co_return;
    // The session is opened only once microphone access is granted; a refusal goes straight to the
    // failure path, before any session exists.
    if (result) {
        c.traceWithThread(LiveTraceLevel::info, "connection", "Connect requested",
                          {{"language", m_parts.context.appConfiguration.languageName},
                           {"voice", m_parts.context.appConfiguration.voiceName},
                           {"attempt", attemptId},
                           {"generation", std::to_string(generation)}});
        QCoro::Task<Outcome<>> opening = awaitOutcome(openLiveSession(std::move(token), generation, attemptId));
        result = co_await std::move(opening);
        if (!self)
            co_return;
    }
    if (result)
        co_return;

    // Conversation, trace and teardown all get this redacted text; the raw description is not used
    // for them.
    const std::string text = redactedErrorDescription(result.error());
    c.conversation.append(ChatMessage::Kind::toolError, "Connection error: " + text);
    c.traceWithThread(LiveTraceLevel::error, "connection", "Gemini Live connection failed",
                      {{"error", text}, {"attempt", attemptId}, {"generation", std::to_string(generation)}});
    const std::string shortText = isMicrophoneDenied(result.error()) ? "Microphone permission" : "Connection failed";
    // Teardown finishes before the error is rethrown, so the caller sees the failure only when the
    // cleanup is done and while the original exception is still intact.
    QCoro::Task<> failing = m_parts.teardown.failLiveSessionLocked(shortText, text);
    co_await std::move(failing);
    result.rethrowIfFailed();
}

// Asks for access before anything is opened. Denied and restricted end alike, in an AudioError
// that connectLocked recognises to choose its short text. The entry added here comes before the
// general "Connection error" entry.
QCoro::Task<> LiveConnector::preflightMicrophone()
{
    LiveRoadContext &c = m_parts.context;
    c.traceWithThread(LiveTraceLevel::info, "audio", "Microphone access preflight requested");
    QCoro::Task<MicrophoneAccess> asking = c.voice.requestMicrophoneAccess(m_parts.timing.microphonePreflight);
    const MicrophoneAccess access = co_await std::move(asking);
    c.traceWithThread(LiveTraceLevel::info, "audio", "Microphone access preflight result",
                      {{"access", accessName(access)}, {"attempt", m_parts.attemptId}});
    if (access != MicrophoneAccess::granted) {
        c.conversation.append(ChatMessage::Kind::toolError, "Microphone permission is required before connecting.");
        c.traceWithThread(LiveTraceLevel::error, "audio", "Microphone access preflight failed",
                          {{"attempt", m_parts.attemptId}});
        throw AudioError::microphoneDenied();
    }
}

// Runs the steps from Codex context to introduction in order. A missing context is tolerated; a
// throw from the later steps fails the attempt, even after the state has become connected.
QCoro::Task<> LiveConnector::openLiveSession(std::string token, int64_t generation, std::string attemptId)
{
    QPointer<LiveConnector> self(this);
    LiveRoadContext &c = m_parts.context;
    // Taken before the context wait, so connect_ms includes that wait as well as the opening.
    const Clock::time_point started = Clock::now();

    // Without a service the result is filled at once with an empty context, so the wait below
    // succeeds and no notice about missing context appears.
    OneShot<CodexLivePromptContext> contextResult;
    if (c.codexService)
        fetchCodexContext(c.codexService, contextResult);
    else
        contextResult.trySet(CodexLivePromptContext{});
    QCoro::Task<std::optional<CodexLivePromptContext>> waiting =
        waitForContext(contextResult, m_parts.timing.codexContext);
    std::optional<CodexLivePromptContext> context = co_await std::move(waiting);
    if (!self)
        co_return;
    // A timeout costs only the context: the user gets a notice, and the session goes on with an
    // empty prompt text and the introduction for no current session.
    if (!context) {
        c.conversation.append(ChatMessage::Kind::notice, kCodexContextMissingNotice);
        c.traceWithThread(LiveTraceLevel::warning, "codex", "Codex context timed out at connect",
                          {{"attempt", attemptId}});
    }
    const bool hasCurrentSession = context && context->currentSession.has_value();
    const std::string promptText = context ? context->promptText() : std::string();

    // An empty base URL selects the overload that takes only the token.
    LiveEndpoint endpoint = m_parts.proxyBaseURL.isEmpty()
        ? LiveEndpoint::proxy(std::move(token))
        : LiveEndpoint::proxy(m_parts.proxyBaseURL, std::move(token));
    LiveTraceRecorderPtr sessionTrace = c.trace ? c.trace->child("gemini-session") : nullptr;
    std::shared_ptr<GeminiLiveSession> session = GeminiLiveSession::create(
        std::move(endpoint), m_parts.buildConfiguration(promptText), std::move(sessionTrace), m_parts.sessionOptions);
    // Set before the opening is awaited, so the session can be reached through the context while
    // it is still connecting.
    c.session = session;

    // When the time limit cancels, the cut closes the session rather than just giving up the wait.
    // The closing callback holds a weak pointer, so it does not keep the session alive and does
    // nothing once the session is gone.
    QCoro::Task<> opening =
        StoreTimeouts::withTimeout<void>(m_parts.timing.sessionOpen, [session](CancellationToken cancel) {
            std::weak_ptr<GeminiLiveSession> weak = session;
            return StoreTimeouts::cutOnCancel<void>(
                std::move(cancel),
                [weak] {
                    if (auto open = weak.lock())
                        open->close();
                },
                session->connect(LiveHeaders{}));
        });
    co_await std::move(opening);
    if (!self)
        co_return;

    // From here on the state says connected although voice and introduction are still to come; the
    // event loop starts before both, so events they cause find a reader.
    c.connection.setState(ConnectionState::connected());
    if (c.activity.voiceMuted())
        c.activity.setVoiceMuted(false);
    m_parts.router.startLiveEventLoop(session, generation);
    c.traceWithThread(LiveTraceLevel::info, "connection", "Gemini Live session connected",
                      {{"connect_ms", std::to_string(wholeMilliseconds(Clock::now() - started))},
                       {"attempt", attemptId},
                       {"generation", std::to_string(generation)}});
    c.activityMachine.resetToIdle();

    QCoro::Task<> voice = startVoiceInputAfterConnect();
    co_await std::move(voice);
    if (!self)
        co_return;
    // Set before the introduction is sent, so the wait for the model's first answer already shows
    // as thinking.
    c.activityMachine.apply(ActivityEvent::of(ActivityEvent::Kind::thinking));

    const std::string intro(LiveSessionSetup::introPrompt(hasCurrentSession));
    QCoro::Task<> introducing =
        StoreTimeouts::withTimeout<void>(m_parts.timing.introduction, [session, intro](CancellationToken cancel) {
            return session->sendText(intro, std::move(cancel));
        });
    co_await std::move(introducing);
    if (!self)
        co_return;
    // The flush hook is optional; an empty function is skipped.
    if (m_parts.scheduleFlush)
        m_parts.scheduleFlush(500ms);
}

// Devices are set in both voice modes, but push-to-talk leaves the microphone off. A failure is
// rethrown and so fails the whole connection, not just the voice input.
QCoro::Task<> LiveConnector::startVoiceInputAfterConnect()
{
    LiveRoadContext &c = m_parts.context;
    const Clock::time_point started = Clock::now();
    const RecordingMode mode = c.appConfiguration.recordingMode;
    try {
        // The devices come first so that the start below already uses the user's choice.
        QCoro::Task<> devices =
            c.voice.setAudioDevices(c.settings.inputDeviceId(), c.settings.outputDeviceId(), m_parts.timing.voiceStep);
        co_await std::move(devices);
        if (c.settings.voiceMode() == VoiceModeOption::pushToTalk) {
            c.traceWithThread(LiveTraceLevel::info, "audio", "Push-to-talk mode: skipping auto-start of mic.");
            co_return;
        }
        c.traceWithThread(LiveTraceLevel::info, "audio", "Voice input start requested",
                          {{"mode", std::string(toString(mode))}});
        QCoro::Task<> starting = c.voice.startWithoutPermissionPrompt(mode, m_parts.timing.voiceStep);
        co_await std::move(starting);
    } catch (...) {
        // The exception is kept before the stop call, so that the original error is traced and
        // passed on. stopImmediately is a plain call, which a catch block allows where an awaited
        // stop would not compile.
        std::exception_ptr error = std::current_exception();
        c.voice.stopImmediately(VoiceControllerCalls::kStartCutReason);
        c.traceWithThread(LiveTraceLevel::error, "audio", "Voice input failed to start",
                          {{"error", redactedErrorDescription(error)}});
        std::rethrow_exception(error);
    }
    // Reached only when the microphone was started; start_ms also covers the device step.
    c.traceWithThread(LiveTraceLevel::info, "audio", "Voice input started",
                      {{"mode", std::string(toString(mode))},
                       {"start_ms", std::to_string(wholeMilliseconds(Clock::now() - started))}});
}
