// The observable view states notify only on a real change; the language and voice-mode
// options read and name their values exactly.
#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/LanguageOption.h"
#include "Backend/Store/SettingsViewState.h"
#include "Backend/Store/VoiceModeOption.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

// A notification counts as a real change only when the new ConnectionState differs from the stored
// one, and that comparison includes the failure's detail text.
TEST(ConnectionViewStateTests, NotifiesOnlyWhenTheStateOrAFailureTextChanges)
{
    ConnectionViewState connection;
    QSignalSpy changed(&connection, &ConnectionViewState::stateChanged);

    // A new view state is not yet connected, so the first call notifies. The second call sets an
    // equal value and is dropped, which leaves the count at 1.
    connection.setState(ConnectionState::connected());
    connection.setState(ConnectionState::connected());
    EXPECT_EQ(changed.count(), 1);

    connection.setState(ConnectionState::failed("Connection failed", "one"));
    connection.setState(ConnectionState::failed("Connection failed", "one"));
    EXPECT_EQ(changed.count(), 2);
    // The title is the same and only the detail moves from "one" to "another", which is enough to
    // raise the count from 2 to 3.
    connection.setState(ConnectionState::failed("Connection failed", "another"));
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(connection.state().detail(), "another");
    EXPECT_FALSE(connection.isConnected());
}

TEST(ActivityViewStateTests, ActivityMapsOntoPhaseAndLevelNotifyingEachOnlyOnChange)
{
    ActivityViewState state;
    QSignalSpy phase(&state, &ActivityViewState::phaseChanged);
    QSignalSpy level(&state, &ActivityViewState::micLevelChanged);

    // This single call leaves the initial state in both respects, so each signal fires once.
    state.setActivity(Activity::userSpeaking(0.25f));
    EXPECT_EQ(state.phase(), ActivityPhase::userSpeaking);
    EXPECT_EQ(state.micLevel(), std::optional(0.25f));
    EXPECT_EQ(phase.count(), 1);
    EXPECT_EQ(level.count(), 1);

    // The phase stays userSpeaking while the level goes from 0.25 to 0.5, so only the level signal
    // fires. A view bound to the phase is not disturbed by every new microphone reading.
    state.setActivity(Activity::userSpeaking(0.5f));
    EXPECT_EQ(phase.count(), 1);
    EXPECT_EQ(level.count(), 2);

    // A phase other than userSpeaking carries no level, so the level falls back to nullopt. Losing
    // the level is itself a change, hence the third level notification.
    state.setActivity(Activity::thinking());
    EXPECT_EQ(state.phase(), ActivityPhase::thinking);
    EXPECT_EQ(state.micLevel(), std::nullopt);
    EXPECT_EQ(state.activity(), Activity::thinking());
    EXPECT_EQ(level.count(), 3);

    QSignalSpy muted(&state, &ActivityViewState::voiceMutedChanged);
    // False equals the starting value and stays silent. The single notification comes from the
    // switch to true.
    state.setVoiceMuted(false);
    state.setVoiceMuted(true);
    EXPECT_EQ(muted.count(), 1);
}

TEST(ActivityViewStateTests, UserSpeakingWithoutALevelReadsAsLevelZero)
{
    ActivityViewState state;
    // Zero is a real level here and survives the round trip through the view state, unlike the
    // nullopt that thinking leaves.
    state.setActivity(Activity::userSpeaking(0.0f));
    EXPECT_EQ(state.activity(), Activity::userSpeaking(0.0f));
    // As a double, 0.42f is about 0.41999999, so the text has to be rounded to read 0.42. The next
    // check shows that a whole number still keeps one decimal, and a phase without a level prints
    // its bare name.
    EXPECT_EQ(Activity::userSpeaking(0.42f).text(), "userSpeaking(level: 0.42)");
    EXPECT_EQ(Activity::userSpeaking(0.0f).text(), "userSpeaking(level: 0.0)");
    EXPECT_EQ(Activity::playingAudio().text(), "playingAudio");
}

TEST(ConversationViewStateTests, AnEqualListNotifiesNobodyAndAChangedRowIsReportedAsThatRow)
{
    ConversationViewState conversation;
    QSignalSpy changed(&conversation, &ConversationViewState::messagesChanged);
    QSignalSpy inserted(&conversation, &QAbstractItemModel::rowsInserted);
    QSignalSpy rowChanged(&conversation, &QAbstractItemModel::dataChanged);

    // The append returns the id it gave the new message, which is checked below against the IdRole
    // of row 0. It accounts for the first insertion and the first messagesChanged.
    const std::string first = conversation.append(ChatMessage::Kind::notice, "hello");
    std::vector<ChatMessage> messages = conversation.messages();
    messages.push_back(ChatMessage{"m2", ChatMessage::Kind::gemini, false, "streaming", true});
    // The list keeps row 0 as it was and adds one row, so the model reports one more insertion.
    conversation.setMessages(messages);
    EXPECT_EQ(conversation.rowCount(), 2);
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(changed.count(), 2);

    conversation.setMessages(messages);
    EXPECT_EQ(changed.count(), 2);

    // Only one field of row 1 differs, so the row count stays the same and the difference arrives
    // as dataChanged.
    messages[1].isStreaming = false;
    conversation.setMessages(messages);
    EXPECT_EQ(changed.count(), 3);
    // This has to be an ASSERT, because the next line reads the first recorded signal and would go
    // out of range on an empty spy.
    ASSERT_EQ(rowChanged.count(), 1);
    // The first argument of dataChanged is the top-left index, so it names the row that changed.
    EXPECT_EQ(rowChanged.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(conversation.data(conversation.index(0), ConversationViewState::IdRole).toString().toStdString(), first);
    EXPECT_EQ(conversation.data(conversation.index(1), ConversationViewState::KindRole).toString(), "gemini");

    QSignalSpy transcript(&conversation, &ConversationViewState::visibleUserTranscriptChanged);
    // Nullopt is already the starting value and the second "hi" repeats the first, so one of the
    // three calls notifies.
    conversation.setVisibleUserTranscript(std::nullopt);
    conversation.setVisibleUserTranscript("hi");
    conversation.setVisibleUserTranscript("hi");
    EXPECT_EQ(transcript.count(), 1);
}

TEST(ConversationViewStateTests, ToolCallEntriesDifferByTheirCompletedFlag)
{
    ChatMessage running{"id", ChatMessage::Kind::toolCall, false, "t", false};
    ChatMessage done = running;
    // The completed flag takes part in equality for a toolCall but is ignored for a notice, so
    // flipping it on a notice does not count as a changed row.
    done.completed = true;
    EXPECT_FALSE(running == done);
    ChatMessage notice{"id", ChatMessage::Kind::notice, false, "t", false};
    ChatMessage noticeFlag = notice;
    noticeFlag.completed = true;
    EXPECT_EQ(notice, noticeFlag);
}

TEST(SettingsViewStateTests, StartsFromTheDefaultsAndNotifiesOnlyOnChange)
{
    SettingsViewState settings;
    EXPECT_EQ(settings.voiceMode(), VoiceModeOption::alwaysOn);
    EXPECT_EQ(settings.language(), LanguageOption::zhCN);
    EXPECT_EQ(settings.wakeWordPhrase(), "Torvane");
    EXPECT_EQ(settings.modelName(), "gemini-3.1-flash-live-preview");
    EXPECT_EQ(settings.voiceName(), "Puck");
    EXPECT_EQ(settings.inputDeviceId(), "__system_default__");
    EXPECT_EQ(settings.outputDeviceId(), "__system_default__");
    EXPECT_TRUE(settings.inputDevices().empty());
    EXPECT_TRUE(settings.outputDevices().empty());

    QSignalSpy devices(&settings, &SettingsViewState::inputDevicesChanged);
    const std::vector<AudioDevice> list{{"mic", "Mic", 1, 0}};
    settings.setInputDevices(list);
    settings.setInputDevices(list);
    EXPECT_EQ(devices.count(), 1);
    // The id and name match the earlier device and only the third field goes from 1 to 2. Devices
    // are compared by more than their id, so this notifies again.
    settings.setInputDevices({{"mic", "Mic", 2, 0}});
    EXPECT_EQ(devices.count(), 2);
}

TEST(LanguageOptionTests, LenientReadingAcceptsOnlyWholeKnownTexts)
{
    struct Case {
        const char *text;
        LanguageOption expected;
    };
    // Anything unrecognised falls back to zhCN. Case matters ("english"), surrounding spaces are
    // not trimmed (" English"), and a region variant is not reduced to its language ("en-GB").
    // Native names such as "Deutsch" and codes such as "es" are both accepted.
    const Case cases[] = {
        {"", LanguageOption::zhCN},        {"english", LanguageOption::zhCN},
        {"en-GB", LanguageOption::zhCN},   {" English", LanguageOption::zhCN},
        {"English", LanguageOption::enUS}, {"zh-CN", LanguageOption::zhCN},
        {"日本語", LanguageOption::ja},    {"Deutsch", LanguageOption::de},
        {"한국어", LanguageOption::ko},    {"Français", LanguageOption::fr},
        {"es", LanguageOption::es},        {"Simplified Chinese", LanguageOption::zhCN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LanguageOptions::parseLenient(c.text), c.expected) << c.text;

    // The strict reader knows raw values alone and answers nullopt instead of falling back. The
    // raw value of zhCN is "zh-Hans", not "zh-CN".
    EXPECT_EQ(LanguageOptions::fromRawValue("zh-CN"), std::nullopt);
    EXPECT_EQ(LanguageOptions::fromRawValue("zh-Hans"), LanguageOption::zhCN);
    // Each listed option must survive the trip to its raw value and back, so two options sharing a
    // raw value would fail here.
    for (LanguageOption language : allLanguageOptions)
        EXPECT_EQ(LanguageOptions::fromRawValue(LanguageOptions::rawValue(language)), language);
    EXPECT_EQ(LanguageOptions::englishName(LanguageOption::ja), "Japanese");
}

TEST(LanguageOptionTests, DisplayNameComesFromLocaleData)
{
    // The second argument is the locale in which the name is written, so the same option reads
    // German in "en" and Deutsch in "de".
    EXPECT_EQ(LanguageOptions::displayName(LanguageOption::de, "en"), "German");
    EXPECT_EQ(LanguageOptions::displayName(LanguageOption::de, "de"), "Deutsch");
    EXPECT_FALSE(LanguageOptions::displayName(LanguageOption::zhCN, "fr").empty());
}

TEST(VoiceModeOptionTests, RawValuesMatchExactlyAndMirrorTheRecordingModes)
{
    EXPECT_EQ(VoiceModeOptions::fromRawValue("AlwaysOn"), std::nullopt);
    EXPECT_EQ(VoiceModeOptions::fromRawValue("always_on"), std::nullopt);
    // Three mappings have to agree for each mode: raw text to option, raw text to the recording
    // mode's own name, and recording mode back to option. Renaming a value on one side alone
    // breaks the second check.
    for (VoiceModeOption mode : allVoiceModeOptions) {
        EXPECT_EQ(VoiceModeOptions::fromRawValue(VoiceModeOptions::rawValue(mode)), mode);
        EXPECT_EQ(VoiceModeOptions::rawValue(mode), toString(VoiceModeOptions::recordingMode(mode)));
        EXPECT_EQ(VoiceModeOptions::fromRecordingMode(VoiceModeOptions::recordingMode(mode)), mode);
    }
}
