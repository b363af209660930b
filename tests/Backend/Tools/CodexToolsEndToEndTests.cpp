// The tool service against the real `codex` app-server, offline: the model behind codex is a
// scripted server on 127.0.0.1, the session works in a scratch git repository.
#include "Backend/Tools/CodexAppToolService.h"
#include "Codex/LazyCodexControlClient.h"
#include "Backend/Tools/ToolTextSupport.h"
#include "support/AsyncTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/MemoryTraceSink.h"
#include "support/codex/CodexTestHarness.h"
#include "support/codex/ScriptedModelServer.h"

#include <QFile>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <iostream>

namespace {

using namespace std::chrono_literals;
using codex_test::CodexTestHarness;
using codex_test::ScriptedModelServer;
using codex_test::ScriptedTurn;
using testing_support::MemoryTraceSink;

class NullSink : public LiveTraceSink {
public:
    void write(const LiveTraceEntry &) override { }
};

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Tool calls against the real codex may take a while on a loaded machine.
template <typename T> class Running : public testing_support::Running<T> {
public:
    explicit Running(QCoro::Task<T> task)
        : testing_support::Running<T>(std::move(task), 30s, "end-to-end tool call") { }
};

QCoro::Task<std::optional<CodexSessionEvent>> nextEvent(AsyncStream<CodexSessionEvent> stream)
{
    co_return co_await stream.next();
}

ScriptedTurn escalatedCommand(const std::string &command, const std::string &callId)
{
    return ScriptedTurn::functionCall("exec_command",
                                      JSONValue::object({{"cmd", command},
                                                         {"sandbox_permissions", "require_escalated"},
                                                         {"justification", "Needs to write a file"}}),
                                      callId);
}

TEST(CodexToolsEndToEnd, NineToolsAgainstTheRealAppServer)
{
    if (CodexTestHarness::codexProgram().isEmpty())
        GTEST_SKIP() << "the codex program is not in the build tree";
    ScriptedModelServer server;
    ASSERT_TRUE(server.start()) << server.errorString().toStdString();
    CodexTestHarness harness(server.baseUrl());
    ASSERT_TRUE(harness.isValid()) << harness.errorString().toStdString();
    ScopedEnvironment environment(harness.environment());

    auto trace = LiveTraceRecorder::make(std::make_shared<NullSink>(), "codex-tool", "E2E");
    auto client = std::make_shared<LazyCodexControlClient>(CodexTestHarness::codexProgram().toStdString(),
                                                           trace->child("codex-app-server"));
    auto service = CodexAppToolService::create(client, harness.homePath().toStdString(), trace);
    auto run = [&](const std::string &tool, const std::string &arguments) {
        return testing_support::runSync(service->runTool(tool, arguments), 30s);
    };
    const std::string repository = harness.workDir().toStdString();

    // A new session in the repository; its first turn completes within the initial wait.
    server.enqueue(ScriptedTurn::text("Hello from Codex"));
    std::string text = run("codex_new_session", R"({"path":")" + repository + R"(","message":"Say hello"})");
    EXPECT_TRUE(contains(text, "[Created session: ")) << text;
    EXPECT_TRUE(contains(text, "[Message sent]")) << text;
    EXPECT_TRUE(contains(text, "Codex: Hello from Codex")) << text;
    ASSERT_TRUE(service->state().isActive());
    const std::string sessionId = service->state().active->id;
    EXPECT_EQ(service->state().active->path, repository);

    // The next message returns its first progress well inside the initial wait.
    server.enqueue(ScriptedTurn::text("Two files here"));
    const auto sent = std::chrono::steady_clock::now();
    text = run("codex_send_message", R"({"message":"List the files"})");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    EXPECT_TRUE(contains(text, "[Message sent]")) << text;
    EXPECT_TRUE(contains(text, "Codex: Two files here")) << text;

    text = run("codex_get_history", R"({"last":20})");
    EXPECT_TRUE(contains(text, "[current session: ")) << text;
    EXPECT_TRUE(contains(text, "User: Say hello")) << text;
    EXPECT_TRUE(contains(text, "User: List the files")) << text;
    EXPECT_TRUE(contains(text, "Codex: Two files here")) << text;

    // Permission and run options apply to the next new turn.
    // (Auto review would let Codex's reviewer answer the approval below in place of the user.)
    EXPECT_EQ(run("codex_set_permission", R"({"permission":"default"})"), "[permission: default]");
    EXPECT_EQ(run("codex_set_model", R"({"model":"gpt-5.5","reasoning":"low"})"),
              "[codex run options: gpt-5.5, low, fast_mode=false]");
    text = run("codex_set_model", R"({"list":true})");
    EXPECT_TRUE(contains(text, "[available models]")) << text;

    // A command that needs approval: the send stops waiting at the request, the answer lets it run.
    server.enqueue(ScriptedTurn::functionCall("exec_command",
                                              JSONValue::object({{"cmd", "echo approved > approved.txt"},
                                                                 {"sandbox_permissions", "require_escalated"},
                                                                 {"justification", "write a file"}})));
    server.enqueue(ScriptedTurn::text("File written"));
    text = run("codex_send_message", R"({"message":"Write the file"})");
    EXPECT_TRUE(contains(text, "waitingOnApproval")) << text;
    EXPECT_EQ(service->defaultPermission(), "default");
    EXPECT_EQ(service->pendingPermission(), std::nullopt);
    const JSONValue &body = server.requests().at(2);
    ASSERT_NE(body["reasoning"], nullptr);
    EXPECT_EQ(*(*body["reasoning"])["effort"], JSONValue("low"));

    text = run("codex_respond_approval", R"({"decision":"approve"})");
    EXPECT_TRUE(contains(text, "[approval approved: ")) << text;
    EXPECT_TRUE(contains(text, "[approval resolved; codex is running]")) << text;
    ASSERT_TRUE(testing_support::spinUntil([&] { return QFile::exists(harness.workDir() + "/approved.txt"); }, 15s));

    // Let that turn finish: the progress pump passes on its completion line.
    AsyncStream<CodexSessionEvent> progress = service->progressEvents();
    bool completed = false;
    ASSERT_TRUE(testing_support::spinUntil(
        [&] {
            while (progress.bufferedCount() > 0) {
                const auto event = testing_support::runSync(nextEvent(progress));
                completed = completed || (event && contains(event->line, "Codex completed"));
            }
            return completed;
        },
        15s));
    text = run("codex_get_history", R"({"last":4})");
    EXPECT_TRUE(contains(text, "Codex: File written")) << text;

    // A stalled turn, interrupted while the send still waits for its first progress.
    server.enqueue(ScriptedTurn::stalled());
    Running<std::string> longTask(service->runTool("codex_send_message", R"({"message":"Do a long task"})"));
    ASSERT_TRUE(testing_support::spinUntil([&] { return server.stalledCount() > 0; }, 15s));
    text = run("codex_interrupt", "{}");
    EXPECT_TRUE(contains(text, "[codex is interrupted]")) << text;
    const std::string longText = longTask.get();
    EXPECT_TRUE(contains(longText, "[Message sent]")) << longText;
    EXPECT_EQ(service->state().active->lifecycle, CodexAppToolService::SessionLifecycle::idle());
    EXPECT_EQ(service->state().active->id, sessionId);

    testing_support::runSync(service->resetActiveSession(std::nullopt, "test end"));
    // Stop the child before the harness removes its folders.
    testing_support::runSync(client->connectedClient())->shutdown();
    testing_support::spinFor(100ms);
}

// ---- Faults found by driving the tools against the real app-server ----

// A service over the real codex with a shorter initial wait, so that a stalled turn outlasts it
// quickly; a scripted turn that does not stall still ends inside it on a loaded machine.
class RealCodexTools : public testing::Test {
protected:
    void SetUp() override
    {
        if (CodexTestHarness::codexProgram().isEmpty())
            GTEST_SKIP() << "the codex program is not in the build tree";
        ASSERT_TRUE(server.start()) << server.errorString().toStdString();
        harness = std::make_unique<CodexTestHarness>(server.baseUrl());
        ASSERT_TRUE(harness->isValid()) << harness->errorString().toStdString();
        environment = std::make_unique<ScopedEnvironment>(harness->environment());
        auto trace = LiveTraceRecorder::make(sink, "codex-tool", "E2E");
        client = std::make_shared<LazyCodexControlClient>(CodexTestHarness::codexProgram().toStdString(),
                                                          trace->child("codex-app-server"));
        service = CodexAppToolService::create(client, harness->homePath().toStdString(), trace,
                                              CodexAppToolServiceTiming{std::chrono::duration<double>(4.0)});
        repository = harness->workDir().toStdString();
    }
    void TearDown() override
    {
        if (!service)
            return;
        server.releaseStalls();
        testing_support::runSync(service->resetActiveSession(std::nullopt, "test end"), 30s);
        service.reset();
        // Stop the child before the harness removes its folders.
        testing_support::runSync(client->connectedClient(), 30s)->shutdown();
        testing_support::spinFor(100ms);
    }

    std::string run(const std::string &tool, const std::string &arguments)
    {
        return testing_support::runSync(service->runTool(tool, arguments), 60s);
    }
    JSONValue raw(const std::string &arguments) { return JSONValue::decode(run("codex_app", arguments)); }
    // A session in the repository whose first turn has completed.
    void startSession()
    {
        server.enqueue(ScriptedTurn::text("Ready"));
        const std::string text = run("codex_new_session", R"({"path":")" + repository + R"(","message":"Get ready"})");
        ASSERT_TRUE(contains(text, "Codex completed")) << text;
        // The app-server's preview of a new thread is still empty: the session gets the fallback title.
        EXPECT_TRUE(contains(text, "[Created session: Untitled (")) << text;
    }
    // The params keys of the requests the client wrote with this method, oldest first.
    std::vector<JSONValue> sentKeys(const std::string &method) const
    {
        std::vector<JSONValue> out;
        for (const auto &entry : sink->withMessage("Codex app-server request"))
            if (entry.eventType == method && entry.payload)
                out.push_back(*(*(*entry.payload)["params"])["keys"]);
        return out;
    }
    // What the app-server last told the model of its sandbox (the newest model request holds the
    // conversation, so the last mention counts).
    std::string lastSandboxMode() const
    {
        const std::string body = server.requests().back().jsonData(true);
        std::string mode = "unknown";
        size_t latest = 0;
        for (const char *candidate : {"danger-full-access", "workspace-write", "read-only"}) {
            const size_t at = body.rfind(std::string("`sandbox_mode` is `") + candidate + "`");
            if (at != std::string::npos && (mode == "unknown" || at > latest)) {
                mode = candidate;
                latest = at;
            }
        }
        return mode;
    }
    // How many lines the service's progress stream carried that contain the text.
    int progressLinesContaining(const std::string &text)
    {
        AsyncStream<CodexSessionEvent> progress = service->progressEvents();
        testing_support::spinFor(300ms);
        int count = 0;
        while (progress.bufferedCount() > 0) {
            const auto event = testing_support::runSync(nextEvent(progress));
            if (event)
                for (const auto &line : ToolText::progressLines(event->line))
                    count += contains(line, text) ? 1 : 0;
        }
        return count;
    }
    bool lifecycleBecomes(CodexAppToolService::SessionLifecycle lifecycle)
    {
        return testing_support::spinUntil(
            [&] { return service->state().active && service->state().active->lifecycle == lifecycle; }, 30s);
    }

    ScriptedModelServer server;
    std::unique_ptr<CodexTestHarness> harness;
    std::unique_ptr<ScopedEnvironment> environment;
    std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
    std::shared_ptr<LazyCodexControlClient> client;
    std::shared_ptr<CodexAppToolService> service;
    std::string repository;
};

// Every turn carries the session's permission: a change reaches the open session (the app-server ignores a
// resume's settings for a loaded thread), and "default" takes full access back.
TEST_F(RealCodexTools, PermissionReachesEveryNewTurnAndDefaultTakesFullAccessBack)
{
    startSession();
    EXPECT_EQ(lastSandboxMode(), "workspace-write");

    // Full access: a command that asks to leave the sandbox runs without asking.
    EXPECT_EQ(run("codex_set_permission", R"({"permission":"full_access"})"), "[permission: full_access]");
    EXPECT_EQ(service->defaultPermission(), "default");  // not in force before a turn carried it
    server.enqueue(escalatedCommand("echo full > full.txt", "call_full"));
    server.enqueue(ScriptedTurn::text("Written with full access"));
    JSONValue result = raw(R"({"action":"send_message","message":"Write full.txt"})");
    EXPECT_EQ(*result["applied_permission"], JSONValue("full_access"));
    ASSERT_TRUE(testing_support::spinUntil([&] { return QFile::exists(harness->workDir() + "/full.txt"); }, 30s));
    EXPECT_EQ(lastSandboxMode(), "danger-full-access");
    ASSERT_TRUE(lifecycleBecomes(CodexAppToolService::SessionLifecycle::idle()));
    EXPECT_EQ(service->defaultPermission(), "full_access");
    EXPECT_EQ(service->state().active->permission, "full_access");
    EXPECT_EQ(sink->count("Codex app-server server request"), 0u);  // no approval asked

    // Back to default: the same kind of command waits for approval again, and is refused.
    EXPECT_EQ(run("codex_set_permission", R"({"permission":"default"})"), "[permission: default]");
    server.enqueue(escalatedCommand("echo default > default.txt", "call_default"));
    server.enqueue(ScriptedTurn::text("Not written"));
    const std::string text = run("codex_send_message", R"({"message":"Write default.txt"})");
    EXPECT_TRUE(contains(text, "waitingOnApproval")) << text;
    EXPECT_EQ(lastSandboxMode(), "workspace-write");
    EXPECT_TRUE(
        contains(run("codex_respond_approval", R"({"decision":"reject"})"), "[approval rejected: call_default]"));
    ASSERT_TRUE(lifecycleBecomes(CodexAppToolService::SessionLifecycle::idle()));
    EXPECT_FALSE(QFile::exists(harness->workDir() + "/default.txt"));
    EXPECT_EQ(service->defaultPermission(), "default");

    // On the wire every new turn named its approval policy, approval reviewer and sandbox policy.
    const auto turns = sentKeys("turn/start");
    ASSERT_EQ(turns.size(), 3u);
    for (const JSONValue &keys : turns)
        for (const char *key : {"approvalPolicy", "approvalsReviewer", "sandboxPolicy", "serviceTier"})
            EXPECT_TRUE(contains(keys.jsonData(), std::string("\"") + key + "\"")) << keys.jsonData();

    // The answer's line reached the progress stream once, not again with the turn's later lines.
    EXPECT_EQ(progressLinesContaining("Approval rejected: call_default"), 1);
}

// A turn that outlasts the send's wait is seen to end: the session is idle afterwards, and the next
// message starts a new turn with the pending permission instead of steering the finished one.
TEST_F(RealCodexTools, ATurnThatOutlastsTheSendIsSeenToEnd)
{
    startSession();
    server.enqueue(ScriptedTurn::stalled("Finished the long task"));
    std::string text = run("codex_send_message", R"({"message":"Do the long task"})");
    EXPECT_TRUE(contains(text, "[codex is running, wait for Codex progress updates]")) << text;
    EXPECT_EQ(service->state().active->lifecycle, CodexAppToolService::SessionLifecycle::running());

    server.releaseStalls();
    ASSERT_TRUE(lifecycleBecomes(CodexAppToolService::SessionLifecycle::idle()));
    EXPECT_EQ(service->state().active->activeTurnId, std::nullopt);
    text = run("codex_get_history", R"({"last":3})");
    EXPECT_TRUE(contains(text, "state=idle")) << text;

    run("codex_set_permission", R"({"permission":"full_access"})");
    server.enqueue(ScriptedTurn::text("Next one done"));
    const JSONValue result = raw(R"({"action":"send_message","message":"Next task"})");
    EXPECT_EQ(*(*result["message"])["mode"], JSONValue("turn_started"));
    EXPECT_EQ(*result["applied_permission"], JSONValue("full_access"));
    EXPECT_NE(result["applied_run_options"], nullptr);
    EXPECT_EQ(lastSandboxMode(), "danger-full-access");
    EXPECT_TRUE(sentKeys("turn/steer").empty());
}

// Fast mode is the "priority" tier; turning it off names the normal tier, since the app-server keeps a
// thread's last tier.
TEST_F(RealCodexTools, FastModeCanBeTurnedOff)
{
    run("codex_set_model", R"({"fast_mode":true})");
    startSession();
    EXPECT_EQ(server.requests().back()["service_tier"] ? *server.requests().back()["service_tier"] : JSONValue(),
              JSONValue("priority"));
    const auto tierOfNextTurn = [&](const std::string &setModel) {
        run("codex_set_model", setModel);
        server.enqueue(ScriptedTurn::text("Done"));
        const std::string text = run("codex_send_message", R"({"message":"Once more"})");
        EXPECT_TRUE(contains(text, "Codex completed")) << text;
        const JSONValue *tier = server.requests().back()["service_tier"];
        return tier ? tier->jsonData() : std::string("absent");
    };
    EXPECT_EQ(tierOfNextTurn(R"({"fast_mode":false})"), "absent");
    EXPECT_EQ(tierOfNextTurn(R"({"fast_mode":true})"), "\"priority\"");
    EXPECT_EQ(tierOfNextTurn(R"({"clear":true})"), "absent");
}

// With abort, the interrupted turn's end is not taken for the new message's outcome.
TEST_F(RealCodexTools, AbortReportsTheNewTurnNotTheInterruptedOne)
{
    startSession();
    server.enqueue(ScriptedTurn::stalled());
    run("codex_send_message", R"({"message":"Take your time"})");
    ASSERT_TRUE(testing_support::spinUntil([&] { return server.stalledCount() == 1; }, 30s));

    server.enqueue(ScriptedTurn::stalled("Fresh answer"));
    const JSONValue result = raw(R"({"action":"send_message","message":"Do this instead","abort":true})");
    EXPECT_EQ(*result["aborted"], JSONValue(true));
    EXPECT_EQ(*(*result["message"])["mode"], JSONValue("turn_started"));
    const JSONValue *notification = result["initial_notification"];
    EXPECT_FALSE(notification && contains((*notification)["line"]->jsonData(), "interrupted"))
        << notification->jsonData();
    ASSERT_TRUE(service->state().active.has_value());
    EXPECT_EQ(service->state().active->lifecycle, CodexAppToolService::SessionLifecycle::running());
    EXPECT_EQ(JSONValue(*service->state().active->activeTurnId), *(*result["message"])["turn_id"]);

    ASSERT_TRUE(testing_support::spinUntil([&] { return server.stalledCount() == 1; }, 30s));
    server.releaseStalls();
    ASSERT_TRUE(lifecycleBecomes(CodexAppToolService::SessionLifecycle::idle()));
    const std::string history = run("codex_get_history", R"({"last":6})");
    EXPECT_TRUE(contains(history, "Codex: Fresh answer")) << history;
}

// Input quoted in an error text is cut short, and a path that cannot be a folder starts nothing.
TEST_F(RealCodexTools, AHugePathIsQuotedShortAndStartsNothing)
{
    const std::string huge(1024 * 1024, 'a');
    const std::string text = run("codex_new_session", R"({"path":"/)" + huge + R"(","message":"m"})");
    EXPECT_LT(text.size(), 1000u);
    EXPECT_TRUE(contains(text, std::string(199, 'a') + "...]")) << text;
    EXPECT_TRUE(sentKeys("thread/start").empty());
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
