// Model menu entries from Codex's model list: key precedence, tolerant types, effort and speed
// tiers, and the first entry of an id winning.
#include "Backend/Store/CodexModelOptions.h"
#include "JSON/JSONValue.h"

#include <gtest/gtest.h>

namespace {

using E = CodexReasoningEffort;
// The full set in ascending order. It is also the expected result whenever an entry names no
// effort that can be used.
const std::vector<E> kAllEfforts = {E::low, E::medium, E::high, E::xhigh};

JSONValue decoded(const char *json)
{
    return JSONValue::decode(std::string(json));
}

}  // namespace

TEST(CodexModelOptionsTests, IdAndDisplayNameByKeyPrecedence)
{
    // An id of nullopt means the entry must be rejected as a whole; its displayName is then not
    // compared.
    struct Case {
        const char *entry;
        std::optional<std::string> id;
        std::string displayName;
    };
    // A value of the wrong type is passed over, but an empty string counts as an answer. So
    // "model":5 falls through to the id "gpt-5.2-codex", while "model":"" ends the search and the
    // entry is dropped although it has an id. Display names follow the same rule: 3 gives way to
    // "Snake", "" stays empty, and only a name that is absent is replaced by the id, as for "o3".
    const std::vector<Case> cases = {
        {R"({"model":"gpt-5.5","id":"other","displayName":"GPT-5.5"})", "gpt-5.5", "GPT-5.5"},
        {R"({"slug":"o3"})", "o3", "o3"},
        {R"({"model":"","id":"gpt-5.5"})", std::nullopt, ""},
        {R"({"model":5,"id":"gpt-5.2-codex","display_name":"Codex 5.2"})", "gpt-5.2-codex", "Codex 5.2"},
        {R"({"id":"m","displayName":3,"display_name":"Snake"})", "m", "Snake"},
        {R"({"id":"m","displayName":""})", "m", ""},
        {R"({"name":"no id"})", std::nullopt, ""},
        {R"(["model","gpt-5.5"])", std::nullopt, ""},
        {R"("gpt-5.5")", std::nullopt, ""},
    };
    for (const Case &c : cases) {
        const std::optional<CodexModelOption> option = CodexModelOptions::parseModelOption(decoded(c.entry));
        // Must stop the test on a mismatch: the comparison below reads c.id, which holds a value
        // only if both sides agree.
        ASSERT_EQ(option.has_value(), c.id.has_value()) << c.entry;
        if (option) {
            EXPECT_EQ(option->id, *c.id) << c.entry;
            EXPECT_EQ(option->displayName, c.displayName) << c.entry;
        }
    }
}

TEST(CodexModelOptionsTests, ReasoningEffortsFromEitherListAndElementShape)
{
    struct Case {
        const char *entry;
        std::vector<E> expected;
    };
    // The first key is used only if it holds a list, so the plain string "high" gives way to the
    // second key. Within an element reasoningEffort beats effort, and repeats are kept. Unknown or
    // wrongly cased names and numbers are dropped: "max", "High" and 3 leave nothing, which yields
    // all four efforts just as an empty or absent list does.
    const std::vector<Case> cases = {
        {R"({"supportedReasoningEfforts":"high","supported_reasoning_levels":[{"effort":"low"},{"effort":"high"}]})",
         {E::low, E::high}},
        {R"({"supportedReasoningEfforts":[{"reasoningEffort":"xhigh","effort":"low"},"medium","medium"]})",
         {E::xhigh, E::medium, E::medium}},
        {R"({"supportedReasoningEfforts":["max",{"effort":"High"},3]})", kAllEfforts},
        {R"({"supportedReasoningEfforts":[]})", kAllEfforts},
        {R"({})", kAllEfforts},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CodexModelOptions::parseSupportedReasoning(decoded(c.entry)), c.expected) << c.entry;

    EXPECT_EQ(CodexModelOptions::parseModelOption(decoded(R"({"id":"m","defaultReasoningEffort":"medium"})"))
                  ->defaultReasoning,
              E::medium);
    // An unknown default becomes no default; it does not fall back to one of the known efforts,
    // unlike the list above.
    EXPECT_EQ(
        CodexModelOptions::parseModelOption(decoded(R"({"id":"m","default_reasoning_level":"max"})"))->defaultReasoning,
        std::nullopt);
}

TEST(CodexModelOptionsTests, FastModeAndHiddenFlags)
{
    struct Case {
        const char *entry;
        bool fast;
        bool hidden;
    };
    // Tiers count only inside a list, so the two plain strings in the fifth row give no fast mode.
    // For hiding, only the boolean true or the exact visibility "hidden" counts: the string "true"
    // and "Hidden" don't, and a false flag does not overrule the visibility.
    const std::vector<Case> cases = {
        {R"({"id":"m","serviceTiers":[{"id":"priority"}]})", true, false},
        {R"({"id":"m","serviceTiers":["priority"]})", true, false},
        {R"({"id":"m","service_tiers":["flex"],"additional_speed_tiers":["fast"]})", true, false},
        {R"({"id":"m","service_tiers":[{"id":"Priority"}],"additional_speed_tiers":[{"id":"fast"}]})", true, false},
        {R"({"id":"m","serviceTiers":"priority","additional_speed_tiers":"fast"})", false, false},
        {R"({"id":"m","hidden":"true"})", false, false},
        {R"({"id":"m","hidden":true})", false, true},
        {R"({"id":"m","hidden":false,"visibility":"hidden"})", false, true},
        {R"({"id":"m","visibility":"Hidden"})", false, false},
    };
    for (const Case &c : cases) {
        const std::optional<CodexModelOption> option = CodexModelOptions::parseModelOption(decoded(c.entry));
        ASSERT_TRUE(option) << c.entry;
        EXPECT_EQ(option->supportsFastMode, c.fast) << c.entry;
        EXPECT_EQ(option->hidden, c.hidden) << c.entry;
    }
}

TEST(CodexModelOptionsTests, ListKeepsOrderDropsUnusableAndRepeatedIds)
{
    const JSONValue list = decoded(R"([
        {"id":"gpt-5.5","displayName":"First"},
        {"model":""},
        42,
        {"slug":"o3"},
        {"id":"gpt-5.5","displayName":"Second","hidden":true}
    ])");
    // Five elements give two options: the empty model and the number are dropped, and the second
    // "gpt-5.5" is ignored.
    const std::vector<CodexModelOption> options = CodexModelOptions::modelOptions(*list.arrayValue());
    ASSERT_EQ(options.size(), 2u);
    // The name "First" and the unset hidden flag show that nothing of the later duplicate is
    // merged into the entry kept.
    EXPECT_EQ(options[0], (CodexModelOption{"gpt-5.5", "First", std::nullopt, kAllEfforts, false, false}));
    EXPECT_EQ(options[1].id, "o3");
    EXPECT_TRUE(CodexModelOptions::modelOptions({}).empty());
}
