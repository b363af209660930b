// The one coordinator of the running application. It owns the observable view states
// the windows read, the sign-in state, the voice and playback controllers, the Codex
// tool service, the live session while connected, the lifecycle lock and the live
// generation, and hands its operations to collaborators, each in its own file:
//   ActivityStateMachine  the activity table and its timers
//   VoiceControllerCalls  ordered, raced calls into the voice controller (cut at their limit)
//   LiveSender            the session to send on and the send wrappers
//   LiveSessionTeardown   disconnect, failure and the teardown they share
//   SignInGate            the login token and logout
//   ServiceStreamLoops    playback and Codex progress events
//   LiveConnector         connect: preflight, Codex context, session open, capture, introduction
//   LiveEventRouter       the live event loop, speech-segment start, Codex progress lines
//   LiveToolCalls         the model's tool calls and the fatal rule
//   CodexNotificationFlush Codex progress passed to the model once the conversation is idle
//   VoiceInputBridge      voice events to live audio, mute and push-to-talk
//   AppSettings           the saved voice settings, device lists and the settings setters
//   VoiceInputRestart     capture restarted after a voice mode or device change
//   CodexPanelRefresh     the Codex panel's 2 s poll, its refresh and line rules
//   CodexSessionPicker    recent folders, staging a folder and switching the Codex session
//   CodexRunSettings      Codex permission, model settings and the model list
//   ManualChangePrompt    telling the model of a change made in the window
// Collaborators get references to the parts they use and keep no pointer to the store.
// The live-road collaborators share one LiveRoadContext of references into the store.
// The Codex panel refresh is what teardown().resetCodexPanel, toolCalls().refreshCodexPanel and
// eventRouter().applyProgressLineToPanel run; its poll runs under tasks().codexPoll.
//
// Main thread only; every operation is called there.
#pragma once

#include "Backend/Account/AuthStore.h"
#include "Backend/Store/ActivityStateMachine.h"
#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/AppConfiguration.h"
#include "Backend/Store/AppSettings.h"
#include "Backend/Store/ComposerViewState.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/CodexRecentFoldersModel.h"
#include "Backend/Store/CodexSessionPanelState.h"
#include "Backend/Store/CodexSessionPicker.h"
#include "Backend/Store/CodexRunSettings.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/LiveConnector.h"
#include "Backend/Store/VoiceControllerCalls.h"
#include "Backend/Store/VoiceInputBridge.h"
#include "Backend/Store/LiveGeneration.h"
#include "Backend/Store/SettingsViewState.h"
#include "Backend/Store/StoreTasks.h"
#include "Backend/Tools/CodexAppToolService.h"
#include "Live/GeminiLiveSession.h"
#include "Async/AsyncFifoLock.h"
#include "Async/OneShot.h"
#include "Trace/LiveTrace.h"

#include <QObject>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class CodexNotificationFlush;
class CodexPanelRefresh;
class ManualChangePrompt;
class LiveEventRouter;
class LiveSender;
class LiveToolCalls;
class LiveSessionTeardown;
class MediaController;
class MicrophonePermission;
class QSettings;
class ServiceStreamLoops;
class SignInGate;
class VoiceCallSequencer;
class VoiceController;
class VoiceInputRestart;

// What the application (or a test) hands the store; every empty field means the real service.
struct AppStoreDependencies {
    // Empty: a lazily started client over the codex program among the resources.
    std::shared_ptr<CodexControlClientProtocol> codexClient;
    // Empty: the user's home folder.
    std::string defaultSessionPath;
    std::shared_ptr<MicrophonePermission> microphonePermission;
    KeychainStore keychain = KeychainStore();
    // The voice settings and the account's signed-out marker (empty: the application's settings).
    std::shared_ptr<QSettings> settings;
    // Empty functions: the desktop's audio devices.
    AudioDeviceSource audioDevices;
    // Empty: the process-wide recorder (component "app").
    LiveTraceRecorderPtr trace;
    ActivityTiming activityTiming;
    // Empty: the account backend's default live proxy.
    QUrl liveProxyBaseURL;
    LiveSessionOptions liveSessionOptions;
    LiveConnectTiming connectTiming;
    VoiceInputTiming voiceInputTiming;
    // Unset: the store's own voice controller's operations and events. Tests that decide when each
    // capture step ends put scripted ones here (playback stays on the store's controller).
    std::optional<VoiceControllerCalls::Operations> voiceOperations;
    std::optional<AsyncStream<VoiceEvent>> voiceEvents;
    std::chrono::milliseconds codexPollPeriod{2000};
    CodexPickerTiming codexPickerTiming;
    // Empty: the Codex models cache file of the user.
    CodexRunSettings::ModelsCache codexModelsCache;
};

class AppStore : public QObject {
    Q_OBJECT

public:
    explicit AppStore(AppStoreDependencies dependencies = {}, QObject *parent = nullptr);
    ~AppStore() override;

    // The voice controller's tuning, fixed for the whole run.
    static VoiceConfiguration voiceConfiguration();

    // Observable states, created once and never replaced.
    ConnectionViewState &connection() { return m_connection; }
    ActivityViewState &activityState() { return m_activityState; }
    ComposerViewState &composer() { return m_composer; }
    ConversationViewState &conversation() { return m_conversation; }
    SettingsViewState &settings() { return m_settings; }
    CodexSessionPanelState &codexPanel() { return m_codexPanel; }
    // The panel's recent folders as a list model, for the session picker.
    CodexRecentFoldersModel &recentFolders() { return *m_recentFolders; }
    AuthStore &auth() { return *m_auth; }
    // Finished once the saved sign-in has been read at start-up.
    QCoro::Task<> signInLoaded() const;

    const AppConfiguration &appConfiguration() const { return m_appConfiguration; }
    // The language's English name, the voice name and the capture mode from the settings.
    void applySettingsToConfiguration();

    // Settings (the voice mode picker and the settings window). None fails.
    void loadSettings();
    void refreshAudioDevices();
    void setVoiceMode(VoiceModeOption mode);
    void setLanguage(LanguageOption language);
    void setInputDevice(const QString &deviceId);
    void setOutputDevice(const QString &deviceId);
    // Restarts capture in the chosen mode and devices while connected and not muted.
    void restartVoiceInputIfNeeded();

    // Codex panel actions (the session card and picker). None fails to the caller.
    QCoro::Task<> refreshCodexPanel();
    QCoro::Task<> refreshRecentSessions();
    QCoro::Task<> createTemporaryCodexSession(CodexSessionPanelState::RecentFolder folder);
    QCoro::Task<> selectCodexSession(CodexSessionPanelState::RecentSession session);
    QCoro::Task<> setCodexPermission(CodexSessionPanelState::PermissionProfile profile);
    QCoro::Task<> refreshCodexModels();
    // Keys "model" (text), "reasoning" (text) and "fast_mode" (bool).
    QCoro::Task<> updateCodexModelSettings(JSONValue::Object patch);
    QCoro::Task<> setCodexReasoning(CodexSessionPanelState::ReasoningEffort effort);

    MediaController &media() { return *m_media; }
    VoiceController &voiceController() { return *m_voiceController; }
    const LiveTraceRecorderPtr &trace() const { return m_trace; }
    const std::shared_ptr<CodexAppToolService> &codexService() const { return m_codexService; }

    // The live session while one exists (set by connect, cleared by teardown).
    const std::shared_ptr<GeminiLiveSession> &session() const { return m_session; }
    const LiveGeneration &liveGeneration() const { return m_liveGeneration; }
    AsyncFifoLock &lifecycleLock() { return m_lifecycleLock; }
    StoreTasks &tasks() { return m_tasks; }
    PushToTalkFlags &pushToTalk() { return m_pushToTalk; }
    const std::string &currentConnectionAttemptId() const { return m_currentConnectionAttemptId; }
    // Connected, in this generation, on this very session object.
    bool isCurrentLiveSession(const GeminiLiveSession *session, int64_t generation) const;

    // Collaborators.
    ActivityStateMachine &activity() { return *m_activity; }
    VoiceControllerCalls &voice() { return *m_voice; }
    LiveSender &liveSender() { return *m_liveSender; }
    LiveSessionTeardown &teardown() { return *m_teardown; }
    SignInGate &signIn() { return *m_signIn; }
    LiveConnector &connector() { return *m_connector; }
    LiveEventRouter &eventRouter() { return *m_router; }
    LiveToolCalls &toolCalls() { return *m_toolCalls; }
    CodexNotificationFlush &codexFlush() { return *m_flush; }
    VoiceInputBridge &voiceInput() { return *m_voiceInput; }
    AppSettings &appSettings() { return *m_appSettings; }
    VoiceInputRestart &voiceInputRestart() { return *m_voiceInputRestart; }
    CodexPanelRefresh &codexPanelRefresh() { return *m_panelRefresh; }
    CodexSessionPicker &sessionPicker() { return *m_picker; }
    CodexRunSettings &codexRunSettings() { return *m_runSettings; }

    // Operations the windows and the flows call.
    void applyActivityEvent(const ActivityEvent &event);
    void resetActivityToIdle();
    std::string appendMessage(ChatMessage::Kind kind, std::string text);
    // Throws what the attempt failed with, after the failure is shown.
    QCoro::Task<> connect();
    void toggleVoiceMute();
    void pushToTalkPressed();
    void pushToTalkReleased();
    void interruptResponseForClientContent(const std::string &reason);
    void scheduleCodexNotificationFlush(std::chrono::milliseconds delay);
    QCoro::Task<> disconnect(bool markEnded);
    // The toolbar's disconnect: traces "Disconnect requested" with the attempt being ended, then
    // ends the session.
    QCoro::Task<> requestDisconnect();
    QCoro::Task<> failLiveSession(std::string shortText, std::string detail);
    QCoro::Task<> logout();
    // The application quits: the launch connect and the Codex poll stop, the full teardown runs
    // (waiting at most `limit` for a connect that holds the lifecycle lock, then cutting what it
    // waits on), and the Codex app-server is stopped and waited for. Never fails.
    QCoro::Task<> shutDown(std::chrono::milliseconds limit);
    // Hands the chosen devices to the voice controller in the background (2 s, not reported).
    void applyAudioDevices();
    // Begins loading the voice models in the background, so the first voice start does not wait
    // for them; a failure is reported by the start that needs them.
    void preloadVoiceModels();
    // Connects 0.3 s later, once per run, when called while signed in; returns at once. Called each
    // time the main window is shown; a call while signed out does nothing and remembers nothing.
    void scheduleLaunchAutoConnect();
    bool hasScheduledLaunchAutoConnect() const { return m_hasScheduledLaunchAutoConnect; }

    // The model of the next live session and its configuration around the Codex context.
    std::string liveModelName() const;
    LiveSessionConfiguration buildSessionConfiguration(std::string_view codexPromptText) const;

signals:
    // Pending Codex progress may be passed to the model after this delay (only while connected).
    void codexNotificationFlushRequested(std::chrono::milliseconds delay);

private:
    QCoro::Task<> handleCodexProgressEvent(CodexSessionEvent event);

    // Where the settings and the signed-out marker are saved.
    std::shared_ptr<QSettings> m_settingsStore;

    // Observable states and sign-in.
    ConnectionViewState m_connection;
    ActivityViewState m_activityState;
    ComposerViewState m_composer;
    ConversationViewState m_conversation;
    SettingsViewState m_settings;
    CodexSessionPanelState m_codexPanel;
    std::unique_ptr<AuthStore> m_auth;
    OneShot<> m_signInLoaded;

    AppConfiguration m_appConfiguration;

    // Services.
    LiveTraceRecorderPtr m_trace;
    std::unique_ptr<VoiceController> m_voiceController;
    std::unique_ptr<MediaController> m_media;
    std::shared_ptr<CodexControlClientProtocol> m_codexClient;
    std::shared_ptr<CodexAppToolService> m_codexService;

    // Live session and bookkeeping.
    std::shared_ptr<GeminiLiveSession> m_session;
    AsyncFifoLock m_lifecycleLock;
    LiveGeneration m_liveGeneration;
    StoreTasks m_tasks;
    PushToTalkFlags m_pushToTalk;
    std::string m_currentConnectionAttemptId;
    bool m_hasScheduledLaunchAutoConnect = false;
    CancellableTaskSlot m_launchAutoConnect;

    // Collaborators.
    std::unique_ptr<ActivityStateMachine> m_activity;
    std::unique_ptr<VoiceCallSequencer> m_voiceCalls;
    std::unique_ptr<VoiceControllerCalls> m_voice;
    std::unique_ptr<LiveSender> m_liveSender;
    std::unique_ptr<LiveSessionTeardown> m_teardown;
    std::unique_ptr<SignInGate> m_signIn;
    std::unique_ptr<ServiceStreamLoops> m_streams;
    std::unique_ptr<LiveToolCalls> m_toolCalls;
    std::unique_ptr<CodexNotificationFlush> m_flush;
    std::unique_ptr<LiveEventRouter> m_router;
    std::unique_ptr<LiveConnector> m_connector;
    std::unique_ptr<VoiceInputBridge> m_voiceInput;
    std::unique_ptr<VoiceInputRestart> m_voiceInputRestart;
    std::unique_ptr<AppSettings> m_appSettings;
    std::unique_ptr<CodexRecentFoldersModel> m_recentFolders;
    std::unique_ptr<CodexPanelRefresh> m_panelRefresh;
    std::unique_ptr<ManualChangePrompt> m_manualPrompt;
    std::unique_ptr<CodexSessionPicker> m_picker;
    std::unique_ptr<CodexRunSettings> m_runSettings;
};
