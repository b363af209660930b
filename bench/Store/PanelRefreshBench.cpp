// The Codex panel against the real codex app-server holding 500 sessions in 50 folders (seeded
// once through the scripted model server). Each figure is the wall time of one operation and,
// as main_cpu_ms, the CPU time the main thread spent in it: what could stutter the window.
//  - PanelPollRefresh: the refresh the 2 s poll runs (tool service state, newest 80 history
//    lines of the active session);
//  - RecentSessionsRefresh: the session picker opening (newest sessions by folder, git lines);
//  - ListRecentFolders: every session by folder, as the model's session list and the connect
//    context read them (for comparison).
#include "Backend/Store/AppStore.h"
#include "Backend/Store/CodexPanelRefresh.h"
#include "Codex/LazyCodexControlClient.h"
#include "Platform/MicrophonePermission.h"
#include "support/AsyncTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/codex/CodexTestHarness.h"
#include "support/codex/ScriptedModelServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <QSettings>

#include <benchmark/benchmark.h>

#include <ctime>
#include <mutex>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using codex_test::CodexTestHarness;
using codex_test::ScriptedModelServer;

namespace {

// One shared fixture starts a scripted model server, a Codex harness and an AppStore, seeds the
// sessions and waits for the server to settle; it is built when the first benchmark asks for it.
// Each benchmark first checks that this worked, then passes its operation to a common timing
// function, which runs the coroutine in a local event loop and records wall time and this thread's
// CPU time. Everything runs on the main thread, whose event loop must turn for any operation to
// advance. A failed setup or operation ends that benchmark with an error instead of a figure.
constexpr int kSessions = 500;
// Ten sessions per folder: indexes 3, 53, 103 up to 453 land in folder 3.
constexpr int kFolders = 50;
// The most sessions being seeded at any moment; a new one starts when another has ended.
constexpr int kSeedingAtOnce = 10;

// Keeps only the newest warning, for the reason of a failed run.
class WarningSink : public LiveTraceSink {
public:
    void write(const LiveTraceEntry &entry) override
    {
        if (entry.level != LiveTraceLevel::warning)
            return;
        // Guards the text while it is rebuilt in several steps, so warning() cannot read it half
        // done.
        std::lock_guard lock(mutex);
        // Replaces the older warning; the metadata then follows as key=value pairs separated by
        // spaces.
        lastWarning = entry.message;
        for (const auto &[key, value] : entry.metadata)
            lastWarning += " " + key + "=" + value;
    }
    std::string warning() const
    {
        std::lock_guard lock(mutex);
        return lastWarning;
    }

private:
    mutable std::mutex mutex;
    std::string lastWarning;
};

double threadCpuMs()
{
    timespec now{};
    // This clock stands still while the thread sleeps, so waiting in the event loop adds nothing.
    // 2 s and 5,000,000 ns give 2005 ms.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// One session: started in its folder, then its first message (a thread is listed from then on).
QCoro::Task<> seedOne(std::shared_ptr<CodexControlClientProtocol> client, std::string folder, int index,
                      std::shared_ptr<int> done, std::shared_ptr<std::string> failure)
{
    // A failure is passed on as text, because the caller drops the task and would not see an
    // exception.
    try {
        CodexSessionSummary summary = co_await client->startSession(folder, std::nullopt, "default", std::nullopt);
        co_await client->sendMessage(summary.sessionId,
                                     "Task " + std::to_string(index) + ": fix the failing build of this project",
                                     std::nullopt);
        co_await client->closeSession(summary.sessionId);
    } catch (const std::exception &e) {
        *failure = e.what();
    }
    // Counted after a failure as well, so done means ended, not succeeded; failure tells the two
    // apart.
    ++*done;
}

// The codex app-server, its sessions and a store over it; built once for all benchmarks.
struct SeededCodex {
    testing_support::TempDir dir;
    ScriptedModelServer modelServer;
    std::unique_ptr<CodexTestHarness> harness;
    std::unique_ptr<ScopedEnvironment> environment;
    // Stays null when the constructor gives up early, so error must be checked before the store is
    // used.
    std::unique_ptr<AppStore> store;
    std::vector<std::string> folders;
    std::shared_ptr<WarningSink> sink = std::make_shared<WarningSink>();
    // Empty means the fixture is usable. It is set once and then holds for all benchmarks.
    std::string error;
    double seedSeconds = 0;
    double settleSeconds = 0;

    SeededCodex()
    {
        // Names a bus socket that does not exist, so code in this process that looks up the
        // session bus through this variable does not reach the user's real one.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/torvane-panel-bench-bus");
        if (CodexTestHarness::codexProgram().isEmpty()) {
            error = "the codex program is not in the build tree";
            return;
        }
        // Started before the harness is made, since the harness needs its address.
        modelServer.start();
        modelServer.setDefaultReply("Done: the build passes again.");
        harness = std::make_unique<CodexTestHarness>(modelServer.baseUrl());
        // Stops at the first folder that leaves the harness invalid; the reason is picked up just
        // below.
        for (int f = 0; f < kFolders && harness->isValid(); ++f)
            folders.push_back(harness->addWorkDir(QStringLiteral("project-%1").arg(f)).toStdString());
        if (!harness->isValid()) {
            error = harness->errorString().toStdString();
            return;
        }
        // In place before the client and store are created, so what they read from the
        // environment, or pass on to child processes, is the harness's.
        environment = std::make_unique<ScopedEnvironment>(harness->environment());

        AppStoreDependencies dependencies;
        dependencies.codexClient =
            std::make_shared<LazyCodexControlClient>(CodexTestHarness::codexProgram().toStdString());
        dependencies.defaultSessionPath = folders.front();
        dependencies.keychain = KeychainStore("torvane-panel-bench", 2s);
        dependencies.settings =
            std::make_shared<QSettings>(QString::fromStdString(dir.path() + "/settings.ini"), QSettings::IniFormat);
        // Both lists are empty, so the figures do not depend on the machine's sound devices.
        dependencies.audioDevices = {[] { return std::vector<AudioDevice>{}; },
                                     [] { return std::vector<AudioDevice>{}; }};
        dependencies.trace = LiveTraceRecorder::make(sink, "app", "bench");
        // The benchmark runs the refreshes itself.
        dependencies.codexPollPeriod = std::chrono::hours(1);
        store = std::make_unique<AppStore>(std::move(dependencies));
        seed();
    }

    ~SeededCodex()
    {
        // The store goes first, while the harness, environment and model server still exist; the
        // short spin then lets work it left in the event loop run out before those are destroyed.
        store.reset();
        testing_support::spinFor(200ms);
    }

    void seed()
    {
        const Clock::time_point start = Clock::now();
        // Seeding uses the store's own client, so the sessions are made on the same server the
        // benchmarks query.
        std::shared_ptr<CodexControlClientProtocol> client = store->codexService()->client();
        auto done = std::make_shared<int>(0);
        auto failure = std::make_shared<std::string>();
        int started = 0;
        // Ends when all sessions have ended or at the first failure; no new ones are started after
        // that.
        while (*done < kSessions && failure->empty()) {
            // Tops up to the limit: with 14 started and 4 ended nothing starts, and when a fifth
            // ends, session 14 does.
            while (started < kSessions && started - *done < kSeedingAtOnce) {
                // The task is dropped and keeps running; its progress is seen through the shared
                // counter and text, which stay alive as long as it does.
                seedOne(client, folders[size_t(started % kFolders)], started, done, failure);
                ++started;
            }
            // Bounded to about 20 ms, so the time limit below is reached regularly even under a
            // steady flow of events.
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
            if (Clock::now() - start > 15min) {
                *failure = "seeding took longer than 15 minutes";
                break;
            }
        }
        // Every turn has been answered.
        testing_support::spinUntil([&] { return modelServer.requests().size() >= size_t(kSessions); }, 120s);
        error = *failure;
        seedSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Codex is still busy with the seeded turns for a while; the figures are for a settled
        // server, one that lists the newest sessions within 2 s.
        const Clock::time_point settling = Clock::now();
        // Repeats the search until one takes under 2 s: times of 3.1, 2.4 and 1.7 s stop it after
        // the third. The five-minute limit is checked between searches, so a slow last search can
        // run past it. Reaching the limit is not an error; it shows in settle_s.
        for (;;) {
            const Clock::time_point search = Clock::now();
            testing_support::runSync(client->searchFolders(std::nullopt), 300s);
            if (Clock::now() - search < 2s || Clock::now() - settling > 5min)
                break;
        }
        settleSeconds = std::chrono::duration<double>(Clock::now() - settling).count();
    }
};

SeededCodex &seeded()
{
    // Built on first use and kept until the process exits, so whichever benchmark runs first waits
    // for the seeding, outside its timed loop.
    static SeededCodex instance;
    return instance;
}

QCoro::Task<> finish(QCoro::Task<> task, std::shared_ptr<std::exception_ptr> err, std::shared_ptr<bool> done,
                     QPointer<QEventLoop> loop)
{
    try {
        // An exception is stored rather than thrown on, so the loop below is ended after a failure
        // too.
        co_await std::move(task);
    } catch (...) {
        *err = std::current_exception();
    }
    *done = true;
    // Null when the operation ends after timed() has given up and its loop is gone. The result
    // pointers are shared for the same reason.
    if (loop)
        loop->quit();
}

// Runs the operation to its end on this (main) thread, which sleeps in the event loop while it
// waits (a spinning wait would count as the operation's CPU); false when it did not end in time.
template <typename Operation> bool timed(benchmark::State &state, Operation operation, double &cpuMs)
{
    const double cpuBefore = threadCpuMs();
    const Clock::time_point start = Clock::now();
    auto err = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    QEventLoop loop;
    // The loop is the timer's context object, so a timer that is still pending when timed()
    // returns does not fire on a destroyed loop.
    QTimer::singleShot(60s, &loop, &QEventLoop::quit);
    finish(operation(), err, done, QPointer<QEventLoop>(&loop));
    // The task starts running at the call, so it may already be done here. Its quit() then came
    // before exec() and had no effect, and entering the loop would wait out the full 60 s.
    if (!*done)
        loop.exec();
    if (!*done)
        return false;
    // Recorded before the exception check, so an operation that threw still sets a time, but the
    // caller gets false and skips the benchmark.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    cpuMs += threadCpuMs() - cpuBefore;
    return !*err;
}

bool ready(benchmark::State &state)
{
    // The first call builds the fixture. Callers must return on false, since the store may not
    // exist then.
    if (!seeded().error.empty()) {
        state.SkipWithError(seeded().error.c_str());
        return false;
    }
    state.counters["seed_s"] = seeded().seedSeconds;
    state.counters["settle_s"] = seeded().settleSeconds;
    return true;
}

void BM_PanelPollRefresh(benchmark::State &state)
{
    if (!ready(state))
        return;
    AppStore &store = *seeded().store;
    std::shared_ptr<CodexAppToolService> service = store.codexService();
    // Looks up a listed session and opens it before timing, because without an active session the
    // refresh would have no history to read.
    const std::vector<CodexFolderSearchResult> folders =
        testing_support::runSync(service->client()->searchFolders(std::nullopt), 60s);
    if (folders.empty() || folders.front().sessions.empty()) {
        state.SkipWithError("no sessions listed");
        return;
    }
    testing_support::runSync(service->openSession(folders.front().sessions.front().sessionId), 60s);
    if (!service->state().isActive()) {
        state.SkipWithError("no session opened");
        return;
    }
    // Summed over all iterations by timed() and divided at the end: 120 ms over 50 iterations is
    // reported as 2.4.
    double cpuMs = 0;
    for (auto _ : state) {
        if (!timed(
                state, [&] { return store.refreshCodexPanel(); }, cpuMs)) {
            state.SkipWithError("the refresh did not end");
            return;
        }
    }
    state.counters["main_cpu_ms"] = cpuMs / double(state.iterations());
}
// Manual time makes the library use the wall time set in timed(). The iteration count is fixed, so
// the run's length does not depend on how fast the operation is.
BENCHMARK(BM_PanelPollRefresh)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_RecentSessionsRefresh(benchmark::State &state)
{
    if (!ready(state))
        return;
    AppStore &store = *seeded().store;
    double cpuMs = 0;
    for (auto _ : state) {
        // Emptied before each refresh, so an empty list afterwards shows that this refresh brought
        // nothing; otherwise folders from the previous one would hide it.
        store.codexPanel().setFolders({});
        if (!timed(
                state, [&] { return store.refreshRecentSessions(); }, cpuMs) ||
            store.codexPanel().folders().empty()) {
            // The newest warning in the trace is added because the refresh itself returns no
            // reason.
            state.SkipWithError(("the recent sessions did not come: " + seeded().sink->warning()).c_str());
            return;
        }
    }
    state.counters["main_cpu_ms"] = cpuMs / double(state.iterations());
    state.counters["folders"] = double(store.codexPanel().folders().size());
}
BENCHMARK(BM_RecentSessionsRefresh)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Wraps the search as a task without a result, the form timed() takes, and keeps the folder count
// aside.
QCoro::Task<> searchRecent(std::shared_ptr<CodexControlClientProtocol> client, std::shared_ptr<size_t> folders)
{
    const std::vector<CodexFolderSearchResult> found = co_await client->searchFolders(std::nullopt);
    *folders = found.size();
}

// The picker's search itself, without the store's 5 s limit.
void BM_SearchFolders(benchmark::State &state)
{
    if (!ready(state))
        return;
    std::shared_ptr<CodexControlClientProtocol> client = seeded().store->codexService()->client();
    // Shared with the coroutine, which may still write the count after a timed-out benchmark has
    // returned.
    auto folders = std::make_shared<size_t>(0);
    double cpuMs = 0;
    for (auto _ : state) {
        if (!timed(
                state, [&] { return searchRecent(client, folders); }, cpuMs)) {
            state.SkipWithError("the search did not end");
            return;
        }
    }
    state.counters["main_cpu_ms"] = cpuMs / double(state.iterations());
    // The count from the last iteration, not a sum.
    state.counters["folders"] = double(*folders);
}
BENCHMARK(BM_SearchFolders)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

QCoro::Task<> listAll(std::shared_ptr<CodexControlClientProtocol> client, std::shared_ptr<size_t> sessions)
{
    const std::vector<CodexFolderSearchResult> folders = co_await client->listRecentFolders();
    *sessions = 0;
    // Counted from zero on each pass, so the figure stays that of one listing however many
    // iterations run.
    for (const CodexFolderSearchResult &folder : folders)
        *sessions += folder.sessions.size();
}

void BM_ListRecentFolders(benchmark::State &state)
{
    if (!ready(state))
        return;
    std::shared_ptr<CodexControlClientProtocol> client = seeded().store->codexService()->client();
    auto sessions = std::make_shared<size_t>(0);
    double cpuMs = 0;
    for (auto _ : state) {
        if (!timed(
                state, [&] { return listAll(client, sessions); }, cpuMs)) {
            state.SkipWithError("the listing did not end");
            return;
        }
    }
    state.counters["main_cpu_ms"] = cpuMs / double(state.iterations());
    // Shows how much the listing covered, to be read against the number of seeded sessions.
    state.counters["sessions"] = double(*sessions);
}
BENCHMARK(BM_ListRecentFolders)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
