// The Codex session card, its menus and the session picker, offscreen.
#include "Views/Main/SessionCard.h"

#include "Async/OneShot.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Views/Main/ElidedLabel.h"
#include "Views/Main/SessionPickerMenu.h"
#include "support/AsyncTestSupport.h"

#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace std::chrono_literals;
using testing_support::spinUntil;

namespace {

using Lifecycle = CodexSessionPanelState::Lifecycle;
using Permission = CodexSessionPanelState::PermissionProfile;
using Tone = SessionCard::Tone;

// Passed in wherever a path is shortened, so the expected texts do not depend on the account that
// runs the tests.
const QString kHome = QStringLiteral("/home/me");

// Copies the rows into a vector so that they compare with the table directly; an entry with no
// value is a blank row.
std::vector<std::optional<QString>> rows(const SessionCard::Presentation &p)
{
    return {p.toolRows.begin(), p.toolRows.end()};
}

TEST(SessionCardRules, StatusAgentLineAndToolRowsFollowThePanel)
{
    struct Case {
        const char *name;
        // Applied to a fresh default panel, so each row of the table names only what differs from
        // the defaults.
        std::function<void(CodexSessionPanelState &)> setUp;
        ConnectionState connection;
        Tone tone;
        const char *status;
        const char *agent;
        std::vector<std::optional<QString>> tools;
    };
    const std::optional<QString> none;
    // Connecting still counts as not connected for the placeholder. Agent text is shown as it is,
    // spaces included, but an empty one gives way to the subtitle. Of five tool lines the last
    // three are kept, in order, and two lines fill the rows from the top. The folder appears only
    // when there are no tool lines: "/home/me" next to "a" and "b" is not shown.
    const Case cases[] = {
        {"defaults, disconnected",
         [](auto &) {},
         ConnectionState::disconnected(),
         Tone::green,
         "Codex Session · standing by",
         "Connect Gemini to send tasks to the Codex Session",
         {QStringLiteral("Waiting for the first instruction"), none, none}},
        {"defaults, connecting",
         [](auto &) {},
         ConnectionState::connecting(),
         Tone::green,
         "Codex Session · standing by",
         "Connect Gemini to send tasks to the Codex Session",
         {QStringLiteral("Waiting for the first instruction"), none, none}},
        {"defaults, connected",
         [](auto &) {},
         ConnectionState::connected(),
         Tone::green,
         "Codex Session · standing by",
         "Ready — tell me what to do",
         {QStringLiteral("Waiting for the first instruction"), none, none}},
        {"agent text wins over the placeholder",
         [](auto &p) { p.setLastAgentText(" done "); },
         ConnectionState::connected(),
         Tone::green,
         "Codex Session · standing by",
         " done ",
         {QStringLiteral("Waiting for the first instruction"), none, none}},
        {"idle shows the subtitle",
         [](auto &p) {
             p.setLifecycle(Lifecycle::idle());
             p.setLastAgentText("");
             p.setSessionId("s1");
         },
         ConnectionState::disconnected(),
         Tone::green,
         "Codex idle",
         "Waiting for the first task",
         {QStringLiteral("Waiting for Codex tools"), none, none}},
        {"running with an empty subtitle",
         [](auto &p) {
             p.setLifecycle(Lifecycle::running());
             p.setSubtitle("");
             p.setSessionPath("/home/me/dev/app");
         },
         ConnectionState::connected(),
         Tone::blue,
         "Codex working",
         "Waiting for Codex output…",
         {QStringLiteral("Working dir · ~/dev/app"), none, none}},
        {"waiting on approval, five tool lines",
         [](auto &p) {
             p.setLifecycle(Lifecycle::waitingOnApproval());
             p.setToolItems({"1", "2", "3", "4", "5"});
         },
         ConnectionState::connected(),
         Tone::orange,
         "Codex waiting for approval",
         "Waiting for the first task",
         {QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("5")}},
        {"other status, two tool lines, home folder",
         [](auto &p) {
             p.setLifecycle(Lifecycle::other("stalled"));
             p.setToolItems({"a", "b"});
             p.setSessionPath("/home/me");
         },
         ConnectionState::connected(),
         Tone::secondary,
         "Codex stalled",
         "Waiting for the first task",
         {QStringLiteral("a"), QStringLiteral("b"), none}},
        {"empty path",
         [](auto &p) { p.setSessionPath(""); },
         ConnectionState::ended(),
         Tone::green,
         "Codex Session · standing by",
         "Connect Gemini to send tasks to the Codex Session",
         {QStringLiteral("Waiting for the first instruction"), none, none}},
    };
    for (const Case &c : cases) {
        // Created inside the loop, so no setting of one case leaks into the next.
        CodexSessionPanelState panel;
        c.setUp(panel);
        const SessionCard::Presentation p = SessionCard::present(panel, c.connection, kHome);
        EXPECT_EQ(p.tone, c.tone) << c.name;
        EXPECT_EQ(p.statusText, QString::fromUtf8(c.status)) << c.name;
        EXPECT_EQ(p.agentText, QString::fromUtf8(c.agent)) << c.name;
        EXPECT_EQ(rows(p), c.tools) << c.name;
    }
    CodexSessionPanelState panel;
    panel.setSessionPath("/home/me/x");
    EXPECT_EQ(SessionCard::fallbackToolItem(panel, kHome), QStringLiteral("Working dir · ~/x"));
}

TEST(SessionPickerRules, HomePathsAndRelativeTimes)
{
    EXPECT_EQ(SessionPickerMenu::abbreviateHomePath("/home/me", kHome), QStringLiteral("~"));
    // Only the home part is replaced, so the trailing slash stays.
    EXPECT_EQ(SessionPickerMenu::abbreviateHomePath("/home/me/", kHome), QStringLiteral("~/"));
    EXPECT_EQ(SessionPickerMenu::abbreviateHomePath("/home/me/dev/app", kHome), QStringLiteral("~/dev/app"));
    // "/home/me" is a prefix of "/home/meg/x" as text but not as a path; a bare prefix test would
    // turn it into "~g/x".
    EXPECT_EQ(SessionPickerMenu::abbreviateHomePath("/home/meg/x", kHome), QStringLiteral("/home/meg/x"));
    EXPECT_EQ(SessionPickerMenu::abbreviateHomePath("/tmp/x", kHome), QStringLiteral("/tmp/x"));
    EXPECT_EQ(SessionPickerMenu::abbreviateHomePath("/HOME/me", kHome), QStringLiteral("/HOME/me"));

    // Always the zh_CN wording, in the largest whole unit.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    // 200 seconds are three whole minutes; the 20 left over are dropped, not rounded.
    EXPECT_EQ(SessionPickerMenu::relativeUpdatedText(now.addSecs(-3 * 60 - 20), now), QStringLiteral("3分钟前"));
    // 7200 seconds could also be written as 120 minutes, but the larger unit wins as soon as it is
    // reached.
    EXPECT_EQ(SessionPickerMenu::relativeUpdatedText(now.addSecs(-2 * 3600), now), QStringLiteral("2小时前"));
    EXPECT_EQ(SessionPickerMenu::relativeUpdatedText(now.addDays(-3), now), QStringLiteral("3天前"));
}

// The card reads the panel and connection owned here, and each action logs one line in calls.
// Tests change the state, trigger a widget and compare the log; actions that are coroutines are
// waited for first.
class SessionCardTest : public ::testing::Test {
protected:
    // Showing the card is part of the setup, and with no model options it already logs
    // "refreshModels". Tests that count calls clear the list first.
    SessionCard &makeCard()
    {
        SessionCardActions a;
        a.refreshRecentSessions = [this]() -> QCoro::Task<> {
            calls << QStringLiteral("refreshRecent");
            // The local copy lives in the coroutine frame and shares its signal with the member,
            // so the refresh stays suspended until the test sets refreshDone.
            OneShot<> done = refreshDone;
            co_await done.wait();
        };
        a.createTemporaryCodexSession = [this](CodexSessionPanelState::RecentFolder folder) -> QCoro::Task<> {
            calls << QStringLiteral("create ") + QString::fromStdString(folder.path);
            // Recorded while the action runs, which shows whether the popup was already closed
            // when the host heard of the choice.
            presentedAtChoice = card->picker().isPresented();
            co_return;
        };
        a.selectCodexSession = [this](CodexSessionPanelState::RecentSession session) -> QCoro::Task<> {
            calls << QStringLiteral("select ") + QString::fromStdString(session.id);
            presentedAtChoice = card->picker().isPresented();
            co_return;
        };
        a.setCodexReasoning = [this](CodexReasoningEffort effort) -> QCoro::Task<> {
            calls << QStringLiteral("reasoning ") + QString::fromUtf8(CodexReasoningEfforts::rawValue(effort).data());
            co_return;
        };
        a.updateCodexModelSettings = [this](JSONValue::Object patch) -> QCoro::Task<> {
            // The patch is logged as JSON text, so a test sees exactly which keys are sent.
            calls << QStringLiteral("patch ") + QString::fromStdString(JSONValue(std::move(patch)).jsonData());
            co_return;
        };
        a.refreshCodexModels = [this]() -> QCoro::Task<> {
            calls << QStringLiteral("refreshModels");
            co_return;
        };
        a.setCodexPermission = [this](Permission permission) -> QCoro::Task<> {
            calls << QStringLiteral("permission ") +
                    QString::fromUtf8(CodexSessionPanelState::permissionRawValue(permission).data());
            co_return;
        };
        a.openSessionInCLI = [this](const std::string &id, const std::string &path) {
            // Logged before the throw, so a failed attempt leaves its own entry ahead of the error
            // message.
            calls << QStringLiteral("cli %1 %2").arg(QString::fromStdString(id), QString::fromStdString(path));
            if (cliFails)
                throw std::runtime_error("no terminal");
        };
        a.appendMessage = [this](ChatMessage::Kind kind, std::string text) {
            // Messages of other kinds are ignored, so they would not show up in the expected
            // lists.
            if (kind == ChatMessage::Kind::toolError)
                calls << QStringLiteral("toolError ") + QString::fromStdString(text);
        };
        card = std::make_unique<SessionCard>(panel, connection, std::move(a));
        card->resize(700, 220);
        card->show();
        return *card;
    }

    // The menu's entries as "text" or "text ✓", submenus by title.
    static QStringList entries(QMenu *menu)
    {
        QStringList out;
        for (QAction *action : menu->actions()) {
            // In Qt a menu section heading is a separator that carries a text, so only those
            // without text become "---".
            if (action->isSeparator() && action->text().isEmpty()) {
                out << QStringLiteral("---");
                continue;
            }
            out << action->text() + (action->isChecked() ? QStringLiteral(" ✓") : QString());
        }
        return out;
    }
    // Gives the first exact match or null. The check mark added by entries() is not part of the
    // action's text and must be left out here.
    static QAction *entry(QMenu *menu, const QString &text)
    {
        for (QAction *action : menu->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }
    // Searched again on each call, so the result is right even if a rebuild replaced the submenu.
    QMenu *submenu(const char *name) const { return card->modelMenu()->findChild<QMenu *>(QString::fromLatin1(name)); }
    QToolButton *button(const char *name) const { return card->findChild<QToolButton *>(QString::fromLatin1(name)); }

    CodexSessionPanelState panel;
    ConnectionViewState connection;
    OneShot<> refreshDone;
    bool cliFails = false;
    // Three states: no choice yet, made while the popup was open, or made after it closed.
    std::optional<bool> presentedAtChoice;
    QStringList calls;
    // Declared last and so destroyed before the panel and the connection it works on.
    std::unique_ptr<SessionCard> card;
};

TEST_F(SessionCardTest, ModelMenuShowsThePanelAndSendsEachChoice)
{
    SessionCard &c = makeCard();
    // On screen with no model options: the list is fetched once.
    EXPECT_EQ(calls, QStringList{"refreshModels"});
    calls.clear();
    // The icon's name is kept as a property of the button, which lets the test check it without
    // comparing pixels.
    EXPECT_EQ(button("modelMenuButton")->property("symbol").toString(), QStringLiteral("cpu"));
    EXPECT_TRUE(button("modelMenuButton")->text().contains(QStringLiteral("5.5 High")));
    EXPECT_EQ(button("modelMenuButton")->toolTip(), QStringLiteral("Codex model: gpt-5.5, High, Default Speed"));

    // The test asks for the rebuild itself, as nothing opens the menu here.
    c.rebuildModelMenu();
    EXPECT_EQ(entries(c.modelMenu()),
              (QStringList{"Reasoning", "Low", "Medium", "High ✓", "Extra High", "Model", "Speed"}));
    // With no options known, the list still holds the current model, so the menu never lacks a
    // checked entry at this point.
    EXPECT_EQ(entries(submenu("modelSubmenu")), (QStringList{"gpt-5.5 ✓", "---", "Refresh Models"}));
    EXPECT_EQ(entries(submenu("speedSubmenu")), (QStringList{"Default Speed ✓", "Fast"}));

    // The checked entry is sent again; the card does not compare.
    entry(c.modelMenu(), "High")->trigger();
    entry(submenu("modelSubmenu"), "gpt-5.5")->trigger();
    entry(submenu("modelSubmenu"), "Refresh Models")->trigger();
    entry(submenu("speedSubmenu"), "Fast")->trigger();
    // All four actions are coroutines, so the test waits for the count and then checks the order.
    ASSERT_TRUE(spinUntil([&] { return calls.size() == 4; }));
    EXPECT_EQ(calls,
              (QStringList{"reasoning high", R"(patch {"model":"gpt-5.5"})", "refreshModels",
                           R"(patch {"fast_mode":true})"}));

    // Options present (hidden ones too), none of them current; fast mode on.
    CodexModelOption mini{"gpt-5.1-codex-mini", "Mini", std::nullopt, {}, false, true};
    CodexModelOption spark{"gpt-5.3-codex-spark", "Spark", std::nullopt, {}, true, false};
    panel.setModelOptions({mini, spark});
    panel.setFastMode(true);
    panel.setReasoning(CodexReasoningEffort::xhigh);
    c.rebuildModelMenu();
    // Once options exist they are the whole list: the current gpt-5.5 is not among them, so it is
    // not added and nothing is checked.
    EXPECT_EQ(entries(submenu("modelSubmenu")), (QStringList{"Mini", "Spark", "---", "Refresh Models"}));
    EXPECT_EQ(entries(submenu("speedSubmenu")), (QStringList{"Default Speed", "Fast ✓"}));
    // Fast mode changes the symbol from "cpu" to "bolt.fill".
    EXPECT_EQ(button("modelMenuButton")->property("symbol").toString(), QStringLiteral("bolt.fill"));
    EXPECT_EQ(button("modelMenuButton")->toolTip(), QStringLiteral("Codex model: gpt-5.5, Extra High, Fast"));
    panel.setModelId("gpt-5.3-codex-spark");
    c.rebuildModelMenu();
    EXPECT_EQ(entries(submenu("modelSubmenu")), (QStringList{"Mini", "Spark ✓", "---", "Refresh Models"}));
    // The button shows a short form of the id: "gpt-5.3-codex-spark" becomes "5.3 Spark", followed
    // by the reasoning level.
    EXPECT_TRUE(button("modelMenuButton")->text().contains(QStringLiteral("5.3 Spark Extra High")));

    // With options present, showing the card again fetches nothing; expanding after a collapse
    // with none fetches again.
    calls.clear();
    c.hide();
    c.show();
    EXPECT_TRUE(calls.isEmpty());
    // Emptying the options on a visible card must not fetch by itself, and neither must
    // collapsing: the single entry expected below belongs to the expansion.
    panel.setModelOptions({});
    c.setCollapsed(true);
    c.setCollapsed(false);
    EXPECT_EQ(calls, QStringList{"refreshModels"});
}

TEST_F(SessionCardTest, PermissionMenuAndOpenInTheCommandLine)
{
    SessionCard &c = makeCard();
    // Drops the model fetch that showing the card has logged.
    calls.clear();
    panel.setPermission(Permission::autoReview);
    c.rebuildPermissionMenu();
    EXPECT_EQ(entries(c.permissionMenu()), (QStringList{"Default", "Auto Review ✓", "Full Access"}));
    EXPECT_EQ(entry(c.permissionMenu(), "Full Access")->toolTip(), QStringLiteral("Full filesystem access"));
    EXPECT_EQ(button("permissionMenuButton")->property("symbol").toString(), QStringLiteral("checkmark.shield"));
    EXPECT_EQ(button("permissionMenuButton")->toolTip(),
              QStringLiteral("Codex permission: Auto Review - Auto-review approvals"));
    entry(c.permissionMenu(), "Full Access")->trigger();
    ASSERT_TRUE(spinUntil([&] { return calls.size() == 1; }));
    // The log holds the raw value sent to the host, not the menu's wording.
    EXPECT_EQ(calls, QStringList{"permission full_access"});

    // Only with both an id and a folder (empty texts count).
    QToolButton *open = button("openCLIButton");
    EXPECT_FALSE(open->isVisible());
    panel.setSessionId("s1");
    // The id alone is not enough; the button appears only once a folder is set as well.
    EXPECT_FALSE(open->isVisible());
    panel.setSessionPath("");
    EXPECT_TRUE(open->isVisible());
    panel.setSessionPath("/work/app");
    calls.clear();
    open->click();
    // The same click is made twice, first with a launcher that works and then with one that
    // throws. The exception must end in the card and come out as a message.
    cliFails = true;
    open->click();
    // Compared without waiting, because this action is a plain function and runs within the click.
    EXPECT_EQ(
        calls,
        (QStringList{"cli s1 /work/app", "cli s1 /work/app", "toolError Failed to open Codex in CLI: no terminal"}));
}

TEST_F(SessionCardTest, CollapsingKeepsTheHeaderAndTheHeight)
{
    SessionCard &c = makeCard();
    // Taken before collapsing, as the reference for the comparison below.
    const int height = c.sizeHint().height();
    QToolButton *collapse = button("collapseButton");
    EXPECT_EQ(collapse->toolTip(), QStringLiteral("Collapse"));
    collapse->click();
    EXPECT_TRUE(c.isCollapsed());
    EXPECT_EQ(collapse->toolTip(), QStringLiteral("Expand"));
    EXPECT_FALSE(c.findChild<QWidget *>(QStringLiteral("sessionDetails"))->isVisible());
    EXPECT_TRUE(c.findChild<QLabel *>(QStringLiteral("sessionStatus"))->isVisible());
    // The hint stays the same although the details are hidden, so the surrounding layout does not
    // move.
    EXPECT_EQ(c.sizeHint().height(), height);
    collapse->click();
    EXPECT_TRUE(c.findChild<QWidget *>(QStringLiteral("sessionDetails"))->isVisible());

    // Rows follow the panel while shown; empty rows keep their room.
    panel.setToolItems({"ran tests"});
    // The full text is compared because an elided label may show a shortened one, depending on its
    // width. The same pointer is read again after the connection changes, so the label has to be
    // updated and not replaced.
    auto *agent = c.findChild<ElidedLabel *>(QStringLiteral("agentText"));
    EXPECT_EQ(agent->fullText(), QStringLiteral("Connect Gemini to send tasks to the Codex Session"));
    connection.setState(ConnectionState::connected());
    EXPECT_EQ(agent->fullText(), QStringLiteral("Ready — tell me what to do"));
    const QList<ElidedLabel *> tools = c.findChildren<ElidedLabel *>(QStringLiteral("toolText"));
    ASSERT_EQ(tools.size(), 3);
    EXPECT_EQ(tools[0]->fullText(), QStringLiteral("ran tests"));
    EXPECT_TRUE(tools[0]->isVisible());
    // With one tool line the second label is hidden while its row widget, checked next, stays
    // visible. Hiding the row too would let the layout close the gap.
    EXPECT_FALSE(tools[1]->isVisible());
    EXPECT_TRUE(c.findChild<QWidget *>(QStringLiteral("toolRow1"))->isVisible());
}

// Follows one visit to the picker from start to end: opening starts a refresh, the folders arrive
// while it is pending, the refresh finishes, and a choice closes the popup before the action runs.
TEST_F(SessionCardTest, PickerRefreshesOnOpeningListsFoldersAndHandsTheChoiceOn)
{
    SessionCard &c = makeCard();
    calls.clear();
    SessionPickerMenu &picker = c.picker();
    picker.click();
    ASSERT_NE(picker.popup(), nullptr);
    EXPECT_TRUE(picker.isPresented());
    EXPECT_TRUE(picker.popup()->isVisible());
    // Checked without waiting, so the refresh has to start within the click.
    EXPECT_EQ(calls, QStringList{"refreshRecent"});
    // Refreshing: the indicator and, meanwhile, the empty list.
    EXPECT_TRUE(picker.isRefreshing());
    EXPECT_TRUE(picker.popup()->findChild<QProgressBar *>(QStringLiteral("pickerProgress"))->isVisible());
    EXPECT_EQ(picker.popup()->findChild<QLabel *>(QStringLiteral("emptyTitle"))->text(),
              QStringLiteral("No recent Codex sessions"));

    // The host fills the folders while the popup is open.
    const QDateTime updated = QDateTime::currentDateTime().addSecs(-3 * 3600 - 5);
    // Names the second session as the current one, so that the running session and the current one
    // are different rows.
    panel.setSessionId("s2");
    // The first session runs and has no time; the second has a time of three hours and five
    // seconds ago. The picker measures against the real clock, and the margin keeps the text at
    // three hours for most of another hour. The second folder has an empty git summary and no
    // sessions.
    panel.setFolders(
        {{"/work/app",
          "app",
          "main · clean",
          {{"s1", "First", "/work/app", true, std::nullopt}, {"s2", "Second", "/work/app", false, updated}}},
         {"/work/empty", "empty", std::string(), {}}});
    // The folders were set while the popup was open, so its rows must have been rebuilt without
    // reopening it.
    QFrame *popup = picker.popup();
    EXPECT_EQ(popup->findChildren<QWidget *>(QStringLiteral("folderSection")).size(), 2);
    const QList<QPushButton *> sessionRows = popup->findChildren<QPushButton *>(QStringLiteral("sessionRow"));
    ASSERT_EQ(sessionRows.size(), 2);
    // A running session is not marked as current; the two marks are independent.
    EXPECT_FALSE(sessionRows[0]->property("isCurrent").toBool());
    EXPECT_TRUE(sessionRows[1]->property("isCurrent").toBool());
    EXPECT_NE(sessionRows[0]->findChild<QLabel *>(QStringLiteral("sessionRunning")), nullptr);
    EXPECT_EQ(sessionRows[1]->findChild<QLabel *>(QStringLiteral("sessionRunning")), nullptr);
    EXPECT_EQ(sessionRows[0]->findChild<QLabel *>(QStringLiteral("sessionUpdated")), nullptr);
    EXPECT_EQ(sessionRows[1]->findChild<QLabel *>(QStringLiteral("sessionUpdated"))->text(), QStringLiteral("3小时前"));
    EXPECT_EQ(popup->findChildren<QLabel *>(QStringLiteral("folderGit")).size(), 1);  // an empty summary shows none
    // Only the folder without sessions shows this note.
    EXPECT_EQ(popup->findChildren<QLabel *>(QStringLiteral("noSessions")).size(), 1);

    // Resumes the suspended refresh; the wait lets the picker notice the end before the indicator
    // is checked.
    refreshDone.trySet();
    ASSERT_TRUE(spinUntil([&] { return !picker.isRefreshing(); }));
    EXPECT_FALSE(popup->findChild<QProgressBar *>(QStringLiteral("pickerProgress"))->isVisible());

    // Choosing closes the popup before the host hears of it.
    sessionRows[0]->click();
    // The popup is hidden but not deleted, so this pointer also serves for the second visit below.
    EXPECT_FALSE(popup->isVisible());
    // Two entries: the refresh from opening and then the selection.
    ASSERT_TRUE(spinUntil([&] { return calls.size() == 2; }));
    EXPECT_EQ(calls.last(), QStringLiteral("select s1"));
    // Equal only if the action ran and found the popup closed; a value that was never set would
    // not match.
    EXPECT_EQ(presentedAtChoice, false);

    // The first choice left false here, which would make the last check pass even if the second
    // action never recorded anything.
    presentedAtChoice.reset();
    picker.click();
    // Index 1 is the second folder, so a session can be created where none exists yet.
    popup->findChildren<QToolButton *>(QStringLiteral("createSessionButton")).at(1)->click();
    // Reopening may log another refresh, so the wait looks at the last entry and not at the count.
    ASSERT_TRUE(spinUntil([&] { return calls.last().startsWith(QStringLiteral("create")); }));
    EXPECT_EQ(calls.last(), QStringLiteral("create /work/empty"));
    EXPECT_EQ(presentedAtChoice, false);
}

}  // namespace
