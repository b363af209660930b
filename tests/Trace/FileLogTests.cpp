/*
 * Runs the file log from recorder to disk and reads the written text back. A LiveTraceRecorder
 * turns a call into an entry, FileLogTraceSink formats it, and FileLogger appends it to a file in
 * the Journal folder, so the logger must be started before the first record. Records from
 * different components share one file, where a bracketed tag line marks each change of component.
 * The remaining tests cover pruning of old files, parallel writers and the choice of log folder.
 */
#include "Platform/FileLogger.h"
#include "Trace/FileLogTraceSink.h"
#include "Trace/LiveTrace.h"
#include "support/AsyncTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QThread>

#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// A file that cannot be opened gives "", the same as an empty one.
std::string readFile(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A final newline adds no empty element: "a\nb\n" gives two lines, so sizes count written lines
// exactly.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        out.push_back(line);
    return out;
}

TEST(FileLogTraceSink, WritesRecordLinesWithHeadersOnTagChange)
{
    TempDir dir;
    FileLogger logger;
    // A true result from start means failure, hence ASSERT_FALSE.
    ASSERT_FALSE(logger.start(dir.path()));
    auto sink = std::make_shared<FileLogTraceSink>(logger);
    auto app = LiveTraceRecorder::make(sink, "app", "SID");
    auto live = app->child("gemini-session");
    app->record(LiveTraceLevel::info, "c", LiveTraceDirection::internalEvent, "one");
    app->record(LiveTraceLevel::info, "c", LiveTraceDirection::internalEvent, "two");
    // The payload lists path before event, so the sorted output below cannot come from insertion
    // order; "a/b" shows whether slashes get escaped.
    live->record(LiveTraceLevel::debug, "transport", LiveTraceDirection::outbound, "Sent realtime message",
                 "realtime_input", JSONValue::object({{"path", "a/b"}, {"event", "realtime_input"}}));
    app->record(LiveTraceLevel::error, "c", LiveTraceDirection::inbound, "three");

    const auto file = logger.currentFile();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parent_path(), fs::path(dir.path()) / "Journal");
    // gtest's matcher speaks POSIX extended expressions: no \d.
    EXPECT_THAT(
        file->filename().string(),
        testing::MatchesRegex(R"(TorvaneLog_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}_[0-9A-F]{8}\.log)"));
    const auto l = lines(readFile(*file));
    // Three tags and four records: [app], one, two, [gemini-session], the realtime message, [app],
    // three. The second record adds no tag because its component is unchanged.
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[0], "[app]");
    EXPECT_THAT(l[1],
                testing::MatchesRegex(
                    R"(\* \|info\| [0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\| \{.*"message":"one".*)"));
    EXPECT_EQ(l[3], "[gemini-session]");
    EXPECT_EQ(l[5], "[app]");
    EXPECT_TRUE(l[6].starts_with("* |error| "));

    // The record text: sorted keys, plain slashes, no whitespace, absent optionals left out.
    const std::string json = l[4].substr(l[4].find("| {") + 2);
    // The line prefix spells the debug level "verbose", while the JSON keeps "debug".
    EXPECT_TRUE(l[4].starts_with("* |verbose| "));
    EXPECT_THAT(
        json,
        testing::MatchesRegex(
            R"(\{"category":"transport","component":"gemini-session","direction":"outbound","eventType":"realtime_input","id":"[0-9A-F-]{36}","level":"debug","message":"Sent realtime message","metadata":\{"trace_session_id":"SID"\},"payload":\{"event":"realtime_input","path":"a/b"\},"timestamp":"[0-9T:.-]+Z"\})"));
    // Record "two" was made without an event type or payload, so neither key may appear.
    EXPECT_EQ(l[2].find("eventType"), std::string::npos);
    EXPECT_EQ(l[2].find("payload"), std::string::npos);
}

TEST(FileLogTraceSink, DropsRecordsThatCannotBeEncoded)
{
    TempDir dir;
    FileLogger logger;
    ASSERT_FALSE(logger.start(dir.path()));
    auto recorder = LiveTraceRecorder::make(std::make_shared<FileLogTraceSink>(logger), "app", "S");
    // JSON has no form for NaN.
    recorder->record(LiveTraceLevel::info, "c", LiveTraceDirection::inbound, "nan", std::nullopt,
                     JSONValue(std::nan("")));
    // The byte 0xFF cannot occur in valid UTF-8.
    recorder->record(LiveTraceLevel::info, "c", LiveTraceDirection::inbound, std::string("bad \xff utf8"));
    // Not even the [app] tag is written for a dropped record.
    EXPECT_EQ(readFile(*logger.currentFile()), "");
}

TEST(FileLogger, PrunesToTheNewest128BeforeCreatingTheNewFile)
{
    TempDir dir;
    const fs::path journal = fs::path(dir.path()) / "Journal";
    fs::create_directories(journal);
    // 200 old files; dates increase with i, and names that would sort differently by plain text.
    for (int i = 0; i < 200; ++i) {
        // i = 0 gives 2025-01-01, i = 28 gives 2025-02-01 and i = 199 gives 2025-08-04. The hex
        // suffix falls as i rises, against the date order.
        char name[96];
        std::snprintf(name, sizeof name, "TorvaneLog_2025-%02d-%02d_10-00-00_%08X.log", 1 + i / 28, 1 + i % 28,
                      0xFFFFFFFFu - unsigned(i));
        // Each file holds its own index, so the survivors can be told apart by content.
        std::ofstream(journal / name) << i;
    }
    FileLogger logger;
    ASSERT_FALSE(logger.start(dir.path()));
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(journal))
        left.push_back(readFile(e.path()));
    // 128 kept files plus the one start has just created.
    EXPECT_EQ(left.size(), 129u);
    // The oldest 72 (contents 0..71) are gone.
    for (const auto &content : left) {
        // The new log file is still empty, and std::stoi would throw on it.
        if (!content.empty()) {
            EXPECT_GE(std::stoi(content), 72);
        }
    }
}

TEST(FileLogger, ConcurrentWritersNeverInterleave)
{
    TempDir dir;
    FileLogger logger;
    ASSERT_FALSE(logger.start(dir.path()));
    auto sink = std::make_shared<FileLogTraceSink>(logger);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            // t is captured by value because the loop goes on changing it. Each thread has its own
            // component but shares the sink, so tags and records compete for the same file.
            auto rec = LiveTraceRecorder::make(sink, "comp-" + std::to_string(t), "S");
            for (int i = 0; i < 200; ++i)
                rec->record(LiveTraceLevel::info, "c", LiveTraceDirection::inbound, std::string(300, char('a' + t)));
        });
    // The file is read after the last writer has finished.
    for (auto &t : threads)
        t.join();
    const auto l = lines(readFile(*logger.currentFile()));
    std::string tag;
    size_t records = 0;
    for (const auto &line : l) {
        if (line.starts_with("[")) {
            tag = line;
            continue;
        }
        ++records;
        // The offset of 2 skips "| " and lands on the opening brace.
        const auto entry = LiveTraceEntry::fromJSON(JSONValue::decode(line.substr(line.find("| {") + 2)));
        EXPECT_EQ("[" + entry.component + "]", tag);  // each header belongs to the line after it
        // One thread writes one letter 300 times, so a foreign byte inside the message would show.
        EXPECT_EQ(entry.message, std::string(300, entry.message[0]));
    }
    // 6 threads with 200 records each.
    EXPECT_EQ(records, 1200u);
}

TEST(AppLogging, LogDirectoryIsUnderTheUserDataFolder)
{
    TempDir dir;
    // Must be set before the directory is asked for, since the expected path is built from it.
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir.path()));
    EXPECT_EQ(AppLogging::logDirectory(), fs::path(dir.path()) / "Torvane");
    const auto bootstrapped = AppLogging::bootstrap();
    EXPECT_TRUE(fs::is_directory(bootstrapped / "Journal"));
    // Later tests in this process must not inherit a path into the deleted temporary folder.
    qunsetenv("XDG_DATA_HOME");
}

}  // namespace
