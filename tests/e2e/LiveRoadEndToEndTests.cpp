// The voice loop end to end over real peers: the torvane-backend program (account
// service and live proxy) relaying to the voice-service stand-in, the real codex
// app-server with its scripted model server, and the test keyring. The store's voice
// events are fed to its voice bridge directly; LiveMicrophoneEndToEndTests speaks into
// the virtual microphone instead.
#include "LiveRoadFixture.h"

#include "Backend/Account/KeychainStore.h"
#include "Backend/Store/VoiceInputBridge.h"

using namespace std::chrono_literals;
using codex_test::ScriptedTurn;
using testing_support::runSync;
using testing_support::spinUntil;

namespace {

QByteArray speechFrame(int index)
{
    // 36 ms of 16 kHz audio, different per frame so order can be checked.
    return QByteArray(1152, char(index + 1));
}

void speak(AppStore &store, VoiceEvent event)
{
    runSync(store.voiceInput().handleVoiceEvent(std::move(event)));
}

}  // namespace

TEST_F(LiveRoadEndToEnd, SpeechToolsProgressReconnectAndLogoutOverTheRealPeers)
{
    signIn();
    runSync(store->connect(), 40s);
    ASSERT_EQ(store->connection().state(), ConnectionState::connected()) << store->connection().state().detail();
    ASSERT_TRUE(spinUntil([&] { return upstream.frames().size() >= 2; }));
    EXPECT_EQ(upstream.frames()[0].kind, "setup");

    // A sentence: activity start with the pre-roll, the frames, then activity end, in order.
    upstream.clearFrames();
    speak(*store, {VoiceEvent::SpeechStarted{RecordingMode::alwaysOn, QByteArray(320, 'p')}});
    for (int i = 0; i < 3; ++i)
        speak(*store, {VoiceEvent::InferenceDone{speechFrame(i), 0.5f, 0.9f, true}});
    speak(*store, {VoiceEvent::SpeechEnded{RecordingMode::alwaysOn, {}, SpeechEndReason::completed}});
    ASSERT_TRUE(spinUntil([&] { return userAudioKinds().size() >= 6; }));
    EXPECT_EQ(userAudioKinds(),
              (std::vector<std::string>{"realtime_input.activityStart", "realtime_input.audio", "realtime_input.audio",
                                        "realtime_input.audio", "realtime_input.audio", "realtime_input.activityEnd"}));
    EXPECT_EQ(upstream.frames()[1].audio, QByteArray(320, 'p'));
    EXPECT_EQ(upstream.frames()[2].audio, speechFrame(0));

    // The model answers with audio, which is queued for playback, and lists the Codex sessions.
    upstream.sendAudioDelta(GeminiLiveStandIn::tone(200, 440));
    upstream.sendToolCall(
        {JSONValue::object({{"id", "list-1"}, {"name", "codex_list_session"}, {"args", JSONValue::object({})}})});
    ASSERT_TRUE(spinUntil([&] { return lastFrame("tool_response").has_value(); }, 40s));
    const std::string listed = lastFrame("tool_response")->raw.toStdString();
    EXPECT_NE(listed.find("list-1"), std::string::npos);
    EXPECT_EQ(listed.find("Codex error"), std::string::npos) << listed;
    EXPECT_EQ(store->connection().state(), ConnectionState::connected());

    // A new Codex session runs a real turn; its progress reaches the model as context once idle.
    modelServer.enqueue(ScriptedTurn::text("Hello from Codex"));
    upstream.clearFrames();
    const std::string path = harness->workDir().toStdString();
    upstream.sendToolCall(
        {JSONValue::object({{"id", "new-1"},
                            {"name", "codex_new_session"},
                            {"args", JSONValue::object({{"path", path}, {"message", "Say hello"}})}})});
    ASSERT_TRUE(spinUntil([&] { return lastFrame("tool_response").has_value(); }, 40s));
    modelServer.enqueue(ScriptedTurn::text("All files listed"));
    upstream.sendToolCall({JSONValue::object({{"id", "send-1"},
                                              {"name", "codex_send_message"},
                                              {"args", JSONValue::object({{"message", "List the files"}})}})});
    ASSERT_TRUE(spinUntil(
        [&] {
            for (const auto &frame : upstream.frames())
                if (frame.kind == "client_content" && frame.raw.contains("[Codex]"))
                    return true;
            return false;
        },
        40s))
        << "no Codex context reached the model";
    EXPECT_EQ(store->connection().state(), ConnectionState::connected());

    // The voice service drops the socket while the user speaks: the session reconnects through
    // the proxy and the audio of the utterance still arrives.
    upstream.clearFrames();
    speak(*store, {VoiceEvent::SpeechStarted{RecordingMode::alwaysOn, {}}});
    speak(*store, {VoiceEvent::InferenceDone{speechFrame(7), 0.5f, 0.9f, true}});
    ASSERT_TRUE(spinUntil([&] { return userAudioKinds().size() >= 2; }));
    const int before = upstream.connectionCount();
    upstream.abortConnection();
    // Audio written before the client sees the drop dies with the socket (the protocol has no
    // acknowledgements); what is spoken once the drop is known waits for the new socket.
    ASSERT_TRUE(spinUntil([&] {
        return upstream.connectionCount() > before ||
            (store->session() && store->session()->connectionState() != GeminiLiveSession::ConnectionState::open);
    }));
    speak(*store, {VoiceEvent::InferenceDone{speechFrame(8), 0.5f, 0.9f, true}});
    speak(*store, {VoiceEvent::SpeechEnded{RecordingMode::alwaysOn, {}, SpeechEndReason::completed}});
    ASSERT_TRUE(spinUntil([&] { return lastFrame("realtime_input.activityEnd").has_value(); }, 30s));
    EXPECT_GT(upstream.connectionCount(), before);
    std::vector<std::string> resumed;
    for (const auto &frame : upstream.framesOn(upstream.connectionCount()))
        if (frame.kind.starts_with("realtime_input.a"))
            resumed.push_back(frame.kind + (frame.audio == speechFrame(8) ? ":late" : ""));
    EXPECT_EQ(resumed,
              (std::vector<std::string>{"realtime_input.activityStart", "realtime_input.audio:late",
                                        "realtime_input.activityEnd"}));
    EXPECT_EQ(store->connection().state(), ConnectionState::connected());

    // Logout tears down and clears the keyring items.
    KeychainStore keychain(keychainService, 5s);
    runSync(store->logout(), 20s);
    EXPECT_EQ(store->connection().state(), ConnectionState::needsLogin());
    EXPECT_EQ(store->session(), nullptr);
    EXPECT_FALSE(store->auth().isLoggedIn());
    EXPECT_EQ(runSync(keychain.read(QStringLiteral("proxyToken"))), std::nullopt);
    EXPECT_EQ(runSync(keychain.read(QStringLiteral("userEmail"))), std::nullopt);
}
