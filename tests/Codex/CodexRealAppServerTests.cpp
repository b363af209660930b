// The client against the real `codex` app-server, offline: a private
// CODEX_HOME whose model provider is a scripted server on 127.0.0.1, and a
// scratch git repository to work in.
#include "Codex/CodexTestSupport.h"
#include "Codex/LazyCodexControlClient.h"
#include "Async/TimeoutRace.h"
#include "support/codex/CodexTestHarness.h"
#include "support/codex/ScriptedModelServer.h"

#include <QFile>
#include <QFileInfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace codex_tests;
using namespace codex_test;
using testing_support::runSync;

namespace {

// Matches by prefix, so "Codex completed" finds "Codex completed the task". Callers can wait for
// the fixed start of a line whose rest may vary.
bool containsLine(const std::vector<std::string> &lines, const std::string &prefix)
{
    return std::any_of(lines.begin(), lines.end(), [&](const auto &l) { return l.starts_with(prefix); });
}

// Keeps empty pieces: "a\nb" gives "a" and "b", "a\n" gives "a" and an empty string, and an empty
// text gives one empty string.
std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The comparison includes equality so that the empty piece after a final line feed is still
    // added. The loop ends because the last piece sets start to text.size() + 1.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A command the model wants to run outside the sandbox: under the threads' default approval
// policy ("on-request") Codex asks the user first.
ScriptedTurn escalatedCommand(const std::string &command, const std::string &callId)
{
    // The call id chosen here comes back as the approval id, and it is also the key for looking up
    // what the model was told about the command.
    return ScriptedTurn::functionCall("exec_command",
                                      JSONValue::object({{"cmd", command},
                                                         {"sandbox_permissions", "require_escalated"},
                                                         {"justification", "Needs to write a file"}}),
                                      callId);
}

// What a progress pump sees: every dirty event answered with the unread lines.
struct ProgressLog {
    // Lines pile up over all pumps that share the log. A prefix that an earlier turn already
    // produced makes the next pumpUntil() return at once, so later waits need a text that is new
    // to the log.
    std::vector<std::string> lines;
    int dirtyEvents = 0;
    int progressEvents = 0;
};

// Reads events until a line with the wanted prefix is in the log. A dirty event just says that
// something changed, so its text is fetched with unreadProgress(); other events bring their own
// line. There is no time limit in here: callers set one through runSync().
QCoro::Task<> pumpUntil(std::shared_ptr<CodexControlClientProtocol> client, AsyncStream<CodexSessionEvent> events,
                        std::string sessionId, std::string wantedPrefix, std::shared_ptr<ProgressLog> log)
{
    while (!containsLine(log->lines, wantedPrefix)) {
        auto event = co_await events.next();
        // An ended stream can never bring the wanted line, so this throws instead of going round
        // the loop again.
        if (!event)
            throw std::runtime_error("event stream ended");
        if (event->kind == codexDirtyEventKind) {
            ++log->dirtyEvents;
            // There may be nothing unread by the time the event is handled, so an empty answer is
            // no error. Progress can hold several lines joined by line feeds, and they are split
            // so that prefixes match each of them.
            if (auto progress = co_await client->unreadProgress(sessionId))
                for (auto &line : splitLines(progress->line))
                    log->lines.push_back(line);
        } else {
            ++log->progressEvents;
            log->lines.push_back(event->line);
        }
    }
}

// Polls until at least one approval is waiting. Sleeping through co_await leaves the thread free
// to take in the client's messages between polls. The loop does not give up by itself, so the
// limit has to come from the caller's runSync().
QCoro::Task<std::vector<CodexPendingApproval>> waitForApproval(std::shared_ptr<CodexControlClientProtocol> client,
                                                               std::string sessionId)
{
    for (;;) {
        auto pending = co_await client->pendingApprovals(sessionId);
        if (!pending.empty())
            co_return pending;
        co_await sleepFor(std::chrono::milliseconds(20));
    }
}

// Gives each test its own model server, scratch folders and process environment. SetUp() builds
// them in order of dependence, startClient() launches app-servers inside them, and TearDown()
// stops those children before the environment is put back.
class RealCodex : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (CodexTestHarness::codexProgram().isEmpty())
            GTEST_SKIP() << "the codex program is not among the resources";
        // The server has to be listening first, because the harness is built with its base URL.
        ASSERT_TRUE(m_server.start()) << m_server.errorString().toStdString();
        m_harness = std::make_unique<CodexTestHarness>(m_server.baseUrl());
        ASSERT_TRUE(m_harness->isValid()) << m_harness->errorString().toStdString();
        std::map<std::string, std::string> env;
        const auto processEnv = m_harness->environment();
        for (const QString &key : processEnv.keys())
            env[key.toStdString()] = processEnv.value(key).toStdString();
        // startClient() passes no environment to the launch, so the harness's settings must be in
        // this process's own environment before the first client starts.
        m_env = std::make_unique<ScopedProcessEnvironment>(env);
        m_workDir = m_harness->workDir().toStdString();
    }

    void TearDown() override
    {
        // This also runs after a skipped or failed SetUp(), when the list is empty. A client that
        // a test stopped itself is stopped a second time here, so stop() must cope with repeated
        // calls.
        for (auto &client : m_clients)
            stop(client);
        // Comes after the loop so that the environment does not change while a child is still
        // being waited for.
        m_env.reset();
    }

    std::shared_ptr<CodexAppServerClient> startClient()
    {
        auto client = runSync(
            CodexAppServerClient::start(CodexTestHarness::codexProgram().toStdString(), makeRecorder(m_sink)), 30s);
        // Registered right away, so TearDown() stops the child even if an ASSERT ends the test
        // early.
        m_clients.push_back(client);
        return client;
    }

    // Stops the child and waits until its exit was seen, so no codex outlives the scratch folders.
    static void stop(const std::shared_ptr<CodexAppServerClient> &client)
    {
        client->shutdown();
        // An EXPECT and not an ASSERT: a child that lingers fails the test, but control carries on
        // in TearDown() to the remaining clients.
        EXPECT_TRUE(testing_support::spinUntil([&] { return client->terminalError().has_value(); }, 10s));
    }

    // Members are destroyed from last to first, so the clients go before the environment, the
    // harness and the model server that they rely on. Keep this order when adding members.
    ScriptedModelServer m_server;
    std::unique_ptr<CodexTestHarness> m_harness;
    std::unique_ptr<ScopedProcessEnvironment> m_env;
    std::shared_ptr<MemoryTraceSink> m_sink = std::make_shared<MemoryTraceSink>();
    std::vector<std::shared_ptr<CodexAppServerClient>> m_clients;
    std::string m_workDir;
};

TEST_F(RealCodex, HandshakeAndAPlainRequest)
{
    auto client = startClient();
    const JSONValue params = JSONValue::object({{"limit", 5}, {"archived", false}});
    const JSONValue list = runSync(client->request("thread/list", params), 20s);
    // Looking up a missing key gives a null pointer, and the next line dereferences it, hence the
    // ASSERT.
    ASSERT_NE(list["data"], nullptr);
    EXPECT_EQ(list["data"]->arrayValue()->size(), 0u);
    // The unprompted notifications after initialize do no harm.
    EXPECT_EQ(runSync(client->listRecentFolders(), 20s).size(), 0u);
}

TEST_F(RealCodex, MainRoadSessionMessageApprovalAndFolders)
{
    auto client = startClient();
    const auto summary = runSync(client->startSession(m_workDir, "Demo session", std::nullopt, std::nullopt), 20s);
    EXPECT_EQ(summary.title, "Demo session");
    EXPECT_EQ(summary.permission, "default");
    EXPECT_EQ(summary.path, m_workDir);
    const std::string id = summary.sessionId;
    // Opened before the first message, so the stream is in place when the turn begins.
    auto events = client->events(id);
    auto log = std::make_shared<ProgressLog>();

    // A plain turn.
    m_server.enqueue(ScriptedTurn::text("Hello from Codex"));
    // The model's answer is queued before the message is sent, because Codex asks the model for it
    // as part of the turn. With nothing queued the model server would have no scripted answer to
    // give.
    const auto ack = runSync(client->sendMessage(id, "Say hello", std::nullopt), 20s);
    EXPECT_EQ(ack.mode, "turn_started");
    ASSERT_TRUE(ack.turnId.has_value());
    runSync(pumpUntil(client, events, id, "Codex completed", log), 30s);
    EXPECT_TRUE(containsLine(log->lines, "User: Say hello"));
    EXPECT_TRUE(containsLine(log->lines, "Codex: Hello from Codex"));
    EXPECT_TRUE(containsLine(log->lines, "Codex completed the task"));
    EXPECT_GT(log->dirtyEvents, 0);
    EXPECT_EQ(runSync(client->cachedSummary(id))->state, "idle");

    // A command that waits for approval, approved.
    m_server.enqueue(escalatedCommand("echo approved > approved.txt", "call_approve"));
    // One user message needs two scripted turns here: the first asks for the command, and the
    // second is the model's answer once it has the command's output.
    m_server.enqueue(ScriptedTurn::text("The file is written."));
    runSync(client->sendMessage(id, "Write the file", std::nullopt), 20s);
    const auto pending = runSync(waitForApproval(client, id), 30s);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].approvalId, "call_approve");
    EXPECT_EQ(pending[0].method, "item/commandExecution/requestApproval");
    // The summary shows the command as Codex runs it, wrapped in a login shell, and takes its
    // reason from the justification given in escalatedCommand().
    EXPECT_EQ(pending[0].summary,
              "Codex waitingOnApproval: command `/bin/bash -lc 'echo approved > approved.txt'` "
              "requires approval. Reason: Needs to write a file. cwd: " +
                  m_workDir + ". approval_id: call_approve");
    // No approval id is given, which is enough while a single approval is waiting; the reply must
    // name that same request. The rejection test passes the id explicitly.
    const auto answered = runSync(client->respondToApproval(id, "approve", std::nullopt), 10s);
    EXPECT_EQ(answered.requestId, pending[0].requestId);
    // Waits for the new answer text, because "Codex completed" is already in the log from the
    // first turn and would end the pump at once.
    runSync(pumpUntil(client, events, id, "Codex: The file is written.", log), 30s);
    EXPECT_TRUE(containsLine(log->lines, "Approval approved: call_approve"));
    EXPECT_TRUE(containsLine(log->lines, "Ran /bin/bash -lc 'echo approved > approved.txt'"));
    EXPECT_GT(log->progressEvents, 0);
    // The file on disk proves that the command really ran, beyond the client's own report of it.
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(m_workDir + "/approved.txt")));
    EXPECT_TRUE(runSync(client->pendingApprovals(id)).empty());

    // The session shows in its folder, with the folder's git line (approved.txt is untracked).
    const auto folders = runSync(client->listRecentFolders(), 20s);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].path, m_workDir);
    ASSERT_EQ(folders[0].sessions.size(), 1u);
    EXPECT_EQ(folders[0].sessions[0].sessionId, id);
    EXPECT_EQ(folders[0].sessions[0].title, "Demo session");
    ASSERT_TRUE(folders[0].gitLine.has_value());
    // MatchesRegex has to match the whole line: branch, eight hex digits, then the two change
    // counts. The untracked file adds to neither count, so both stay at +0 -0.
    EXPECT_THAT(*folders[0].gitLine,
                testing::MatchesRegex(R"(main - [0-9a-f]{8} \(unstaged \+0 -0\) \(staged \+0 -0\))"))
        << *folders[0].gitLine;
    // Searches by the last component of the path, without the folders above it.
    const auto search =
        runSync(client->searchFolders(QFileInfo(QString::fromStdString(m_workDir)).fileName().toStdString()), 20s);
    ASSERT_EQ(search.size(), 1u);
    EXPECT_EQ(runSync(client->searchFolders("no-such-folder"), 20s).size(), 0u);

    const auto history = runSync(client->history(id, 50, 0), 20s);
    EXPECT_TRUE(containsLine(history.entries, "User: Say hello"));
    EXPECT_TRUE(containsLine(history.entries, "Ran /bin/bash -lc 'echo approved > approved.txt'"));
}

TEST_F(RealCodex, RejectedCommandAndInterruptedTurn)
{
    auto client = startClient();
    const auto summary = runSync(client->startSession(m_workDir, std::nullopt, std::nullopt, std::nullopt), 20s);
    const std::string id = summary.sessionId;
    auto events = client->events(id);
    auto log = std::make_shared<ProgressLog>();

    m_server.enqueue(escalatedCommand("echo rejected > rejected.txt", "call_reject"));
    m_server.enqueue(ScriptedTurn::text("Understood, not written."));
    runSync(client->sendMessage(id, "Write another file", std::nullopt), 20s);
    const auto pending = runSync(waitForApproval(client, id), 30s);
    ASSERT_EQ(pending.size(), 1u);
    // The decision is accepted despite its capital letter and the surrounding white space.
    runSync(client->respondToApproval(id, " Reject\n", "call_reject"), 10s);
    // Until the turn has ended: a message sent before the client has seen that would steer it.
    runSync(pumpUntil(client, events, id, "Codex completed", log), 30s);
    EXPECT_TRUE(containsLine(log->lines, "Codex: Understood, not written."));
    EXPECT_TRUE(containsLine(log->lines, "Approval rejected: call_reject"));
    // Checked after the turn has ended; any earlier, a missing file could just mean that the
    // command had not run yet.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(m_workDir + "/rejected.txt")));
    // Looks at the other end as well: the model must be told of the refusal, or it would go on as
    // if the command had run.
    const auto output = m_server.functionCallOutput("call_reject");
    ASSERT_TRUE(output.has_value());
    EXPECT_NE(output->find("rejected by user"), std::string::npos) << *output;

    // A turn that hangs in the model is interrupted.
    m_server.enqueue(ScriptedTurn::stalled());
    runSync(client->sendMessage(id, "Take your time", std::nullopt), 20s);
    // Waits until the model request is really hanging, so that the interrupt meets a running turn
    // and not one that is still starting.
    ASSERT_TRUE(testing_support::spinUntil([&] { return m_server.stalledCount() == 1; }, 20s));
    const auto result = runSync(client->interrupt(id), 20s);
    EXPECT_TRUE(result.interrupted);
    runSync(pumpUntil(client, events, id, "Codex task was interrupted", log), 30s);
    EXPECT_TRUE(containsLine(log->lines, "Interrupted session"));
    // With the turn gone, a second interrupt must be refused with its own error kind and not be
    // reported as a success.
    EXPECT_EQ(expectToolError(client->interrupt(id)).kind(), CodexToolError::Kind::sessionNotRunning);
}

TEST_F(RealCodex, ResumeInAFreshClientAfterTheAppServerRestarted)
{
    auto first = startClient();
    const std::string id =
        runSync(first->startSession(m_workDir, "Resumable", std::nullopt, std::nullopt), 20s).sessionId;
    auto events = first->events(id);
    auto log = std::make_shared<ProgressLog>();
    m_server.enqueue(ScriptedTurn::text("First answer"));
    runSync(first->sendMessage(id, "Remember this", std::nullopt), 20s);
    runSync(pumpUntil(first, events, id, "Codex completed", log), 30s);
    // The first app-server must be gone before the second starts, so that whatever the new client
    // knows about the session comes from stored data and not from a living process.
    stop(first);

    // The dead client still answers from what it holds; requests fail at once.
    const auto held = runSync(first->history(id, 10, 0), 5s);
    EXPECT_TRUE(containsLine(held.entries, "Codex: First answer"));
    EXPECT_TRUE(expectToolError(first->sendMessage(id, "more", std::nullopt), 2s)
                    .message()
                    .starts_with("Codex app-server exited."));

    auto second = startClient();
    // The permission is given anew on resuming and shows up in the summary, although the session
    // was started without one.
    const auto resumed = runSync(second->resumeSession(id, "full_access", std::nullopt), 20s);
    EXPECT_EQ(resumed.sessionId, id);
    EXPECT_EQ(resumed.title, "Resumable");
    EXPECT_EQ(resumed.permission, "full_access");
    EXPECT_EQ(resumed.lastUserPrompt, "Remember this");
    const auto unread = runSync(second->unreadProgress(id), 5s);
    ASSERT_TRUE(unread.has_value());
    // After a resume the earlier conversation counts as unread. It arrives as one text with a line
    // feed between the prompt and the answer.
    EXPECT_EQ(unread->line, "User: Remember this\nCodex: First answer");

    auto resumedEvents = second->events(id);
    auto resumedLog = std::make_shared<ProgressLog>();
    m_server.enqueue(ScriptedTurn::text("Second answer"));
    runSync(second->sendMessage(id, "And now?", std::nullopt), 20s);
    runSync(pumpUntil(second, resumedEvents, id, "Codex: Second answer", resumedLog), 30s);
    // The model saw the earlier turn.
    const std::string lastRequest = m_server.requests().back().jsonData();
    // Looks at the newest request the model server received, made for the second message. Finding
    // the first prompt in it shows that the history reached the model and not merely the client's
    // summary.
    EXPECT_NE(lastRequest.find("Remember this"), std::string::npos);
}

}  // namespace
