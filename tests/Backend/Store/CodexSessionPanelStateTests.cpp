// The Codex session panel: status texts, model naming and summary, run options adopted from a
// session, the model menu list, and a reset that notifies only what really changes.
#include "Backend/Store/CodexSessionPanelState.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using Panel = CodexSessionPanelState;
using Lifecycle = Panel::Lifecycle;
using E = CodexReasoningEffort;

}  // namespace

TEST(CodexSessionPanelStateTests, StatusTextPerLifecycle)
{
    // The free text of other() is appended to "Codex " unchecked, so "compacting" gives "Codex
    // compacting" and an empty text still yields "Codex " with its trailing blank.
    const std::vector<std::pair<Lifecycle, std::string>> cases = {
        {Lifecycle::lazyTemporary(), "Codex Session \u00b7 standing by"},
        {Lifecycle::idle(), "Codex idle"},
        {Lifecycle::running(), "Codex working"},
        {Lifecycle::waitingOnApproval(), "Codex waiting for approval"},
        {Lifecycle::other("compacting"), "Codex compacting"},
        {Lifecycle::other(""), "Codex "},
    };
    for (const auto &[lifecycle, text] : cases)
        EXPECT_EQ(lifecycle.statusText(), text);
    // Equality covers the carried text and not just the kind, so a move from one other() state to
    // another counts as a different lifecycle.
    EXPECT_EQ(Lifecycle::other("a"), Lifecycle::other("a"));
    EXPECT_NE(Lifecycle::other("a"), Lifecycle::other("b"));
}

TEST(CodexSessionPanelStateTests, PrettyModelNames)
{
    // A lower-case "gpt-" prefix is dropped, the rest is split at hyphens, empty parts vanish, and
    // each part gets a capital first letter and lower-case remainder: "gpt--x--" becomes "X". The
    // prefix match is case-sensitive, so "GPT-5" keeps it and reads "Gpt 5". The spark model loses
    // its "codex" part while the mini model keeps it, which the general rule alone would not give.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"gpt-5.5", "5.5"},
        {"gpt-5.3-codex-spark", "5.3 Spark"},
        {"gpt-5.1-codex-mini", "5.1 Codex Mini"},
        {"gpt-5.2-codex", "5.2 Codex"},
        {"o3", "O3"},
        {"GPT-5", "Gpt 5"},
        {"", ""},
        {"gpt-", ""},
        {"gpt--x--", "X"},
        {"claude-SONNET-4", "Claude Sonnet 4"},
        {"gpt-\u0662-pro", "\u0662 Pro"},  // a non-ASCII digit stays as it is
    };
    for (const auto &[id, text] : cases)
        EXPECT_EQ(Panel::prettyModelName(id), text) << id;
}

TEST(CodexSessionPanelStateTests, ModelSummaryAndSelectedName)
{
    // The summary joins the pretty model name and the effort name, here from the defaults of a new
    // panel. With no model options loaded, the selected name falls back to the raw id, not to the
    // pretty form.
    Panel panel;
    EXPECT_EQ(panel.modelSummaryText(), "5.5 High");
    EXPECT_EQ(panel.selectedModelDisplayName(), "gpt-5.5");

    panel.setModelId("gpt-5.1-codex-mini");
    panel.setReasoning(E::xhigh);
    EXPECT_EQ(panel.modelSummaryText(), "5.1 Codex Mini Extra High");

    // Both options carry the same id, so this pins that a lookup by id takes the first match in
    // list order.
    panel.setModelOptions({{"gpt-5.1-codex-mini", "First", {}, {E::low}, false, false},
                           {"gpt-5.1-codex-mini", "Second", {}, {E::low}, false, false}});
    EXPECT_EQ(panel.selectedModelDisplayName(), "First");
}

TEST(CodexSessionPanelStateTests, ApplyRunOptions)
{
    // Fast mode is switched on before the options are applied, so a false in the last field means
    // that applyRunOptions cleared it, not that it was never set.
    struct Case {
        const char *what;
        CodexRunOptions options;
        std::string model;
        E reasoning;
        bool fast;
    };
    // An absent model or an unknown effort such as "max" leaves the panel's value alone, whereas
    // an empty model string counts as present and replaces it. Fast mode follows the tier each
    // time: only the exact text "priority" keeps it on, so an absent tier, "flex" and "Priority"
    // all turn it off.
    const std::vector<Case> cases = {
        {"model absent", {std::nullopt, "medium", "priority"}, "gpt-5.5", E::medium, true},
        {"unknown effort", {"gpt-5.2-codex", "max", std::nullopt}, "gpt-5.2-codex", E::high, false},
        {"other tier", {"o3", "low", "flex"}, "o3", E::low, false},
        {"empty model is taken", {"", "xhigh", "Priority"}, "", E::xhigh, false},
    };
    for (const Case &c : cases) {
        Panel panel;
        panel.setFastMode(true);
        panel.applyRunOptions(c.options);
        EXPECT_EQ(panel.modelId(), c.model) << c.what;
        EXPECT_EQ(panel.reasoning(), c.reasoning) << c.what;
        EXPECT_EQ(panel.fastMode(), c.fast) << c.what;
    }

    Panel panel;
    panel.setModelId("o3");
    // The spy is attached after setModelId, so its count covers applyRunOptions alone. Passing no
    // options at all must leave the chosen model in place, unlike options whose fields are merely
    // empty.
    QSignalSpy model(&panel, &Panel::modelIdChanged);
    panel.applyRunOptions(std::nullopt);
    EXPECT_EQ(panel.modelId(), "o3");
    EXPECT_EQ(model.count(), 0);
}

TEST(CodexSessionPanelStateTests, PermissionRawValuesMatchExactly)
{
    // Raw values are matched in exact snake case. Another case or the enumerator's own spelling
    // gives nullopt instead of falling back to the default permission, so the caller can tell an
    // unknown value from "default".
    EXPECT_EQ(Panel::permissionFromRawValue("auto_review"), Panel::PermissionProfile::autoReview);
    EXPECT_EQ(Panel::permissionFromRawValue("full_access"), Panel::PermissionProfile::fullAccess);
    EXPECT_EQ(Panel::permissionFromRawValue("default"), Panel::PermissionProfile::defaultPermission);
    EXPECT_EQ(Panel::permissionFromRawValue("Full_Access"), std::nullopt);
    EXPECT_EQ(Panel::permissionFromRawValue("autoReview"), std::nullopt);
}

TEST(CodexSessionPanelStateTests, ModelListAndFoldersNotifyOnlyOnRealChange)
{
    Panel panel;
    QSignalSpy options(&panel, &Panel::modelOptionsChanged);
    QSignalSpy folders(&panel, &Panel::foldersChanged);
    // One entry names its model by "id" and the other by "slug"; both forms must yield an option,
    // hence the size of 2 below.
    const std::vector<JSONValue> list = {JSONValue::object({{"id", "gpt-5.5"}}), JSONValue::object({{"slug", "o3"}})};
    panel.applyModelList(list);
    panel.applyModelList(list);
    EXPECT_EQ(options.count(), 1);
    ASSERT_EQ(panel.modelOptions().size(), 2u);
    // An entry whose model name is empty produces no option, so the list shrinks from two to none.
    // That is a real change and brings the second notification.
    panel.applyModelList({JSONValue::object({{"model", ""}})});
    EXPECT_TRUE(panel.modelOptions().empty());
    EXPECT_EQ(options.count(), 2);

    const QDateTime when = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    const Panel::RecentFolder folder{"/w/a", "a", "main", {{"s1", "Fix", "/w/a", false, when}}};
    panel.setFolders({folder});
    panel.setFolders({folder});
    EXPECT_EQ(folders.count(), 1);
    // Only the date of a nested session differs, which shows that the folder comparison reaches
    // down into the sessions and their optional fields.
    Panel::RecentFolder undated = folder;
    undated.sessions[0].updatedAt.reset();
    panel.setFolders({undated});
    EXPECT_EQ(folders.count(), 2);
}

TEST(CodexSessionPanelStateTests, ResetRestoresEveryFieldAndIsSilentWhenFresh)
{
    Panel fresh;
    int notifications = 0;
    // The signals share one member pointer type, which is what lets a single braced list hold
    // them. A signal of a new property has to be added here, or its stray notification would go
    // uncounted.
    for (auto signal :
         {&Panel::lifecycleChanged, &Panel::titleChanged, &Panel::subtitleChanged, &Panel::lastAgentTextChanged,
          &Panel::toolItemsChanged, &Panel::sessionIdChanged, &Panel::sessionPathChanged, &Panel::permissionChanged,
          &Panel::modelIdChanged, &Panel::reasoningChanged, &Panel::fastModeChanged, &Panel::modelOptionsChanged,
          &Panel::foldersChanged})
        QObject::connect(&fresh, signal, [&] { ++notifications; });
    fresh.reset();
    EXPECT_EQ(notifications, 0);

    // Every property from the signal list above gets a value other than its default, so a field
    // that reset() forgets shows up in the checks that follow. A new property needs a line in both
    // places.
    Panel panel;
    panel.setLifecycle(Lifecycle::running());
    panel.setTitle("Fix the build");
    panel.setSubtitle("Running tests");
    panel.setLastAgentText("Done.");
    panel.setToolItems({"$ make"});
    panel.setSessionId("s1");
    panel.setSessionPath("/w/a");
    panel.setPermission(Panel::PermissionProfile::fullAccess);
    panel.setModelId("o3");
    panel.setReasoning(E::low);
    panel.setFastMode(true);
    panel.setModelOptions({{"o3", "o3", {}, {E::low}, false, false}});
    panel.setFolders({{"/w/a", "a", std::nullopt, {}}});
    panel.reset();

    EXPECT_EQ(panel.lifecycle(), Lifecycle::lazyTemporary());
    EXPECT_EQ(panel.title(), "Codex Session");
    EXPECT_EQ(panel.subtitle(), "Waiting for the first task");
    EXPECT_EQ(panel.lastAgentText(), std::nullopt);
    EXPECT_TRUE(panel.toolItems().empty());
    EXPECT_EQ(panel.sessionId(), std::nullopt);
    EXPECT_EQ(panel.sessionPath(), std::nullopt);
    EXPECT_EQ(panel.permission(), Panel::PermissionProfile::defaultPermission);
    EXPECT_EQ(panel.modelId(), "gpt-5.5");
    EXPECT_EQ(panel.reasoning(), E::high);
    EXPECT_FALSE(panel.fastMode());
    EXPECT_TRUE(panel.modelOptions().empty());
    EXPECT_TRUE(panel.folders().empty());
}
