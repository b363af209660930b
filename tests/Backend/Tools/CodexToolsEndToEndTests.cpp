// The tool service against the real `codex` app-server, offline: the model behind codex is a
// scripted server on 127.0.0.1, the session works in a scratch git repository.
#include "Backend/Tools/CodexAppToolService.h"
#include "Codex/LazyCodexControlClient.h"
#include "support/AsyncTestSupport.h"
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

class NullSink : public LiveTraceSink {
public:
    void write(const LiveTraceEntry &) override { }
};

// The child inherits this process's environment: point it at the harness's folders for the test.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const QProcessEnvironment &environment)
        : m_saved(QProcessEnvironment::systemEnvironment())
    {
        apply(environment);
    }
    ~ScopedEnvironment() { apply(m_saved); }

private:
    static void apply(const QProcessEnvironment &environment)
    {
        for (const QString &key : QProcessEnvironment::systemEnvironment().keys())
            if (!environment.contains(key))
                qunsetenv(key.toLocal8Bit().constData());
        for (const QString &key : environment.keys())
            qputenv(key.toLocal8Bit().constData(), environment.value(key).toLocal8Bit());
    }
    QProcessEnvironment m_saved;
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
    EXPECT_EQ(run("codex_set_permission", R"({"permission":"auto_review"})"), "[permission: auto_review]");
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
    EXPECT_EQ(service->defaultPermission(), "auto_review");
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

}  // namespace
