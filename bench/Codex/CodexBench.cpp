// Cost of the Codex client's two hot paths: the standard-output reader (each
// line parsed and dispatched: replies to their waiting requests, notifications
// to the history and the session's subscribers) and listRecentFolders over a
// large session store.
//
// The lines come from app-server-session.jsonl, recorded from the real codex
// 0.177.3 app-server (handshake, thread/start, a text turn, a turn that runs a
// command, thread/list; folders renamed). In-process runs hand each line to the
// client's dispatcher exactly as its reader thread does; the "through a child"
// run streams them from fake-codex over a real pipe into the reader thread.
#include "Codex/CodexAppServerClient.h"
#include "Codex/CodexTestSupport.h"
#include "support/AsyncTestSupport.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

using Peer = CodexAppServerClientTestPeer;
using Clock = std::chrono::steady_clock;

namespace {

class DiscardingSink : public LiveTraceSink {
public:
    void write(const LiveTraceEntry &) override { }
};

// Records are built and summarised as in the application; only the file write is left out.
LiveTraceRecorderPtr discardingTrace()
{
    return LiveTraceRecorder::make(std::make_shared<DiscardingSink>(), "codex-app-server", "bench");
}

void replaceAll(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

const std::string *stringAt(const JSONValue &value, std::initializer_list<std::string_view> keys)
{
    const JSONValue *current = &value;
    for (std::string_view key : keys) {
        current = (*current)[key];
        if (!current)
            return nullptr;
    }
    return current->stringValue();
}

// The recorded session, replayable any number of times: each replay gets turn and item ids of
// its own (so the session's history grows as in a long session), and its replies carry the ids
// of the requests made for it.
class RecordedSession {
public:
    struct Reply {
        size_t line;
        int64_t recordedId;
        std::string method;
    };

    RecordedSession()
    {
        std::ifstream in(CODEX_BENCH_SESSION);
        std::vector<std::pair<int64_t, std::string>> requests = {
            {1, "initialize"}, {2, "thread/start"}, {3, "turn/start"}, {4, "turn/start"}, {5, "thread/list"}};
        std::set<std::string> ids;
        for (std::string line; std::getline(in, line);) {
            if (line.empty())
                continue;
            const JSONValue value = JSONValue::decode(line);
            if (!value["method"]) {
                const int64_t id = *value["id"]->intCase();
                for (const auto &[requestId, method] : requests)
                    if (requestId == id)
                        m_replies.push_back({m_lines.size(), id, method});
            }
            for (const auto *id :
                 {stringAt(value, {"params", "turnId"}), stringAt(value, {"params", "turn", "id"}),
                  stringAt(value, {"params", "item", "id"}), stringAt(value, {"result", "turn", "id"})})
                if (id)
                    ids.insert(*id);
            if (const auto *thread = stringAt(value, {"result", "thread", "id"}))
                m_threadId = *thread;
            m_lines.push_back(std::move(line));
        }
        m_renewedIds.assign(ids.begin(), ids.end());
        if (m_lines.empty() || m_replies.size() != requests.size() || m_threadId.empty()) {
            std::fprintf(stderr, "CodexBench: %s is not the recorded session\n", CODEX_BENCH_SESSION);
            std::exit(2);
        }
    }

    const std::vector<std::string> &lines() const { return m_lines; }
    const std::vector<Reply> &replies() const { return m_replies; }
    const std::string &threadId() const { return m_threadId; }

    // The recorded line with this replay's turn and item ids.
    std::string renewed(size_t index, uint64_t replay) const
    {
        std::string line = m_lines[index];
        const std::string suffix = "-" + std::to_string(replay);
        for (const auto &id : m_renewedIds)
            replaceAll(line, '"' + id + '"', '"' + id + suffix + '"');
        return line;
    }

    // A reply line answering `id` instead of its recorded id.
    static std::string withReplyId(const std::string &line, int64_t recordedId, int64_t id)
    {
        const std::string prefix = "{\"id\":" + std::to_string(recordedId) + ",";
        return "{\"id\":" + std::to_string(id) + "," + line.substr(prefix.size());
    }

    // Notifications only, for a stand-in that cannot know the client's request ids.
    std::string notificationBlock(uint64_t replay) const
    {
        std::string block;
        for (size_t i = 0; i < m_lines.size(); ++i) {
            if (isReply(i))
                continue;
            block += renewed(i, replay);
            block += '\n';
        }
        return block;
    }

    bool isReply(size_t index) const
    {
        for (const auto &reply : m_replies)
            if (reply.line == index)
                return true;
        return false;
    }

private:
    std::vector<std::string> m_lines;
    std::vector<Reply> m_replies;
    std::vector<std::string> m_renewedIds;
    std::string m_threadId;
};

const RecordedSession &recorded()
{
    static const RecordedSession session;
    return session;
}

QCoro::Task<> awaitReply(QCoro::Task<JSONValue> task, std::shared_ptr<int> open)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
    --*open;
}

void spinUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// An idle client (no child) fed through its dispatcher, with a subscriber on the session.
struct FedClient {
    std::shared_ptr<CodexAppServerClient> client;
    AsyncStream<CodexSessionEvent> events;
    uint64_t replays = 0;
    int64_t nextRequestId = 1;

    explicit FedClient(bool trace)
        : client(Peer::makeIdle(trace ? discardingTrace() : nullptr)), events(client->events(recorded().threadId()))
    {
    }

    // Requests waiting for the replies of one replay; their ids, by recorded id.
    std::map<int64_t, int64_t> openRequests(const std::shared_ptr<int> &open)
    {
        std::map<int64_t, int64_t> ids;
        for (const auto &reply : recorded().replies()) {
            ++*open;
            awaitReply(client->request(reply.method, JSONValue(JSONValue::Object{})), open);
            ids[reply.recordedId] = nextRequestId++;
        }
        Peer::takeWritten(*client);
        return ids;
    }

    // The next replay's lines, ready to feed.
    std::vector<std::string> nextReplay(const std::shared_ptr<int> &open, bool renewIds)
    {
        const auto ids = openRequests(open);
        const uint64_t replay = renewIds ? replays : 0;
        ++replays;
        std::vector<std::string> lines;
        const auto &session = recorded();
        for (size_t i = 0; i < session.lines().size(); ++i)
            lines.push_back(session.renewed(i, replay));
        for (const auto &reply : session.replies())
            lines[reply.line] =
                RecordedSession::withReplyId(lines[reply.line], reply.recordedId, ids.at(reply.recordedId));
        return lines;
    }

    // Lets the requests resume and empties the subscriber's buffer.
    void settle(const std::shared_ptr<int> &open)
    {
        spinUntil([&] { return *open == 0; });
        for (;;) {
            auto next = events.next();
            if (!next.await_ready())
                return;
            benchmark::DoNotOptimize(next.await_resume());
        }
    }

    // Replays until the session's history is at its cap, as in a long session.
    void fillHistory()
    {
        constexpr size_t kHistoryCap = 1000;
        auto open = std::make_shared<int>(0);
        while (Peer::history(*client, recorded().threadId()).size() < kHistoryCap) {
            for (const auto &line : nextReplay(open, true))
                Peer::feedLine(*client, line);
            settle(open);
        }
    }
};

void setLineCounters(benchmark::State &state, int64_t lines, int64_t bytes)
{
    state.SetItemsProcessed(lines);
    state.SetBytesProcessed(bytes);
    state.counters["per_line"] =
        benchmark::Counter(double(lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The recorded session replayed through the dispatcher. Args: trace on, history at its cap.
void BM_ReaderRecordedSession(benchmark::State &state)
{
    const bool trace = state.range(0) != 0;
    const bool longSession = state.range(1) != 0;
    FedClient fed(trace);
    if (longSession)
        fed.fillHistory();
    auto open = std::make_shared<int>(0);
    int64_t lines = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        const auto replay = fed.nextReplay(open, longSession);
        const auto start = Clock::now();
        for (const auto &line : replay)
            Peer::feedLine(*fed.client, line);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        fed.settle(open);
        lines += int64_t(replay.size());
        for (const auto &line : replay)
            bytes += int64_t(line.size()) + 1;
    }
    setLineCounters(state, lines, bytes);
}
BENCHMARK(BM_ReaderRecordedSession)
    ->ArgNames({"trace", "long_session"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->UseManualTime();

// One kind of line at a time, in a long session with the trace on (the reply answers a
// waiting thread/list request and carries 30 threads, as the session picker asks).
enum LineKind { agentMessageDelta, commandCompleted, turnCompleted, threadListReply };

size_t recordedLine(const std::function<bool(const JSONValue &)> &match)
{
    const auto &lines = recorded().lines();
    for (size_t i = 0; i < lines.size(); ++i)
        if (match(JSONValue::decode(lines[i])))
            return i;
    std::fprintf(stderr, "CodexBench: the recorded session lacks a line the benchmark needs\n");
    std::exit(2);
}

// A thread/list reply of `count` threads shaped like the recorded one.
std::string threadListResult(int count)
{
    const size_t index = recordedLine([](const JSONValue &v) { return v["result"] && (*v["result"])["data"]; });
    const JSONValue recordedReply = JSONValue::decode(recorded().lines()[index]);
    const JSONValue &thread = (*(*recordedReply["result"])["data"]->arrayValue())[0];
    JSONValue::Array data;
    for (int i = 0; i < count; ++i) {
        JSONValue::Object t = *thread.objectValue();
        const std::string id = "01a281fb-e201-76e0-baa0-" + std::to_string(100000000000 + i);
        t["id"] = id;
        t["sessionId"] = id;
        t["preview"] = "Session " + std::to_string(i) + ": how does this project build?";
        t["updatedAt"] = int64_t(1797477100 - i);
        data.emplace_back(std::move(t));
    }
    return JSONValue::object({{"data", JSONValue(std::move(data))}, {"nextCursor", nullptr}})
        .encode({.sortedKeys = false, .escapeSlashes = false});
}

void BM_ReaderLine(benchmark::State &state, LineKind kind)
{
    FedClient fed(true);
    fed.fillHistory();
    auto isMethod = [](const char *method, const char *itemType = nullptr) {
        return [=](const JSONValue &v) {
            const auto *m = stringAt(v, {"method"});
            if (!m || *m != method)
                return false;
            return !itemType ||
                (stringAt(v, {"params", "item", "type"}) && *stringAt(v, {"params", "item", "type"}) == itemType);
        };
    };
    size_t index = 0;
    std::string listResult;
    switch (kind) {
    case agentMessageDelta:
        index = recordedLine(isMethod("item/agentMessage/delta"));
        break;
    case commandCompleted:
        index = recordedLine(isMethod("item/completed", "commandExecution"));
        break;
    case turnCompleted:
        index = recordedLine(isMethod("turn/completed"));
        break;
    case threadListReply:
        listResult = threadListResult(30);
        break;
    }
    constexpr int kBatch = 100;
    auto open = std::make_shared<int>(0);
    int64_t lines = 0;
    int64_t bytes = 0;
    uint64_t replay = 1'000'000;
    for (auto _ : state) {
        std::vector<std::string> batch;
        for (int i = 0; i < kBatch; ++i) {
            if (kind == threadListReply) {
                ++*open;
                awaitReply(fed.client->request("thread/list", JSONValue(JSONValue::Object{})), open);
                batch.push_back("{\"id\":" + std::to_string(fed.nextRequestId++) + ",\"result\":" + listResult + "}");
            } else {
                batch.push_back(recorded().renewed(index, replay++));
            }
        }
        Peer::takeWritten(*fed.client);
        const auto start = Clock::now();
        for (const auto &line : batch)
            Peer::feedLine(*fed.client, line);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        fed.settle(open);
        lines += kBatch;
        bytes += kBatch * (int64_t(batch.front().size()) + 1);
    }
    setLineCounters(state, lines, bytes);
}
BENCHMARK_CAPTURE(BM_ReaderLine, agentMessage_delta, agentMessageDelta)->UseManualTime();
BENCHMARK_CAPTURE(BM_ReaderLine, commandExecution_completed, commandCompleted)->UseManualTime();
BENCHMARK_CAPTURE(BM_ReaderLine, turn_completed, turnCompleted)->UseManualTime();
BENCHMARK_CAPTURE(BM_ReaderLine, thread_list_reply_30, threadListReply)->UseManualTime();

// The whole road from a child process: fake-codex writes blocks of recorded notifications to
// its standard output, the client's reader thread frames and dispatches them, and the reply
// that follows each block (answering the request that asked for it) shows the block is through.
constexpr int kFloods = 12;  // one untimed to fill the history, then the timed ones
constexpr int kReplaysPerFlood = 150;  // 33 notifications each

void BM_ReaderThroughChild(benchmark::State &state)
{
    const auto &session = recorded();
    JSONValue::Array steps = codex_tests::FakeCodex::handshake();
    std::vector<int64_t> floodLines;
    std::vector<int64_t> floodBytes;
    uint64_t replay = 0;
    for (int flood = 0; flood < kFloods; ++flood) {
        std::string block;
        for (int i = 0; i < kReplaysPerFlood; ++i)
            block += session.notificationBlock(replay++);
        floodLines.push_back(int64_t(std::count(block.begin(), block.end(), '\n')));
        floodBytes.push_back(int64_t(block.size()));
        steps.push_back(JSONValue::object({{"expect", "bench/flood"}, {"as", "flood"}}));
        steps.push_back(JSONValue::object({{"write", std::move(block)}}));
        steps.push_back(JSONValue::object({{"reply", "flood"}, {"result", JSONValue(JSONValue::Object{})}}));
    }
    codex_tests::FakeCodex fake(std::move(steps));
    auto client = fake.startSync(discardingTrace());
    auto events = client->events(session.threadId());
    auto flood = [&] {
        testing_support::runSync(client->request("bench/flood", JSONValue(JSONValue::Object{})),
                                 std::chrono::seconds(60));
        for (;;) {
            auto next = events.next();
            if (!next.await_ready())
                return;
            benchmark::DoNotOptimize(next.await_resume());
        }
    };
    flood();
    int64_t lines = 0;
    int64_t bytes = 0;
    int done = 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        flood();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        lines += floodLines[size_t(done)] + 1;
        bytes += floodBytes[size_t(done)];
        ++done;
    }
    setLineCounters(state, lines, bytes);
}
BENCHMARK(BM_ReaderThroughChild)->Iterations(kFloods - 1)->UseManualTime();

// listRecentFolders over 2000 threads in 200 folders, served in two thread/list pages of 1000.
constexpr int kThreads = 2000;
constexpr int kFolders = 200;
constexpr int kPageSize = 1000;

struct ThreadStore {
    std::vector<std::string> pages;  // encoded results; page k answers the cursor "page-k"

    explicit ThreadStore(const std::string &folderRoot)
    {
        const size_t index = recordedLine([](const JSONValue &v) { return v["result"] && (*v["result"])["data"]; });
        const JSONValue recordedReply = JSONValue::decode(recorded().lines()[index]);
        const JSONValue &thread = (*(*recordedReply["result"])["data"]->arrayValue())[0];
        for (int first = 0; first < kThreads; first += kPageSize) {
            JSONValue::Array data;
            for (int i = first; i < std::min(kThreads, first + kPageSize); ++i) {
                char id[40];
                std::snprintf(id, sizeof id, "01a281fb-e201-76e0-baa0-%012d", i);
                const std::string cwd = folderRoot + "/project-" + std::to_string(i % kFolders);
                JSONValue::Object t = *thread.objectValue();
                t["id"] = id;
                t["sessionId"] = id;
                t["cwd"] = cwd;
                t["environments"] = JSONValue::array({JSONValue::object(
                    {{"environmentId", "local"}, {"cwd", cwd}, {"runtimeWorkspaceRoots", JSONValue::array({cwd})}})});
                t["path"] =
                    "/home/me/.codex/sessions/2026/12/17/rollout-2026-12-17T03-11-38-" + std::string(id) + ".jsonl";
                t["preview"] = "Session " + std::to_string(i) + ": fix the failing build of project " +
                    std::to_string(i % kFolders);
                t["updatedAt"] = int64_t(1797477100 - i * 60);
                t["createdAt"] = int64_t(1797477100 - i * 60 - 3600);
                data.emplace_back(std::move(t));
            }
            const int next = first + kPageSize;
            JSONValue cursor = next < kThreads ? JSONValue("page-" + std::to_string(pages.size() + 1)) : JSONValue();
            pages.push_back(JSONValue::object({{"data", JSONValue(std::move(data))}, {"nextCursor", cursor}})
                                .encode({.sortedKeys = false, .escapeSlashes = false}));
        }
    }

    // Serves thread/list until the call ends.
    std::vector<CodexFolderSearchResult> listRecentFolders(CodexAppServerClient &client) const
    {
        auto out = std::make_shared<std::optional<std::vector<CodexFolderSearchResult>>>();
        auto err = std::make_shared<std::exception_ptr>();
        auto done = std::make_shared<bool>(false);
        testing_support::captureInto<std::vector<CodexFolderSearchResult>>(client.listRecentFolders(), out, err, done);
        while (!*done) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            for (const JSONValue &request : Peer::takeWritten(client)) {
                size_t page = 0;
                if (const auto *cursor = stringAt(request, {"params", "cursor"}))
                    page = size_t(std::stoi(cursor->substr(5)));
                Peer::feedLine(client,
                               "{\"id\":" + std::to_string(*request["id"]->intCase()) +
                                   ",\"result\":" + pages.at(page) + "}");
            }
        }
        if (*err)
            std::rethrow_exception(*err);
        return std::move(**out);
    }
};

// Arg: whether the folders exist (then git runs in each and finds no repository); without them
// the git line is skipped before any git runs.
void BM_ListRecentFolders(benchmark::State &state)
{
    const bool foldersExist = state.range(0) != 0;
    testing_support::TempDir root;
    const std::string folderRoot = root.path() + "/code";
    if (foldersExist)
        for (int f = 0; f < kFolders; ++f)
            std::filesystem::create_directories(folderRoot + "/project-" + std::to_string(f));
    const ThreadStore store(folderRoot);
    auto client = Peer::makeIdle(discardingTrace());
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto folders = store.listRecentFolders(*client);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (folders.size() != size_t(kFolders) || folders.front().sessions.size() != 5 || folders.front().gitLine) {
            state.SkipWithError("unexpected listing");
            return;
        }
    }
    state.counters["threads"] = kThreads;
    state.counters["folders"] = kFolders;
}
BENCHMARK(BM_ListRecentFolders)->ArgName("folders_exist")->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRecentFolders)
    ->ArgName("folders_exist")
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
