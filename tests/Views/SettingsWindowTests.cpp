// The settings window and its panes, offscreen, with the store's operations recorded.
#include "Views/Settings/SettingsWindow.h"

#include "Backend/Store/SettingsViewState.h"
#include "Views/Settings/PrivacyRow.h"
#include "Views/Settings/PrivacySettingsPane.h"
#include "Views/Settings/UpdatesSettingsPane.h"
#include "support/AsyncTestSupport.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QRadioButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

// Answers permission queries from plain fields, so a test can change the state behind the pane's
// back, and counts the calls, so it can tell whether the pane is still asking.
class ScriptedPermission : public MicrophonePermission {
public:
    RecordPermission recordPermission() override
    {
        ++reads;
        return current;
    }
    // Settles the state before returning the answer, so a later recordPermission() agrees with it:
    // with answer set to false, current becomes denied and stays so until the test changes it.
    QCoro::Task<bool> requestRecordPermission() override
    {
        ++requests;
        current = answer ? RecordPermission::granted : RecordPermission::denied;
        co_return answer;
    }
    RecordPermission current = RecordPermission::undetermined;
    bool answer = true;
    int reads = 0;
    int requests = 0;
};

// Builds a real window over a real view state, with each store action replaced by a callback that
// appends a line to calls. Tests fill state first, then call makeWindow(), then drive the widgets.
class SettingsWindowTest : public ::testing::Test {
protected:
    SettingsWindow &makeWindow()
    {
        SettingsWindow::Dependencies d;
        d.settings = &state;
        // The one action that also writes to state. Picks of language or device are only recorded
        // and leave state as it was.
        d.actions.setVoiceMode = [this](VoiceModeOption mode) {
            calls << QStringLiteral("mode:") + QString::fromUtf8(VoiceModeOptions::rawValue(mode));
            state.setVoiceMode(mode);
        };
        d.actions.setLanguage = [this](LanguageOption language) {
            calls << QStringLiteral("language:") + QString::fromUtf8(LanguageOptions::rawValue(language));
        };
        d.actions.setInputDevice = [this](QString id) { calls << QStringLiteral("input:") + id; };
        d.actions.setOutputDevice = [this](QString id) { calls << QStringLiteral("output:") + id; };
        d.actions.refreshAudioDevices = [this] { calls << QStringLiteral("refresh"); };
        d.microphonePermission = permission;
        d.userSettings = userSettings;
        d.appVersionText = QStringLiteral("1.4 (27)");
        d.traceLogFolder = QString::fromStdString(dir.path());
        d.openSoundSettings = [this] { calls << QStringLiteral("sound-settings"); };
        d.openFolder = [this](const QString &folder) { calls << QStringLiteral("open:") + folder; };
        window = std::make_unique<SettingsWindow>(std::move(d));
        window->show();
        return *window;
    }
    // Looks a widget up by object name at any depth and gives null if the name or type doesn't
    // match. It goes through window, so makeWindow() must come first.
    template <typename T> T *child(const char *name) { return window->findChild<T *>(QString::fromLatin1(name)); }

    // Declared before userSettings, whose initializer builds the ini path from it.
    TempDir dir;
    SettingsViewState state;
    std::shared_ptr<ScriptedPermission> permission = std::make_shared<ScriptedPermission>();
    std::shared_ptr<QSettings> userSettings =
        std::make_shared<QSettings>(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat);
    QStringList calls;
    // Declared last so that it is destroyed first: the window holds a pointer to state, and its
    // callbacks append to calls.
    std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsWindowTest, SidebarOpensOnVoiceAndNeverLosesTheSelection)
{
    SettingsWindow &settings = makeWindow();
    auto *sidebar = child<QListWidget>("sidebar");
    QStringList rows;
    for (int i = 0; i < sidebar->count(); ++i)
        rows << sidebar->item(i)->text();
    EXPECT_EQ(rows, (QStringList{"Voice", "Language", "Privacy", "Updates", "Diagnostics"}));
    EXPECT_EQ(settings.selection(), SettingsCategory::voice);
    EXPECT_EQ(settings.currentPane()->objectName(), QStringLiteral("voicePane"));
    EXPECT_EQ(settings.size(), QSize(620, 460));

    // Row -1 means no current row in a QListWidget. The window has to put a row back, here the
    // first.
    sidebar->setCurrentRow(-1);
    EXPECT_EQ(sidebar->currentRow(), 0);
    sidebar->setCurrentRow(4);
    EXPECT_EQ(settings.currentPane()->objectName(), QStringLiteral("diagnosticsPane"));
    for (const char *raw : {"voice", "language", "privacy", "updates", "diagnostics"})
        EXPECT_TRUE(SettingsCategories::fromRawValue(raw)) << raw;
    // Raw values are matched by case, so the sidebar title "Voice" is not one.
    EXPECT_FALSE(SettingsCategories::fromRawValue("Voice"));
}

TEST_F(SettingsWindowTest, VoicePaneFollowsTheStateAndCallsTheStore)
{
    // Both microphones have the same name, so only the id can tell which is selected. The last two
    // numbers are input and output channels.
    state.setInputDevices({{"mic-a", "Studio Mic", 2, 0}, {"mic-b", "Studio Mic", 1, 0}});
    // The name holds a placeholder on purpose: filling "%1 (%2 ch)" with one arg() call after
    // another would turn it into "Desk & Co 2 (2 ch)". The 2 shown comes from the output channels,
    // not the single input one.
    state.setOutputDevices({{"both", "Desk & Co %2", 1, 2}});
    state.setInputDeviceId("mic-b");
    makeWindow();
    EXPECT_EQ(calls, QStringList{"refresh"});  // shown: the device lists are re-read
    calls.clear();

    auto *input = child<QComboBox>("inputPicker");
    // The system default comes first, then the two microphones.
    ASSERT_EQ(input->count(), 3);
    EXPECT_EQ(input->itemText(0), QStringLiteral("System default"));
    EXPECT_EQ(input->itemText(1), QStringLiteral("Studio Mic (2 ch)"));
    EXPECT_EQ(input->currentData().toString(), QStringLiteral("mic-b"));
    EXPECT_EQ(child<QComboBox>("outputPicker")->itemText(1), QStringLiteral("Desk & Co %2 (2 ch)"));
    // An unplugged device: the store resets the id and the picker follows.
    state.setInputDeviceId(SettingsViewState::kSystemDefaultDeviceId);
    EXPECT_EQ(input->currentIndex(), 0);

    child<QRadioButton>("mode-pushToTalk")->click();
    EXPECT_EQ(child<QLabel>("modeNote")->text(), QStringLiteral("Hold space to talk; release to stop."));
    // The pane must follow this without calling setVoiceMode back, since the final check on calls
    // allows just the one mode entry.
    state.setVoiceMode(VoiceModeOption::wakeWord);  // changed from the main window
    EXPECT_TRUE(child<QRadioButton>("mode-wakeWord")->isChecked());

    auto *phrase = child<QLineEdit>("wakeWordField");
    phrase->selectAll();
    QTest::keyClick(phrase, Qt::Key_Backspace);
    EXPECT_EQ(state.wakeWordPhrase(), "");
    EXPECT_EQ(userSettings->value("torvane.wakeWordPhrase").toString(), QString());
    // The phrase reaches both state and the settings as it is typed, with no Return or change of
    // focus.
    QTest::keyClicks(phrase, QStringLiteral("Ab"));
    EXPECT_EQ(state.wakeWordPhrase(), "Ab");
    EXPECT_EQ(userSettings->value("torvane.wakeWordPhrase").toString(), QStringLiteral("Ab"));

    // Emits the signal a user's pick would send, while the current row is still 0. The id must
    // therefore come from the row passed along: row 1 is mic-a.
    input->activated(1);
    EXPECT_EQ(calls, (QStringList{"mode:pushToTalk", "input:mic-a"}));
}

TEST_F(SettingsWindowTest, PrivacyPanePollsOnlyWhileShownAndAsksOnce)
{
    SettingsWindow &settings = makeWindow();
    settings.select(SettingsCategory::privacy);
    // Switching category destroys the pane, and the QPointer then turns null, which is what the
    // wait further down looks for.
    QPointer<PrivacySettingsPane> pane = qobject_cast<PrivacySettingsPane *>(settings.currentPane());
    ASSERT_TRUE(pane);
    EXPECT_TRUE(pane->isPolling());
    PrivacyRow &microphone = pane->microphoneRow();
    EXPECT_EQ(microphone.content().detail, QStringLiteral("Not Requested"));
    EXPECT_EQ(microphone.content().actionTitle, QStringLiteral("Request Access"));
    EXPECT_EQ(pane->accessibilityRow().content().detail, QStringLiteral("Not needed on Linux"));

    permission->answer = false;
    microphone.content().action();
    ASSERT_TRUE(spinUntil([&] { return microphone.content().detail == QStringLiteral("Denied"); }));
    EXPECT_EQ(microphone.content().actionTitle, QStringLiteral("Open Sound Settings"));
    // Once access is denied, the same button opens the sound settings instead of asking again, so
    // requests stays at 1.
    microphone.content().action();
    EXPECT_EQ(permission->requests, 1);
    EXPECT_EQ(calls.count(QStringLiteral("sound-settings")), 1);

    // Granted in the desktop's settings: the row follows within about a second.
    permission->current = RecordPermission::granted;
    ASSERT_TRUE(spinUntil([&] { return microphone.content().detail == QStringLiteral("Granted"); }, 3s));

    settings.select(SettingsCategory::language);
    ASSERT_TRUE(spinUntil([&] { return pane.isNull(); }));
    // Taken once the pane is gone. The 1.2 s wait is longer than the roughly one-second polling
    // interval, so a timer still running would raise the count.
    const int reads = permission->reads;
    spinFor(1200ms);
    EXPECT_EQ(permission->reads, reads);

    child<QRadioButton>("language-ja")->click();
    EXPECT_EQ(calls.last(), QStringLiteral("language:ja"));
}

// Each empty part becomes a question mark on its own, and the brackets stay.
TEST(SettingsTexts, VersionText)
{
    EXPECT_EQ(UpdatesSettingsPane::appVersionText("1.4", "27"), QStringLiteral("1.4 (27)"));
    EXPECT_EQ(UpdatesSettingsPane::appVersionText("", "27"), QStringLiteral("? (27)"));
    EXPECT_EQ(UpdatesSettingsPane::appVersionText("", ""), QStringLiteral("? (?)"));
}

}  // namespace
