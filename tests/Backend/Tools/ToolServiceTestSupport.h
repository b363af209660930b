// Fixture of the tool service tests: a service over the fake client, a private
// HOME, an in-memory trace sink and helpers to run tool calls to their end or
// keep them running while the test acts.
#pragma once

#include "Backend/Tools/CodexAppToolService.h"
#include "FakeCodexClient.h"
#include "support/AsyncTestSupport.h"
#include "support/MemoryTraceSink.h"

#include <QtGlobal>

#include <gtest/gtest.h>

#include <mutex>

using testing_support::MemoryTraceSink;

// A coroutine started now and finished later: get() spins the event loop until it ends.
using testing_support::Running;

class ToolServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_savedHome = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString(home.path()));
        service = CodexAppToolService::create(client, home.path(), LiveTraceRecorder::make(sink, "codex-tool", "TEST"),
                                              CodexAppToolServiceTiming{std::chrono::duration<double>(0.3)});
    }
    void TearDown() override
    {
        service.reset();
        // Cancelled pumps end once the event loop resumes them.
        testing_support::spinFor(std::chrono::milliseconds(20));
        qputenv("HOME", m_savedHome);
    }

    std::string run(const std::string &name, const std::string &arguments = "{}", CancellationToken token = {})
    {
        return testing_support::runSync(service->runTool(name, arguments, token));
    }
    JSONValue raw(const std::string &arguments) { return JSONValue::decode(run("codex_app", arguments)); }
    Running<std::string> start(const std::string &name, const std::string &arguments)
    {
        return Running<std::string>(service->runTool(name, arguments));
    }
    // Waits until a held client call has arrived.
    void awaitHeld(const std::string &operation, const std::string &prefix = "")
    {
        if (!testing_support::spinUntil([&] { return client->waitingCount(operation, prefix) > 0; },
                                        std::chrono::seconds(10)))
            testing_support::watchdogExpired(("held call " + operation).c_str());
    }
    // Opens a session through the tool, leaving it active.
    void openSession(const std::string &id)
    {
        run("codex_open_session", R"({"session_id":")" + id + R"("})");
        ASSERT_EQ(service->state().activeSessionId(), id);
    }
    const CodexAppToolService::ActiveSession &active() const { return *service->state().active; }

    testing_support::TempDir home;
    std::shared_ptr<FakeCodexClient> client = std::make_shared<FakeCodexClient>();
    std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
    std::shared_ptr<CodexAppToolService> service;

private:
    QByteArray m_savedHome;
};

inline CodexSessionEvent progressEvent(const std::string &session, const std::string &line,
                                       std::string kind = "progress")
{
    return CodexSessionEvent{session, line, true, std::move(kind)};
}
