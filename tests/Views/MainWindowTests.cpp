// The main window's cards, toolbar, key monitor and command-line opener, offscreen.
#include "Views/Main/MainWindow.h"

#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/CodexSessionPanelState.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/SettingsViewState.h"
#include "Views/Main/CodexCLIOpener.h"
#include "Views/Main/MainToolbar.h"
#include "Views/Main/PushToTalkKeyMonitor.h"
#include "Views/Main/StatusPill.h"
#include "Views/Main/VoiceStatusCard.h"
#include "support/AsyncTestSupport.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace std::chrono_literals;
using namespace testing_support;

namespace {

using Button = VoiceStatusCard::Button;
using Tone = VoiceStatusCard::Tone;

// Keeps the message lists in the table below to one line each; the text is taken by value and
// moved on.
ChatMessage message(ChatMessage::Kind kind, std::string text)
{
    return ChatMessage::make(kind, std::move(text));
}

// The presentation is computed from a plain value with no widget, so each state can be written as
// one row: the inputs, then everything the card should show.
TEST(VoiceStatusCardRules, EachStateShowsItsTitleDetailOrbAndButton)
{
    struct Case {
        const char *name;
        // Filled by position: connection, phase, muted, voice mode, wake phrase, messages. Rows
        // that stop early leave the remaining fields at their defaults, so a field inserted in the
        // middle of Inputs would shift the rows.
        VoiceStatusCard::Inputs in;
        const char *title;
        // No value means that the card has no detail line, which is not the same as an empty one.
        std::optional<const char *> detail;
        Tone tone;
        const char *symbol;
        bool pulsing;
        Button button;
    };
    using P = ActivityPhase;
    const ConnectionState connected = ConnectionState::connected();
    // The first two rows have titles that differ only in the capital M, and get different buttons,
    // so the match is case-sensitive. The blank newest reply does not fall back to "old" but to
    // the fixed "Responding". In the last row the title and the button come from the connection
    // while the symbol still comes from the error phase.
    const Case cases[] = {
        {"microphone",
         {ConnectionState::failed("Microphone permission", "denied")},
         "Microphone permission",
         "denied",
         Tone::red,
         "exclamationmark.triangle.fill",
         false,
         Button::openSoundSettings},
        {"other failure",
         {ConnectionState::failed("microphone permission", "x")},
         "microphone permission",
         "x",
         Tone::red,
         "exclamationmark.triangle.fill",
         false,
         Button::retry},
        {"ended",
         {ConnectionState::ended()},
         "Disconnected",
         "Connect to start voice mode",
         Tone::secondary,
         "mic.fill",
         false,
         Button::connect},
        {"connecting",
         {ConnectionState::connecting()},
         "Connecting...",
         "Opening a live voice session",
         Tone::secondary,
         "mic.fill",
         false,
         Button::none},
        {"needs login",
         {ConnectionState::needsLogin()},
         "Sign in to Torvane",
         "Sign in before connecting to Gemini",
         Tone::secondary,
         "mic.fill",
         false,
         Button::signIn},
        {"muted push-to-talk",
         {connected, P::idle, true, VoiceModeOption::pushToTalk},
         "Hold space to talk",
         "Microphone is muted",
         Tone::gray,
         "mic.slash.fill",
         false,
         Button::none},
        {"empty wake word",
         {connected, P::idle, false, VoiceModeOption::wakeWord, ""},
         "Say \"\"",
         "Waiting for the wake word",
         Tone::gray,
         "mic.fill",
         false,
         Button::none},
        {"reply trimmed",
         {connected,
          P::responding,
          false,
          VoiceModeOption::alwaysOn,
          "",
          {message(ChatMessage::Kind::gemini, " hi\n")}},
         "hi",
         std::nullopt,
         Tone::purple,
         "waveform",
         true,
         Button::none},
        {"blank newest reply",
         {connected,
          P::playingAudio,
          false,
          VoiceModeOption::alwaysOn,
          "",
          {message(ChatMessage::Kind::gemini, "old"), message(ChatMessage::Kind::gemini, "  ")}},
         "Responding",
         "Replying",
         Tone::purple,
         "waveform",
         true,
         Button::none},
        {"tool",
         {connected, P::usingTool},
         "Thinking",
         "Thinking it through…",
         Tone::purple,
         "ellipsis",
         false,
         Button::none},
        {"error",
         {connected, P::error},
         "Error",
         "Connection failed",
         Tone::gray,
         "exclamationmark.triangle.fill",
         false,
         Button::none},
        {"disconnected with error phase",
         {ConnectionState::disconnected(), P::error},
         "Disconnected",
         "Connect to start voice mode",
         Tone::secondary,
         "exclamationmark.triangle.fill",
         false,
         Button::connect},
    };
    // Non-fatal checks labelled with the case name, so one run reports each wrong field of each
    // row.
    for (const Case &c : cases) {
        const VoiceStatusCard::Presentation p = VoiceStatusCard::present(c.in);
        EXPECT_EQ(p.title, QString::fromUtf8(c.title)) << c.name;
        // The conversion keeps a missing detail missing; going through a plain QString would make
        // it equal to an empty text.
        EXPECT_EQ(p.detail, c.detail ? std::optional<QString>(QString::fromUtf8(*c.detail)) : std::nullopt) << c.name;
        EXPECT_EQ(p.tone, c.tone) << c.name;
        EXPECT_EQ(p.symbol, QString::fromUtf8(c.symbol)) << c.name;
        EXPECT_EQ(p.pulsing, c.pulsing) << c.name;
        EXPECT_EQ(p.button, c.button) << c.name;
    }

    // The transcript is trimmed for display, and one made only of blanks counts as no transcript,
    // so the card never gets an empty line to show.
    VoiceStatusCard::Inputs speaking{connected, P::userSpeaking};
    speaking.visibleUserTranscript = "  open the repo \n";
    EXPECT_EQ(VoiceStatusCard::present(speaking).transcript, QStringLiteral("open the repo"));
    EXPECT_EQ(VoiceStatusCard::present(speaking).tone, Tone::accent);
    speaking.visibleUserTranscript = "   ";
    EXPECT_FALSE(VoiceStatusCard::present(speaking).transcript);
}

TEST(StatusPillRules, LabelsByConnectionAndPhase)
{
    // The connection outranks the phase: an ended session has no pill even while the phase says
    // thinking.
    EXPECT_FALSE(StatusPill::appearance(ConnectionState::ended(), ActivityPhase::thinking));
    EXPECT_EQ(StatusPill::appearance(ConnectionState::connected(), ActivityPhase::userSpeaking)->help,
              QStringLiteral("User input is active"));
    EXPECT_EQ(StatusPill::appearance(ConnectionState::connected(), ActivityPhase::playingAudio)->help,
              QStringLiteral("Gemini is replying"));
    // A failure uses its own title as the label, though the phase is idle.
    EXPECT_EQ(StatusPill::appearance(ConnectionState::failed("Connection lost", "gone"), ActivityPhase::idle)->label,
              QStringLiteral("Connection lost"));
    // The button's help takes the failure's message "why", not its title "a".
    EXPECT_EQ(MainToolbar::connectButtonHelp(ConnectionState::failed("a", "why"), RecordPermission::granted),
              QStringLiteral("why"));
}

// Each test drives a real window through state objects it owns. The window's actions only append a
// word to calls, so the tests check the order and number of the actions by comparing that list.
class MainWindowTest : public ::testing::Test {
protected:
    MainWindow &makeWindow()
    {
        MainWindow::Dependencies d{&connection, &activity, &conversation, &settings};
        d.codexPanel = &panel;
        // The co_return is what makes the lambda a coroutine that yields a Task. The capture lives
        // in the stored function object and not in the coroutine frame, so that object has to
        // outlive a running task.
        d.actions.connect = [this]() -> QCoro::Task<> {
            calls << QStringLiteral("connect");
            co_return;
        };
        d.actions.disconnect = [this]() -> QCoro::Task<> {
            calls << QStringLiteral("disconnect");
            co_return;
        };
        d.actions.pushToTalkPressed = [this] { calls << QStringLiteral("press"); };
        d.actions.pushToTalkReleased = [this] { calls << QStringLiteral("release"); };
        d.actions.scheduleLaunchAutoConnect = [this] { calls << QStringLiteral("launch"); };
        window = std::make_unique<MainWindow>(std::move(d));
        window->show();
        // A widget gets the keyboard focus only in an active window, and later tests move the
        // focus between widgets.
        window->activateWindow();
        return *window;
    }

    ConnectionViewState connection;
    ActivityViewState activity;
    ConversationViewState conversation;
    SettingsViewState settings;
    CodexSessionPanelState panel;
    QStringList calls;
    // Declared last and so destroyed first, while the states whose addresses it was given still
    // exist.
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, CardAndToolbarFollowTheStateAndStartTheStore)
{
    MainWindow &main = makeWindow();
    EXPECT_GE(main.minimumWidth(), 640);
    EXPECT_GE(main.minimumHeight(), 580);
    // Showing the window asks for the automatic connection exactly once, and nothing has connected
    // yet.
    EXPECT_EQ(calls, QStringList{"launch"});
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 40));
    const auto [darkTop, darkBottom] = MainWindow::backgroundColors(dark);
    // A dark palette gives the same colour at top and bottom, a flat background; the light one
    // below must give two different colours.
    EXPECT_EQ(darkTop, darkBottom);
    QPalette light;
    light.setColor(QPalette::Window, QColor(240, 240, 240));
    EXPECT_NE(MainWindow::backgroundColors(light).first, MainWindow::backgroundColors(light).second);
    auto *title = main.voiceStatus().findChild<QLabel *>(QStringLiteral("title"));
    EXPECT_EQ(title->text(), QStringLiteral("Disconnected"));
    main.voiceStatus().findChild<QPushButton *>(QStringLiteral("primaryButton"))->click();
    // The action is a coroutine, so the test waits for it and does not assume that it ran inside
    // the click. Two entries are "launch" and "connect".
    ASSERT_TRUE(spinUntil([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls.last(), QStringLiteral("connect"));

    connection.setState(ConnectionState::connected());
    // No waiting here: the label found before the change must already hold the new title, so the
    // card updates its label in place when the state changes.
    EXPECT_EQ(title->text(), QStringLiteral("Ready to listen"));
    EXPECT_EQ(main.toolbar().pill().label(), QStringLiteral("Ready"));
    // The same control disconnects once connected, so the state at the time of the call picks the
    // action.
    main.toolbar().toggleConnection();
    ASSERT_TRUE(spinUntil([&] { return calls.last() == QStringLiteral("disconnect"); }));
    auto *hint = main.findChild<QLabel *>(QStringLiteral("wakeWordHint"));
    // An empty phrase keeps the prefix and its trailing space; the hint does not fall back to
    // another phrase.
    settings.setWakeWordPhrase("");
    EXPECT_EQ(hint->text(), QStringLiteral("Wake word: "));
}

TEST_F(MainWindowTest, SpaceGivesOnePressAndOneReleaseOnlyInPushToTalk)
{
    MainWindow &main = makeWindow();
    calls.clear();
    // A label is not an editable field, so a space sent to it may count as push-to-talk.
    QWidget *target = main.voiceStatus().findChild<QLabel *>(QStringLiteral("title"));
    // The events are built by hand because the auto-repeat flag has to be set on some of them.
    // sendEvent delivers at once, so calls can be compared right after the last key.
    auto key = [&](QEvent::Type type, bool repeat) {
        QKeyEvent event(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), repeat);
        QApplication::sendEvent(target, &event);
    };
    key(QEvent::KeyPress, false);
    key(QEvent::KeyRelease, false);
    EXPECT_TRUE(calls.isEmpty());  // always-on: space passes through

    settings.setVoiceMode(VoiceModeOption::pushToTalk);
    key(QEvent::KeyPress, false);
    // Six repeat events in all. Treating each as a real key would log three more releases and
    // three more presses.
    for (int i = 0; i < 3; ++i) {  // X11 auto-repeat: release-press pairs marked as repeats
        key(QEvent::KeyRelease, true);
        key(QEvent::KeyPress, true);
    }
    key(QEvent::KeyRelease, false);
    EXPECT_EQ(calls, (QStringList{"press", "release"}));

    // Held while the window hides: released at once, and only once.
    calls.clear();
    key(QEvent::KeyPress, false);
    // Hiding has to produce the release, since the real key release may go elsewhere. The one sent
    // next must then add nothing.
    main.hide();
    key(QEvent::KeyRelease, false);
    EXPECT_EQ(calls, (QStringList{"press", "release"}));

    // Held while the application loses the focus: released the same way.
    main.show();
    calls.clear();
    key(QEvent::KeyPress, false);
    // The event is delivered directly, so the case does not depend on another window taking the
    // focus.
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&main, &deactivate);
    key(QEvent::KeyRelease, false);
    EXPECT_EQ(calls, (QStringList{"press", "release"}));

    // A space typed into an editable field is text.
    calls.clear();
    // The mode is still push-to-talk here, so only the kind of widget under the key decides that
    // the space is text.
    QLineEdit field;
    field.show();
    field.activateWindow();
    field.setFocus();
    // Focus may arrive only after events are processed. Typing before that would not test a
    // focused field.
    ASSERT_TRUE(spinUntil([&] { return field.hasFocus(); }, 2s));
    QTest::keyClick(&field, Qt::Key_Space);
    EXPECT_EQ(field.text(), QStringLiteral(" "));
    EXPECT_TRUE(calls.isEmpty()) << calls.join(u',').toStdString();
}

// The press decides who owns the key: once a press was reported its release must be too, even if a
// press made under the new conditions would be ignored. Otherwise the microphone could stay open.
TEST_F(MainWindowTest, LettingGoOfSpaceReleasesWhateverChangedWhileItWasHeld)
{
    MainWindow &main = makeWindow();
    QWidget *card = main.voiceStatus().findChild<QLabel *>(QStringLiteral("title"));
    // An editable field in the window (as the picker's search), taking the focus mid-press.
    auto *field = new QLineEdit(&main);
    field->show();
    // The target is a parameter because the press and its release can go to different widgets.
    auto key = [](QWidget *target, QEvent::Type type) {
        QKeyEvent event(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QApplication::sendEvent(target, &event);
    };

    struct Case {
        const char *name;
        std::function<QWidget *()> whileHeld;  // returns where the release goes
    };
    const Case cases[] = {
        {"the mode leaves push-to-talk",
         [&]() -> QWidget * {
             // In this mode a space normally passes through, so the release is reported only if
             // the earlier press is remembered.
             settings.setVoiceMode(VoiceModeOption::alwaysOn);
             return card;
         }},
        {"the focus moves into an editable field",
         [&]() -> QWidget * {
             // The release goes to the field, where a fresh space would be text.
             field->setFocus();
             return field;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first case leaves the mode at always-on and the second leaves the focus in the
        // field, so both are put back before each press.
        settings.setVoiceMode(VoiceModeOption::pushToTalk);
        card->setFocus();
        calls.clear();
        key(card, QEvent::KeyPress);
        // The argument is evaluated before the event is built, so the change happens after the
        // press and before the release.
        key(c.whileHeld(), QEvent::KeyRelease);
        EXPECT_EQ(calls, (QStringList{"press", "release"}));
        // The next press is a press again.
        settings.setVoiceMode(VoiceModeOption::pushToTalk);
        card->setFocus();
        key(card, QEvent::KeyPress);
        key(card, QEvent::KeyRelease);
        // Four entries show that the interrupted hold left nothing behind: a key still thought to
        // be down would swallow the second press.
        EXPECT_EQ(calls, (QStringList{"press", "release", "press", "release"}));
    }
}

TEST(CodexCLIOpenerRules, ScriptQuotesEveryValueAndIsPrivate)
{
    // Inside single quotes the shell has no escape, so a quote is written by closing the string,
    // adding an escaped quote and opening it again: it's becomes 'it'\''s'.
    EXPECT_EQ(CodexCLIOpener::shellQuoted("/tmp/it's here"), "'/tmp/it'\\''s here'");
    const std::string folder = "/tmp/a $b `c` \"d\"";
    // The order matters. The script removes itself first, because exec replaces the shell and no
    // later line would run. With set -e a failed cd ends the script before the command starts, and
    // the -- keeps a folder name that begins with a dash from being read as an option.
    EXPECT_EQ(CodexCLIOpener::scriptText("id-1", folder, "/opt/codex"),
              "#!/bin/sh\nset -e\nrm -f \"$0\"\ncd -- '/tmp/a $b `c` \"d\"'\n"
              "exec '/opt/codex' resume --cd '/tmp/a $b `c` \"d\"' 'id-1'");

    TempDir dir;
    const QString folderPath = QString::fromStdString(dir.path());
    // The refused ids are one that looks like an option, a newline, an escape sequence, an empty
    // text, a control character encoded in two UTF-8 bytes and a byte that is not valid UTF-8. The
    // fifth literal is split because a hex escape takes every hex digit that follows, so \x9b31
    // would be read as one number.
    for (const char *bad : {"-rf", "a\nb", "a\x1b[2J", "",
                            "a\xc2\x9b"
                            "31m",
                            "a\xff"})
        EXPECT_THROW(CodexCLIOpener::writeResumeScript(bad, "/tmp", "/bin/echo", folderPath), CodexCLIOpenerError);

    const QString first = CodexCLIOpener::writeResumeScript("abc", "/tmp", "/bin/echo", folderPath);
    const QString second = CodexCLIOpener::writeResumeScript("abc", "/tmp", "/bin/echo", folderPath);
    // The same arguments give two files, so opening a session twice cannot overwrite a script that
    // has not run yet.
    EXPECT_NE(first, second);
    // The struct keyword is needed because stat is also the name of the function called below.
    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(first).constData(), &info), 0);
    // The owner can read, write and run it; group and others get nothing, since the script holds a
    // session id and a path.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Run by /bin/sh as a terminal would: it removes itself and execs the command in the folder.
    const QString workDir = QString::fromStdString(dir.path() + "/it's here");
    ASSERT_TRUE(QDir().mkpath(workDir));
    // Both the id and the folder contain a quote, and echo stands in for the program so that its
    // arguments can be read back.
    const QString script = CodexCLIOpener::writeResumeScript("x'y", workDir.toStdString(), "/bin/echo", folderPath);
    QProcess run;
    run.start(script, {});
    ASSERT_TRUE(run.waitForFinished(10000));
    // The quotes come out unchanged in the output, so the shell saw each value as literal text.
    // The leading words are the fixed arguments that the script adds.
    EXPECT_EQ(run.readAllStandardOutput(), QByteArray("resume --cd " + QFile::encodeName(workDir) + " x'y\n"));
    EXPECT_FALSE(QFile::exists(script));
}

TEST(CodexCLIOpenerRules, TheTerminalGetsShellAndScriptAsSeparateArgumentsAndAFailedStartLeavesNothing)
{
    TempDir dir;
    const QString runtime = QString::fromStdString(dir.path() + "/run time");
    ASSERT_TRUE(QDir().mkpath(runtime));
    // Owner-only access, as the XDG rules require of a runtime folder. The space in its name tests
    // that the script path stays one argument.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // An unset variable gives a null array and an empty one a non-null array; the restoring code
    // at the end relies on that difference.
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray savedTerminal = qgetenv("TERMINAL");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    // A command found through PATH, so the opener has to resolve the bare name to a full path. It
    // is never started here, because the callback only records what it would get.
    qputenv("TERMINAL", "true");

    QString program;
    QStringList arguments;
    CodexCLIOpener::openSessionInCLI("abc", "/tmp", [&](const QString &p, const QStringList &a) {
        program = p;
        arguments = a;
        return true;
    });
    EXPECT_TRUE(program.endsWith(QStringLiteral("/true")));
    // Fatal, because the checks below index the third argument.
    ASSERT_EQ(arguments.size(), 3);
    EXPECT_EQ(arguments.mid(0, 2), (QStringList{"-e", "/bin/sh"}));
    EXPECT_TRUE(arguments[2].startsWith(runtime + QStringLiteral("/torvane-open-cli-")));
    // Nothing ran the script, so it has not removed itself; it is the one file counted further
    // down.
    EXPECT_TRUE(QFile::exists(arguments[2]));

    // A launcher that returns false counts as a failed start. The script written for it would
    // never run and so never delete itself, so the opener has to remove it.
    EXPECT_THROW(
        CodexCLIOpener::openSessionInCLI("abc", "/tmp", [](const QString &, const QStringList &) { return false; }),
        CodexCLIOpenerError);
    EXPECT_EQ(QDir(runtime).entryList(QDir::Files).size(), 1);  // only the first script

    // Setting an unset variable to an empty value would not restore it, so it is removed instead.
    // The environment is shared by the tests that run later in this process.
    if (savedRuntime.isNull())
        qunsetenv("XDG_RUNTIME_DIR");
    else
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
    if (savedTerminal.isNull())
        qunsetenv("TERMINAL");
    else
        qputenv("TERMINAL", savedTerminal);
}

}  // namespace
