/*
 * Builds the parts of the live conversation, wires them together and forwards the public calls to
 * them. The constructor runs in dependency order: state and voice control, then teardown, sender
 * and sign-in, then the parts that share one LiveRoadContext, and last the start-up steps. Voice
 * events enter through the VoiceInputBridge, media and Codex events through the
 * ServiceStreamLoops, and failures come back through failLiveSession() to the teardown. shutDown()
 * is the orderly, awaited end; the destructor only cancels tasks and closes the session.
 */
#include "Backend/Store/AppStore.h"

#include "Backend/Store/CodexNotificationFlush.h"
#include "Backend/Store/CodexPanelRefresh.h"
#include "Backend/Store/ManualChangePrompt.h"
#include "Backend/Store/ErrorRedaction.h"
#include "Backend/Store/LiveEventRouter.h"
#include "Backend/Store/LiveRoadContext.h"
#include "Backend/Store/LiveSender.h"
#include "Backend/Store/LiveToolCalls.h"
#include "Backend/Store/LiveSessionSetup.h"
#include "Backend/Store/LiveSessionTeardown.h"
#include "Backend/Store/ServiceStreamLoops.h"
#include "Backend/Store/SignInGate.h"
#include "Backend/Store/VoiceCallSequencer.h"
#include "Backend/Store/VoiceControllerCalls.h"
#include "Backend/Store/VoiceInputRestart.h"
#include "Backend/Tools/ToolTextSupport.h"
#include "Backend/Voice/MediaController.h"
#include "Backend/Voice/VoiceController.h"
#include "Codex/CodexAppServerClient.h"
#include "Codex/LazyCodexControlClient.h"
#include "Async/Outcome.h"
#include "Async/TimeoutRace.h"

#include <QPointer>
#include <QSettings>

using namespace std::chrono_literals;

namespace {

// Sets loaded on each path, whether the load succeeded, failed or had no AuthStore to run on, so a
// failed load does not leave signInLoaded() waiting. It reports the end of the load, not a
// sign-in.
QCoro::Task<> loadSignIn(QPointer<AuthStore> auth, OneShot<> loaded)
{
    if (auth) {
        QCoro::Task<Outcome<>> loading = awaitOutcome(auth->loadFromKeychain());
        co_await std::move(loading);
    }
    loaded.trySet();
}

// The finished task a callback returns when its store is gone, since its caller expects a task in
// either case.
QCoro::Task<> nothing()
{
    co_return;
}

// Runs detached from its caller, so the store is held as a QPointer and tested again after each
// wait. shutDown() cancels the token.
QCoro::Task<> launchAutoConnect(QPointer<AppStore> store, CancellationToken token)
{
    QCoro::Task<Outcome<>> sleeping = awaitOutcome(sleepFor(300ms, token));
    co_await std::move(sleeping);
    // The sleep's outcome is dropped, so a cancelled sleep is noticed only through the token here.
    if (!store || token.isCancelled())
        co_return;
    QCoro::Task<Outcome<>> connecting = awaitOutcome(store->connect());
    const Outcome<> outcome = co_await std::move(connecting);
    // The connection state and the conversation already show the failure.
    if (!outcome.ok() && store)
        store->trace()->record(LiveTraceLevel::debug, "connection", LiveTraceDirection::internalEvent,
                               "Launch auto-connect failed after surfacing connection state", std::nullopt,
                               std::nullopt, {{"error", redactedErrorDescription(outcome.error())}});
}

// Runs a task to its end and drops its error. Callers discard the returned task; a QCoro task
// starts at once and goes on without its handle.
QCoro::Task<> ignoreFailure(QCoro::Task<> task)
{
    QCoro::Task<Outcome<>> outcome = awaitOutcome(std::move(task));
    co_await std::move(outcome);
}

// Like ignoreFailure(), but sets done at the end, after a failure as well. A waiter can give up at
// a time limit while the task runs on, which shutDown() relies on.
QCoro::Task<> settle(QCoro::Task<> task, OneShot<> done)
{
    QCoro::Task<Outcome<>> outcome = awaitOutcome(std::move(task));
    co_await std::move(outcome);
    done.trySet();
}

}  // namespace

// Called among the constructor's member initialisers, before m_voiceController exists, so it works
// from constants and reads no member. Deactivation (0.35) stays below activation (0.5): a value of
// 0.4 is too low to reach the upper threshold but still above the lower one.
VoiceConfiguration AppStore::voiceConfiguration()
{
    VoiceConfiguration configuration;
    configuration.wakeThreshold = 0.5f;
    configuration.wakeDebounce = 2.0;
    configuration.wakePredictInterval = 0.05;
    configuration.vadActivationThreshold = 0.5f;
    configuration.vadDeactivationThreshold = 0.35f;
    configuration.vadProbabilityEMAAlpha = 0.35f;
    configuration.minSpeechToTrigger = 0.1;
    configuration.preSpeechPadding = 0.3;
    configuration.endSilence = 0.8;
    configuration.trailingSilence = 0.15;
    configuration.minSpeech = 0.25;
    configuration.maxSpeech = 60.0;
    configuration.noSpeechTimeout = 6.0;
    configuration.ducking = DuckingConfiguration{false, DuckingLevel::default_};
    return configuration;
}

// Members initialise in declaration order, not in the order written here, so m_settingsStore must
// be declared before m_auth, and m_trace before m_voiceController, because the later ones use
// them.
AppStore::AppStore(AppStoreDependencies dependencies, QObject *parent)
    : QObject(parent),
      m_settingsStore(dependencies.settings ? std::move(dependencies.settings) : std::make_shared<QSettings>()),
      m_auth(std::make_unique<AuthStore>(std::move(dependencies.keychain), m_settingsStore)),
      m_trace(dependencies.trace ? std::move(dependencies.trace) : AppTrace::shared()),
      m_voiceController(std::make_unique<VoiceController>(
          voiceConfiguration(), std::move(dependencies.microphonePermission), m_trace->child("audio-capture"))),
      m_media(std::make_unique<MediaController>()), m_currentConnectionAttemptId(makeUUIDString())
{
    // The Codex app-server starts on the first Codex call of the run, not here.
    std::shared_ptr<CodexControlClientProtocol> client = dependencies.codexClient
        ? std::move(dependencies.codexClient)
        : std::make_shared<LazyCodexControlClient>(CodexAppServerClient::resolveCodexExecutable());
    std::string sessionPath = dependencies.defaultSessionPath.empty() ? ToolText::homeDirectory()
                                                                      : std::move(dependencies.defaultSessionPath);
    // Kept beside the service because shutDown() stops the client directly; copied before client
    // is moved away below.
    m_codexClient = client;
    m_codexService =
        CodexAppToolService::create(std::move(client), std::move(sessionPath), m_trace->child("codex-tool"));

    m_activity = std::make_unique<ActivityStateMachine>(m_activityState, m_conversation, m_connection, m_liveGeneration,
                                                        m_trace, dependencies.activityTiming);
    VoiceControllerCalls::Operations voiceOperations = dependencies.voiceOperations
        ? std::move(*dependencies.voiceOperations)
        : VoiceControllerCalls::operationsOf(*m_voiceController);
    // The stop operation is copied into the lambda here, because the next statement moves
    // voiceOperations away as a whole. The sequencer also has to exist before m_voice, which is
    // built on it.
    m_voiceCalls = std::make_unique<VoiceCallSequencer>(
        [cut = voiceOperations.stopImmediately](const std::string &reason) { cut(reason); });
    m_voice = std::make_unique<VoiceControllerCalls>(std::move(voiceOperations), *m_voiceCalls);
    m_teardown = std::make_unique<LiveSessionTeardown>(LiveSessionTeardown::Parts{
        m_lifecycleLock, m_liveGeneration, m_session, m_tasks, m_pushToTalk, m_connection, m_activityState,
        m_conversation, *m_activity, *m_media, *m_voice, m_codexService, m_trace});
    // Null once the store is destroyed, so a callback that arrives late returns nothing() or has
    // no effect.
    QPointer<AppStore> self(this);
    m_liveSender = std::make_unique<LiveSender>(
        m_session, m_connection, [self](std::string shortText, std::string detail) -> QCoro::Task<> {
            return self ? self->failLiveSession(std::move(shortText), std::move(detail)) : nothing();
        });
    m_signIn =
        std::make_unique<SignInGate>(m_lifecycleLock, *m_auth, m_connection, m_conversation, *m_teardown, m_trace);
    m_streams = std::make_unique<ServiceStreamLoops>(m_connection, *m_activity, m_trace);
    // Both sources are joined in the store's own signal, as m_flush does not exist yet; the
    // connection to its schedule() follows further down. A return to idle thus goes from the state
    // machine through codexNotificationFlushRequested to CodexNotificationFlush.
    QObject::connect(m_activity.get(), &ActivityStateMachine::codexFlushRequested, this,
                     &AppStore::codexNotificationFlushRequested);
    QObject::connect(m_streams.get(), &ServiceStreamLoops::codexFlushRequested, this,
                     &AppStore::codexNotificationFlushRequested);

    // The context shared by the parts below. It can be built only after m_activity, m_media,
    // m_voice and m_liveSender, which it dereferences. Its last member lets a part end the session
    // through failLiveSession().
    const LiveRoadContext road{m_connection,
                               m_activityState,
                               m_conversation,
                               m_settings,
                               m_appConfiguration,
                               m_liveGeneration,
                               m_session,
                               m_tasks,
                               m_pushToTalk,
                               *m_activity,
                               *m_media,
                               *m_voice,
                               *m_liveSender,
                               m_codexService,
                               m_trace,
                               [self](std::string shortText, std::string detail) -> QCoro::Task<> {
                                   return self ? self->failLiveSession(std::move(shortText), std::move(detail))
                                               : nothing();
                               }};
    auto scheduleFlush = [self](std::chrono::milliseconds delay) {
        if (self)
            self->scheduleCodexNotificationFlush(delay);
    };
    m_toolCalls = std::make_unique<LiveToolCalls>(road);
    ActivityStateMachine *machine = m_activity.get();
    // A function rather than a value, so that the flush reads the latest return to idle each time
    // it asks.
    m_flush = std::make_unique<CodexNotificationFlush>(road, [machine] { return machine->enteredIdleAt(); });
    m_router = std::make_unique<LiveEventRouter>(road, *m_toolCalls, scheduleFlush);
    // The session configuration is built when the connector asks for it, not here, so it takes the
    // values m_appConfiguration holds at that moment.
    m_connector = std::make_unique<LiveConnector>(LiveConnector::Parts{
        road, m_lifecycleLock, *m_signIn, *m_teardown, *m_router, m_currentConnectionAttemptId,
        [self](std::string_view codexPromptText) {
            return self ? self->buildSessionConfiguration(codexPromptText) : LiveSessionConfiguration{};
        },
        scheduleFlush, dependencies.liveProxyBaseURL, dependencies.liveSessionOptions, dependencies.connectTiming});
    m_voiceInput = std::make_unique<VoiceInputBridge>(road, *m_router, dependencies.voiceInputTiming);
    QObject::connect(this, &AppStore::codexNotificationFlushRequested, m_flush.get(),
                     &CodexNotificationFlush::schedule);
    VoiceControllerCalls *voice = m_voice.get();
    VoiceInputRestart::Steps restartSteps{[voice](std::string reason) { voice->stopImmediately(std::move(reason)); },
                                          [voice](QString input, QString output, std::chrono::milliseconds limit) {
                                              return voice->setAudioDevices(std::move(input), std::move(output), limit);
                                          },
                                          [voice](RecordingMode mode, std::chrono::milliseconds limit) {
                                              return voice->switchModeWithoutPermissionPrompt(mode, limit);
                                          },
                                          // Queued behind a switch abandoned at its limit, which may take long to end.
                                          [voice] { return voice->stop(30s); },
                                          [voice] { return voice->loadModels(); }};
    m_voiceInputRestart = std::make_unique<VoiceInputRestart>(VoiceInputRestart::Parts{
        m_connection, m_activityState, m_conversation, m_liveGeneration, m_pushToTalk, m_settings, m_appConfiguration,
        m_trace, std::move(restartSteps), dependencies.voiceInputTiming.startStep});
    // Its two hooks reach m_voice and m_voiceInputRestart through the store, so both are built
    // before it.
    m_appSettings = std::make_unique<AppSettings>(AppSettings::Parts{m_settings, m_appConfiguration, m_settingsStore,
                                                                     std::move(dependencies.audioDevices),
                                                                     [self] {
                                                                         if (self)
                                                                             self->applyAudioDevices();
                                                                     },
                                                                     [self] {
                                                                         if (self)
                                                                             self->restartVoiceInputIfNeeded();
                                                                     }});

    m_recentFolders = std::make_unique<CodexRecentFoldersModel>(m_codexPanel);
    m_panelRefresh = std::make_unique<CodexPanelRefresh>(m_codexPanel, m_codexService, m_tasks.codexPoll,
                                                         dependencies.codexPollPeriod);
    CodexPanelRefresh *panelRefresh = m_panelRefresh.get();
    // m_toolCalls, m_router and m_teardown were built before the panel refresh, so their links to
    // it are filled in here. They hold a raw pointer: m_panelRefresh must not be replaced while
    // they can still call it.
    m_toolCalls->refreshCodexPanel = [panelRefresh] { return panelRefresh->refreshCodexPanel(); };
    m_router->applyProgressLineToPanel = [panelRefresh](const CodexSessionEvent &event) {
        panelRefresh->applyProgressLineToPanel(event);
    };
    m_teardown->resetCodexPanel = [panelRefresh] { return panelRefresh->resetAndRefresh(); };
    LiveEventRouter *router = m_router.get();
    m_manualPrompt = std::make_unique<ManualChangePrompt>(
        road, [router](const std::string &reason) { router->interruptResponseForClientContent(reason); });
    m_picker = std::make_unique<CodexSessionPicker>(road, m_codexPanel, *m_panelRefresh, *m_manualPrompt,
                                                    dependencies.codexPickerTiming);
    m_runSettings = std::make_unique<CodexRunSettings>(road, m_codexPanel, *m_panelRefresh, *m_manualPrompt,
                                                       std::move(dependencies.codexModelsCache));

    // Nothing below waits or fails: asynchronous steps start a task and return.
    m_appConfiguration = AppConfiguration{"Simplified Chinese", "Puck", 1.0, RecordingMode::wakeWord};
    // The load may still be running when the constructor returns, so code that needs its result
    // awaits signInLoaded().
    loadSignIn(QPointer<AuthStore>(m_auth.get()), m_signInLoaded);
    // Loads the device ids that applyAudioDevices() reads from m_settings on the next line, so the
    // two cannot change places.
    loadSettings();
    applyAudioDevices();
    m_media->attach(m_voiceController.get());
    // applySettingsToConfiguration() copies language, voice and recording mode but not the rate,
    // so this is still the 1.0 assigned above.
    m_media->setPlaybackRate(m_appConfiguration.playbackRate);
    m_voiceInput->subscribe(dependencies.voiceEvents ? std::move(*dependencies.voiceEvents)
                                                     : m_voiceController->events());
    m_streams->start(m_media->events(), m_codexService->progressEvents(),
                     [self](CodexSessionEvent event) -> QCoro::Task<> {
                         return self ? self->handleCodexProgressEvent(std::move(event)) : nothing();
                     });
    m_panelRefresh->startCodexPollTask();
}

// A destructor cannot await, so it cancels the running tasks while the members still exist, then
// closes the session if there is one. An awaited teardown and Codex stop need shutDown()
// beforehand.
AppStore::~AppStore()
{
    m_tasks.sessionEvents.cancel();
    m_tasks.codexFlush.cancel();
    m_tasks.codexPoll.cancel();
    m_activity->cancelThinkingAutoIdle();
    m_tasks.manualSessionSwitchPrompt.cancel();
    m_tasks.cancelToolTasks();
    if (m_session)
        m_session->close();
}

QCoro::Task<> AppStore::signInLoaded() const
{
    // A copy in the coroutine's own frame: the wait then uses no member, even if the store is
    // destroyed meanwhile.
    OneShot<> loaded = m_signInLoaded;
    co_await loaded.wait();
}

void AppStore::applySettingsToConfiguration()
{
    m_appSettings->applySettingsToConfiguration();
}

void AppStore::loadSettings()
{
    m_appSettings->loadSettings();
}

void AppStore::refreshAudioDevices()
{
    m_appSettings->refreshAudioDevices();
}

void AppStore::setVoiceMode(VoiceModeOption mode)
{
    m_appSettings->setVoiceMode(mode);
}

void AppStore::setLanguage(LanguageOption language)
{
    m_appSettings->setLanguage(language);
}

void AppStore::setInputDevice(const QString &deviceId)
{
    m_appSettings->setInputDevice(deviceId);
}

void AppStore::setOutputDevice(const QString &deviceId)
{
    m_appSettings->setOutputDevice(deviceId);
}

void AppStore::restartVoiceInputIfNeeded()
{
    m_voiceInputRestart->restartVoiceInputIfNeeded();
}

QCoro::Task<> AppStore::refreshCodexPanel()
{
    return m_panelRefresh->refreshCodexPanel();
}

QCoro::Task<> AppStore::refreshRecentSessions()
{
    return m_picker->refreshRecentSessions();
}

QCoro::Task<> AppStore::createTemporaryCodexSession(CodexSessionPanelState::RecentFolder folder)
{
    return m_picker->createTemporaryCodexSession(std::move(folder));
}

QCoro::Task<> AppStore::selectCodexSession(CodexSessionPanelState::RecentSession session)
{
    return m_picker->selectCodexSession(std::move(session));
}

QCoro::Task<> AppStore::setCodexPermission(CodexSessionPanelState::PermissionProfile profile)
{
    return m_runSettings->setCodexPermission(profile);
}

QCoro::Task<> AppStore::refreshCodexModels()
{
    return m_runSettings->refreshCodexModels();
}

QCoro::Task<> AppStore::updateCodexModelSettings(JSONValue::Object patch)
{
    return m_runSettings->updateCodexModelSettings(std::move(patch));
}

QCoro::Task<> AppStore::setCodexReasoning(CodexSessionPanelState::ReasoningEffort effort)
{
    return m_runSettings->setCodexReasoning(effort);
}

// True only for the session in use while connected. The generation guards against a reused
// address: a caller that kept generation 4 gets false once the counter reads 5, even if a new
// session lies where the old one did. The null test keeps a null pointer from matching an empty
// m_session.
bool AppStore::isCurrentLiveSession(const GeminiLiveSession *session, int64_t generation) const
{
    return m_connection.isConnected() && generation == m_liveGeneration.value() && session != nullptr &&
        session == m_session.get();
}

void AppStore::applyActivityEvent(const ActivityEvent &event)
{
    m_activity->apply(event);
}

void AppStore::resetActivityToIdle()
{
    m_activity->resetToIdle();
}

std::string AppStore::appendMessage(ChatMessage::Kind kind, std::string text)
{
    return m_conversation.append(kind, std::move(text));
}

QCoro::Task<> AppStore::connect()
{
    return m_connector->connect();
}

void AppStore::toggleVoiceMute()
{
    m_voiceInput->toggleVoiceMute();
}

void AppStore::pushToTalkPressed()
{
    m_voiceInput->pushToTalkPressed();
}

void AppStore::pushToTalkReleased()
{
    m_voiceInput->pushToTalkReleased();
}

void AppStore::interruptResponseForClientContent(const std::string &reason)
{
    m_router->interruptResponseForClientContent(reason);
}

void AppStore::scheduleCodexNotificationFlush(std::chrono::milliseconds delay)
{
    m_flush->schedule(delay);
}

QCoro::Task<> AppStore::disconnect(bool markEnded)
{
    return m_teardown->disconnect(markEnded);
}

QCoro::Task<> AppStore::requestDisconnect()
{
    m_trace->recordWithThread(LiveTraceLevel::info, "connection", LiveTraceDirection::internalEvent,
                              "Disconnect requested", std::nullopt, std::nullopt,
                              {{"attempt", m_currentConnectionAttemptId}});
    return disconnect(true);
}

QCoro::Task<> AppStore::failLiveSession(std::string shortText, std::string detail)
{
    return m_teardown->failLiveSession(std::move(shortText), std::move(detail));
}

QCoro::Task<> AppStore::logout()
{
    return m_signIn->logout();
}

// Makes at most three waits of limit each: teardown, Codex stop, then the teardown again if its
// first wait ran out. With a limit of 2 s that is up to 4 s when the teardown ends in time,
// otherwise up to 6 s. Running out of time shows only in the trace.
QCoro::Task<> AppStore::shutDown(std::chrono::milliseconds limit)
{
    QPointer<AppStore> self(this);
    // Comes first so that a launch connect still in its 300 ms delay does not start during the
    // shutdown.
    m_launchAutoConnect.cancel();
    m_panelRefresh->stopCodexPollTask();
    OneShot<> tornDown;
    // Runs on by itself when the wait below gives up, so tornDown can still be set later and
    // awaited a second time.
    settle(disconnect(true), tornDown);
    bool done = co_await tornDown.wait({}, limit);
    // The store may be destroyed during a wait, so self is tested before members are used again.
    // After the Codex wait only locals are used until the next test.
    if (!self)
        co_return;
    if (!done && m_session) {
        // A connect holds the lock: its open ends once the session is closed.
        m_session->close();
    }
    // Pending Codex calls (a connect's Codex context among them) fail now; the child is stopped.
    OneShot<> codexStopped;
    settle(m_codexClient->shutDown(), codexStopped);
    const bool stopped = co_await codexStopped.wait({}, limit);
    // Closing the session and stopping Codex can release a teardown that was held up, so it gets
    // one more limit.
    if (!done)
        done = co_await tornDown.wait({}, limit);
    // A teardown that ended while Codex did not stop in time gives false. settle() reports a
    // failed task as ended too, so true does not mean success.
    done = done && stopped;
    if (self)
        m_trace->record(LiveTraceLevel::info, "app", LiveTraceDirection::internalEvent, "Store shut down", std::nullopt,
                        std::nullopt, {{"torn_down", done ? "true" : "false"}});
}

void AppStore::applyAudioDevices()
{
    // Started and not awaited: the constructor and the settings hook go on at once, and a failure
    // is dropped.
    ignoreFailure(m_voice->setAudioDevices(m_settings.inputDeviceId(), m_settings.outputDeviceId(), 2s));
}

void AppStore::preloadVoiceModels()
{
    ignoreFailure(m_voice->loadModels());
}

void AppStore::scheduleLaunchAutoConnect()
{
    // A call that finds nobody signed in leaves the flag unset, so a later call can still schedule
    // the connect. Once it is set, further calls do nothing, even after a failed connect.
    if (m_hasScheduledLaunchAutoConnect || !m_auth->isLoggedIn())
        return;
    m_hasScheduledLaunchAutoConnect = true;
    launchAutoConnect(QPointer<AppStore>(this), m_launchAutoConnect.replace());
}

std::string AppStore::liveModelName() const
{
    return LiveSessionSetup::liveModelName(m_settings.modelName());
}

// The model name is read from m_settings at each call; the rest comes from m_appConfiguration,
// where a changed setting arrives only through applySettingsToConfiguration().
LiveSessionConfiguration AppStore::buildSessionConfiguration(std::string_view codexPromptText) const
{
    return LiveSessionSetup::buildSessionConfiguration(liveModelName(), m_appConfiguration, codexPromptText);
}

QCoro::Task<> AppStore::handleCodexProgressEvent(CodexSessionEvent event)
{
    return m_router->handleCodexProgressEvent(std::move(event));
}
