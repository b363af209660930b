// What a connect asks of the live session: the ".env" override, the model name, the
// instructions, the configuration and the nine tools against a golden schema.
#include "Backend/Store/DeveloperEnvironment.h"
#include "Backend/Store/LiveSessionSetup.h"
#include "Backend/Store/LiveToolSchema.h"
#include "support/AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Checks plain values without opening a connection. The env tests write real files into a
// temporary folder through one shared helper and read them back, first a single file per
// parameterised case, then several files searched in order. The session tests pass lambdas in
// place of the environment lookup, so the machine's own variables and files do not decide the
// model name. The configuration test reuses the instructions and tool builders as expected values,
// and the text and schema of those builders are pinned separately by sizes and a golden file.
fs::path writeFile(const fs::path &folder, const std::string &bytes)
{
    // Creates missing parents and accepts a folder that already exists, so the temporary root and
    // new subfolders both work.
    fs::create_directories(folder);
    const fs::path file = folder / ".env";
    // Binary mode keeps "\r\n" and the invalid bytes exactly as the case gives them. The temporary
    // stream closes at the end of this statement, so the contents are on disk before the path is
    // returned.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
}

struct EnvCase {
    const char *name;
    std::string contents;
    // nullopt means that the file supplies no value; an empty value is reported the same way, not
    // as an empty string.
    std::optional<std::string> expected;
};

class DeveloperEnvFileTest : public ::testing::TestWithParam<EnvCase> { };

}  // namespace

TEST_P(DeveloperEnvFileTest, ReadsMODEL)
{
    testing_support::TempDir dir;
    const fs::path file = writeFile(dir.path(), GetParam().contents);
    EXPECT_EQ(DeveloperEnvironment::valueInFile(file, "MODEL"), GetParam().expected);
}

// The first line with the key decides, even when its value is empty. In the first case the comment
// is skipped, "export", the outer spaces and the single quotes are dropped, and MODEL=third is not
// used. Quotes go only as a matching pair: one lone quote stays, while two leave an empty value
// and so nullopt. The lambda turns each case name into a test name, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeveloperEnvFileTest,
    ::testing::Values(EnvCase{"commentedThenExportedQuotedThenIgnored",
                              "# MODEL=commented\nexport  MODEL = 'from-export' \nMODEL=third\n", "from-export"},
                      EnvCase{"firstEmptyValueDecidesTheFile", "MODEL=\nMODEL=later\n", std::nullopt},
                      EnvCase{"mixedQuotesStay", "MODEL=\"abc'\n", "\"abc'"},
                      EnvCase{"oneDoubleQuoteStays", "MODEL=\"\n", "\""},
                      EnvCase{"twoDoubleQuotesAreEmpty", "MODEL=\"\"\n", std::nullopt},
                      EnvCase{"hashAfterTheValueBelongsToIt", "MODEL=m1 # note\n", "m1 # note"},
                      EnvCase{"laterEqualsSignsBelongToTheValue", "MODEL=a=b\n", "a=b"},
                      EnvCase{"otherKeysAndCaseDoNotMatch", "model=lower\nMODELS=x\nNOEQUALS\n", std::nullopt},
                      EnvCase{"carriageReturnsAndLineSeparators", "A=1\r\nMODEL=crlf\r\n", "crlf"},
                      EnvCase{"unicodeLineSeparator", "A=1\u2028MODEL=ls", "ls"},
                      EnvCase{"notUtf8", std::string("MODEL=bad\xff\xfe\n"), std::nullopt},
                      EnvCase{"emptyFile", "", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DeveloperEnvironmentTests, TheFirstFileWithAValueWinsAndEachFolderIsReadOnce)
{
    testing_support::TempDir dir;
    const fs::path empty = writeFile(fs::path(dir.path()) / "a", "MODEL=\n");
    const fs::path missing = fs::path(dir.path()) / "none" / ".env";
    const fs::path second = writeFile(fs::path(dir.path()) / "b", "MODEL=from-b\n");
    // A missing file and an empty value both let the search go on to the next file, although
    // inside one file an empty value stops it.
    EXPECT_EQ(DeveloperEnvironment::value("MODEL", {missing, empty, second}), "from-b");
    EXPECT_EQ(DeveloperEnvironment::value("MODEL", {missing, empty}), std::nullopt);

    // Normalises to b/.env, the same path as second. The first occurrence keeps its place, and
    // missing stays in the list although no such file exists.
    const fs::path viaDots = fs::path(dir.path()) / "b" / ".." / "b" / ".env";
    const auto unique = DeveloperEnvironment::withoutDuplicates({second, missing, viaDots});
    ASSERT_EQ(unique.size(), 2u);
    EXPECT_EQ(unique[0], second.lexically_normal());
    EXPECT_EQ(unique[1], missing.lexically_normal());

    const auto candidates = DeveloperEnvironment::candidateFiles();
    ASSERT_FALSE(candidates.empty());
    // The working directory comes first, and with the first value winning it takes precedence over
    // the other candidates.
    EXPECT_EQ(candidates.front(), (fs::current_path() / ".env").lexically_normal());
}

TEST(LiveSessionSetupTests, ModelNameComesFromTheSettingsThenTheEnvFileThenTheDefault)
{
    const auto noEnv = [](std::string_view) { return std::optional<std::string>(); };
    const auto env = [](std::string_view key) {
        return key == "MODEL" ? std::optional<std::string>("dev-model") : std::nullopt;
    };
    // The setting is trimmed and wins although the lookup has a value too. A setting of spaces and
    // tabs counts as unset.
    EXPECT_EQ(LiveSessionSetup::liveModelName("  my-model \n", env), "my-model");
    EXPECT_EQ(LiveSessionSetup::liveModelName(" \t ", env), "dev-model");
    EXPECT_EQ(LiveSessionSetup::liveModelName("   ", noEnv), "gemini-3.1-flash-live-preview");
}

TEST(LiveSessionSetupTests, InstructionsNameTheLanguageTwiceBeforeTheCodexContext)
{
    const std::string persona(LiveSessionSetup::personaText());
    // Size and line count pin the long text without repeating it here, so an intended edit of the
    // persona must update both numbers.
    EXPECT_EQ(persona.size(), 1926u);
    EXPECT_EQ(std::count(persona.begin(), persona.end(), '\n'), 43);
    // The text stops after "IN " with its space because the language name is appended directly.
    EXPECT_TRUE(persona.ends_with("Language:\nRESPOND IN "));

    EXPECT_EQ(LiveSessionSetup::instructions("Japanese", "CONTEXT"),
              persona + "Japanese. YOU MUST RESPOND UNMISTAKABLY IN Japanese.\n\nCONTEXT");
    EXPECT_EQ(LiveSessionSetup::introPrompt(true).size(), 157u);
    EXPECT_EQ(LiveSessionSetup::introPrompt(false).size(), 166u);
}

TEST(LiveSessionSetupTests, ConfigurationCarriesAudioTheNineToolsAndTheVoiceName)
{
    AppConfiguration app;
    app.languageName = "German";
    app.voiceName = "Kore";
    const LiveSessionConfiguration config = LiveSessionSetup::buildSessionConfiguration("m", app, "ctx");
    EXPECT_EQ(config.model, "m");
    EXPECT_EQ(config.instructions, LiveSessionSetup::instructions("German", "ctx"));
    EXPECT_EQ(config.outputModalities, std::vector<LiveOutputModality>{LiveOutputModality::audio});
    ASSERT_TRUE(config.audio);
    // The typed voice stays puck whatever the app chose; the chosen name "Kore" travels in the
    // metadata checked below.
    EXPECT_EQ(config.audio->voice, LiveVoice::puck);
    EXPECT_EQ(config.audio->inputNoiseReduction, LiveNoiseReduction::nearField);
    EXPECT_EQ(config.audio->inputTranscriptionModel, std::nullopt);
    EXPECT_EQ(config.tools, LiveToolSchema::liveTools());
    EXPECT_EQ(config.toolChoice, LiveToolChoice::autoChoice());
    EXPECT_EQ(config.reasoningEffort, std::nullopt);
    EXPECT_EQ(config.maxOutputTokens, std::nullopt);
    EXPECT_EQ(config.metadata, (std::map<std::string, std::string>{{"gemini_voice_name", "Kore"}}));
}

TEST(LiveToolSchemaTests, TheNineToolsMatchTheGoldenSchema)
{
    std::ifstream in(std::string(TORVANE_TEST_SOURCE_DIR) + "/Backend/Store/fixtures/live_tools.json");
    ASSERT_TRUE(in) << "golden file missing";
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    JSONValue::Array tools;
    // Description and parameters are optionals dereferenced here, so each tool must carry both.
    for (const LiveFunctionTool &tool : LiveToolSchema::liveTools())
        tools.push_back(JSONValue::object(
            {{"name", tool.name}, {"description", *tool.description}, {"parameters", *tool.parameters}}));
    // Comparing decoded values rather than text leaves the golden file's whitespace free.
    EXPECT_EQ(JSONValue(tools), JSONValue::decode(golden));

    const auto &names = LiveToolSchema::liveToolNames();
    EXPECT_EQ(names.size(), 9u);
    EXPECT_FALSE(names.contains("codex_app"));
    EXPECT_TRUE(names.contains("codex_set_model"));
}
