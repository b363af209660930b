/*
 * Checks how a models cache file on disk becomes a list of model options in JSON. Each test writes
 * its text to a file in a temporary folder and passes the path to loadModelsCache, whose flag
 * decides whether hidden models are included. A file that cannot be used gives nullopt, while a
 * valid file without models gives an empty list, and callers can tell the two apart. Damaged
 * entries inside a usable file do not spoil the rest.
 */
#include "Backend/Tools/CodexModelsCache.h"

#include "support/AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

class CodexModelsCacheFile : public testing::Test {
protected:
    std::filesystem::path write(std::string_view text)
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read. Each write replaces the earlier content.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    // The folder must be declared before the path, whose initializer reads it.
    testing_support::TempDir dir;
    std::filesystem::path file = std::filesystem::path(dir.path()) / "models_cache.json";
};

TEST_F(CodexModelsCacheFile, UnusableFilesGiveNothing)
{
    EXPECT_EQ(loadModelsCache(file, true), std::nullopt);  // missing
    // Valid JSON is not enough: the root must be an object and its "models" an array.
    for (const char *text : {"not json", "[]", R"({"models":{}})", R"({"other":[]})", ""}) {
        write(text);
        EXPECT_EQ(loadModelsCache(file, true), std::nullopt) << text;
    }
    EXPECT_EQ(loadModelsCache(dir.path(), true), std::nullopt);  // a folder
}

TEST_F(CodexModelsCacheFile, EmptyModelsGiveAnEmptyList)
{
    write(R"({"models":[]})");
    EXPECT_EQ(loadModelsCache(file, false), std::vector<JSONValue>{});
}

TEST_F(CodexModelsCacheFile, BuildsModelOptionsAndFiltersHidden)
{
    write(R"({"models":[
        {"slug":"gpt-5.5","display_name":"GPT-5.5","description":"d","visibility":"list",
         "default_reasoning_level":"high","supported_reasoning_levels":[{"effort":"low","description":"fast"}],
         "service_tiers":[{"id":"priority"}],"default_service_tier":"flex"},
        {"slug":"secret","visibility":"hidden"},
        {"slug":"m","supported_reasoning_levels":[{"effort":"low"}],"service_tiers":"nope"},
        42]})");

    const auto visible = loadModelsCache(file, false);
    ASSERT_TRUE(visible);
    // Of the four entries only the hidden one is dropped. The bare number 42 stays, as an option
    // with null names.
    ASSERT_EQ(visible->size(), 3u);
    EXPECT_EQ((*visible)[0], JSONValue::decode(R"({"id":"gpt-5.5","model":"gpt-5.5","displayName":"GPT-5.5",
        "description":"d","defaultReasoningEffort":"high",
        "supportedReasoningEfforts":[{"reasoningEffort":"low","description":"fast"}],
        "serviceTiers":[{"id":"priority"}],"defaultServiceTier":"flex","hidden":false,"source":"models_cache.json"})"));
    // A missing display name falls back to the slug, and service tiers that are not an array
    // become an empty list. A missing model description becomes an empty string, but a missing
    // effort description becomes null.
    EXPECT_EQ((*visible)[1], JSONValue::decode(R"({"id":"m","model":"m","displayName":"m","description":"",
        "defaultReasoningEffort":null,"supportedReasoningEfforts":[{"reasoningEffort":"low","description":null}],
        "serviceTiers":[],"defaultServiceTier":null,"hidden":false,"source":"models_cache.json"})"));
    EXPECT_EQ((*visible)[2], JSONValue::decode(R"({"id":null,"model":null,"displayName":null,"description":"",
        "defaultReasoningEffort":null,"supportedReasoningEfforts":[],"serviceTiers":[],"defaultServiceTier":null,
        "hidden":false,"source":"models_cache.json"})"));

    const auto all = loadModelsCache(file, true);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 4u);
    // With hidden models included the file's order is kept, so "secret" sits at index 1 and
    // carries its hidden flag.
    EXPECT_EQ(*(*all)[1]["id"], JSONValue("secret"));
    EXPECT_EQ(*(*all)[1]["hidden"], JSONValue(true));
}

TEST_F(CodexModelsCacheFile, DefaultLocationIsUnderHome)
{
    // Only the last two path parts are checked, because the home folder differs between machines.
    EXPECT_EQ(codexModelsCachePath().filename(), "models_cache.json");
    EXPECT_EQ(codexModelsCachePath().parent_path().filename(), ".codex");
}

}  // namespace
