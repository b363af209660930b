// Drives the real codex app-server through hand-written JSON lines against the scripted model
// server: proves the harness (and documents, by example, what the app-server sends).
#include "support/AsyncTestSupport.h"
#include "support/codex/CodexTestHarness.h"
#include "support/codex/ScriptedModelServer.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <iostream>

using namespace codex_test;
using namespace std::chrono_literals;
using testing_support::spinUntil;

namespace {

// Passes null straight through, so the result of a failed lookup can be handed in without a check.
const std::string *str(const JSONValue *value)
{
    return value ? value->stringValue() : nullptr;
}

// Folds an absent value and a null string pointer into the fallback, so an expectation on a
// missing field fails with a readable mismatch instead of a null dereference. With the default
// fallback a missing string and an empty one look alike, and startThread and startTurn use that to
// report failure as an empty id.
std::string strOr(const JSONValue *value, std::string fallback = {})
{
    const std::string *s = str(value);
    return s ? *s : fallback;
}

// Steps down one key at a time and stops at the first one that is missing. For {"result":{}} and
// the keys result, thread, id it returns null at thread. An empty key list gives back the value
// itself.
const JSONValue *path(const JSONValue &value, std::initializer_list<std::string_view> keys)
{
    const JSONValue *current = &value;
    for (std::string_view key : keys) {
        current = (*current)[key];
        if (!current)
            return nullptr;
    }
    return current;
}

// The app-server child and its JSON lines; every wait is bounded.
class AppServerPeer {
public:
    explicit AppServerPeer(const CodexTestHarness &harness)
    {
        harness.configure(m_process);
        // Both readers are connected before start(), so no output can arrive while nobody listens.
        // The harness is read only during construction, but its folders must outlive the child.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_stderr += m_process.readAllStandardError(); });
        m_process.start();
    }

    ~AppServerPeer()
    {
        // End of input on stdin asks the child to leave by itself, and kill() follows if it is
        // still there after 3 s. The second wait lets QProcess see the end, so it is not destroyed
        // with a running child. When the child has already ended, waitForFinished returns false at
        // once and kill() does nothing.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }

    bool started() { return m_process.waitForStarted(10000); }
    // The cut is made in bytes, so a multi-byte character at the start of the tail may show as a
    // replacement character.
    QString stderrTail() const { return QString::fromUtf8(m_stderr.right(4000)); }

    // The newline ends the message, so the JSON text itself must hold no raw line break. The write
    // is queued, and the event loop run by the next wait helps it on its way.
    void send(const JSONValue &message) { m_process.write(QByteArray::fromStdString(message.jsonData()) + '\n'); }

    // Returns without waiting. Ids count up from 1 and are not reused by this peer, so the
    // returned one picks out the answer in waitForResponse.
    int request(const std::string &method, const JSONValue &params)
    {
        const int id = m_nextId++;
        send(JSONValue::object({{"id", id}, {"method", method}, {"params", params}}));
        return id;
    }

    // The first unread message that matches (the ones before it are consumed); null on timeout.
    std::optional<JSONValue> waitFor(const std::function<bool(const JSONValue &)> &match,
                                     std::chrono::milliseconds timeout = 15s)
    {
        std::optional<JSONValue> found;
        // spinUntil has to keep the event loop turning here, because readLines fills the inbox
        // from a QProcess signal.
        spinUntil(
            [&] {
                // Messages that do not match are dropped for good, so a test must wait for things
                // in the order they arrive. Waiting for turn/completed first would throw away the
                // item/completed messages that came before it.
                while (!m_inbox.empty()) {
                    JSONValue message = std::move(m_inbox.front());
                    m_inbox.pop_front();
                    if (match(message)) {
                        found = std::move(message);
                        return true;
                    }
                }
                // A child that has exited ends the wait early instead of using up the timeout. The
                // inbox is searched first, so a message already queued is still found, and
                // otherwise the result stays empty.
                return m_process.state() == QProcess::NotRunning;
            },
            timeout);
        return found;
    }

    std::optional<JSONValue> waitForResponse(int id)
    {
        // The id alone is not enough: codex also sends requests of its own, such as the approval
        // question, which carry an id next to a method and could have the same number.
        return waitFor([id](const JSONValue &m) { return !m["method"] && m["id"] && m["id"]->intCase() == id; });
    }

    // Finds notifications and requests from codex alike, since both carry a method. With a
    // predicate, a message lacking params does not match; without one, the method name decides
    // alone.
    std::optional<JSONValue> waitForMethod(const std::string &method,
                                           const std::function<bool(const JSONValue &)> &params = {})
    {
        return waitFor([&](const JSONValue &m) {
            if (strOr(m["method"]) != method)
                return false;
            const JSONValue *p = m["params"];
            return !params || (p && params(*p));
        });
    }

    // initialize / initialized, then thread/start in cwd; returns the thread id.
    std::string startThread(const QString &cwd)
    {
        const int init = request(
            "initialize",
            JSONValue::object({{"clientInfo", JSONValue::object({{"name", "torvane-tests"}, {"version", "0"}})}}));
        const auto initialized = waitForResponse(init);
        // An error answer has no result, so it ends here just like a timeout, with an empty id.
        if (!initialized || !(*initialized)["result"])
            return {};
        // This is a notification: it has no id, so there is no answer to wait for before
        // thread/start.
        send(JSONValue::object({{"method", "initialized"}}));
        const int start = request("thread/start", JSONValue::object({{"cwd", cwd.toStdString()}}));
        const auto started = waitForResponse(start);
        return started ? strOr(path(*started, {"result", "thread", "id"})) : std::string();
    }

    // turn/start with one text input; returns the turn id.
    std::string startTurn(const std::string &threadId, const std::string &text, const std::string &approvalPolicy = {})
    {
        JSONValue::Object params{
            {"threadId", threadId},
            {"input",
             JSONValue::array(
                 {JSONValue::object({{"type", "text"}, {"text", text}, {"text_elements", JSONValue::Array{}}})})},
        };
        // Left out when empty, so the policy from the harness's command line stays in force; a
        // value given here applies to the turn being started.
        if (!approvalPolicy.empty())
            params["approvalPolicy"] = approvalPolicy;
        // Notifications that arrive ahead of this response are consumed by the wait, so a caller
        // cannot look for them afterwards.
        const auto response = waitForResponse(request("turn/start", JSONValue(std::move(params))));
        return response ? strOr(path(*response, {"result", "turn", "id"})) : std::string();
    }

    std::optional<JSONValue> waitForTurnCompleted(const std::string &turnId)
    {
        // Compares the turn id, so a completion left over from an earlier turn is passed over.
        return waitForMethod("turn/completed", [&](const JSONValue &p) {
            return strOr(path(p, {"turn", "id"})) == turnId;
        });
    }

private:
    // Output arrives in pieces of any size. If a read ends as {"id":1}, newline, {"me, the first
    // object goes to the inbox and {"me stays in m_buffer until its newline comes.
    void readLines()
    {
        m_buffer += m_process.readAllStandardOutput();
        qsizetype newline;
        while ((newline = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(newline).trimmed();
            m_buffer.remove(0, newline + 1);
            if (line.isEmpty())
                continue;
            try {
                // The view points into line, which stays alive for the whole decode call.
                m_inbox.push_back(JSONValue::decode(std::string_view(line.constData(), size_t(line.size()))));
            } catch (const JSONDecodingError &) {
                // Marks the test as failed but keeps reading, so one bad line does not hide the
                // messages after it.
                ADD_FAILURE() << "app-server wrote a line that is not JSON: " << line.toStdString();
            }
        }
    }

    QProcess m_process;
    // Bytes of stdout after the last newline seen, waiting for the rest of their line.
    QByteArray m_buffer;
    QByteArray m_stderr;
    // Decoded messages in order of arrival: readLines adds at the back, waitFor takes from the
    // front.
    std::deque<JSONValue> m_inbox;
    int m_nextId = 1;
};

// Gives each test its own server, folders, child and thread. The order in SetUp matters: the
// server must be listening before its URL goes into the config, and the config must exist before
// the child starts.
class CodexHarnessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp skips the test body, but TearDown still runs, possibly with
        // peer or harness unset.
        ASSERT_FALSE(CodexTestHarness::codexProgram().isEmpty()) << "the codex program is missing from the build tree";
        ASSERT_TRUE(server.start()) << server.errorString().toStdString();
        harness = std::make_unique<CodexTestHarness>(server.baseUrl());
        ASSERT_TRUE(harness->isValid()) << harness->errorString().toStdString();
        peer = std::make_unique<AppServerPeer>(*harness);
        ASSERT_TRUE(peer->started());
        threadId = peer->startThread(harness->workDir());
        ASSERT_FALSE(threadId.empty()) << peer->stderrTail().toStdString();
    }

    void TearDown() override
    {
        if (HasFailure() && peer)
            std::cerr << "codex stderr:\n" << peer->stderrTail().toStdString() << '\n';
        peer.reset();  // the child goes before its folders
        harness.reset();
    }

    // Destroyed with the fixture, after TearDown, so it is still up while the child shuts down.
    ScriptedModelServer server;
    std::unique_ptr<CodexTestHarness> harness;
    std::unique_ptr<AppServerPeer> peer;
    std::string threadId;
};

TEST_F(CodexHarnessTest, TextTurnDeliversScriptedReplyAndRecordsTheRequest)
{
    // Scripted before the turn starts, because codex may ask the model at any moment after
    // turn/start.
    server.enqueue(ScriptedTurn::text("Hello from the script"));
    const std::string turnId = peer->startTurn(threadId, "Say hello");
    ASSERT_FALSE(turnId.empty());

    // Other kinds of item complete with the same method, for instance commandExecution, so the
    // type has to be checked.
    const auto reply = peer->waitForMethod("item/completed", [](const JSONValue &p) {
        return strOr(path(p, {"item", "type"})) == "agentMessage";
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ(strOr(path(*reply, {"params", "item", "text"})), "Hello from the script");
    EXPECT_EQ(strOr(path(*reply, {"params", "threadId"})), threadId);
    EXPECT_EQ(strOr(path(*reply, {"params", "turnId"})), turnId);

    const auto completed = peer->waitForTurnCompleted(turnId);
    ASSERT_TRUE(completed);
    EXPECT_EQ(strOr(path(*completed, {"params", "threadId"})), threadId);
    EXPECT_EQ(strOr(path(*completed, {"params", "turn", "status"})), "completed");

    // One model request, carrying the user's text; codex asked for nothing else.
    ASSERT_EQ(server.requests().size(), 1u);
    const JSONValue &body = server.requests()[0];
    // The fixture passes no Options, so this is the default model that the harness wrote into
    // config.toml.
    EXPECT_EQ(strOr(body["model"]), "gpt-5.5");
    bool sawUserText = false;
    // The input may hold other user items besides the prompt, so one exact match anywhere is
    // enough.
    for (const JSONValue &item : *body["input"]->arrayValue()) {
        if (strOr(item["role"]) != "user")
            continue;
        for (const JSONValue &part : *item["content"]->arrayValue())
            sawUserText = sawUserText || strOr(part["text"]) == "Say hello";
    }
    EXPECT_TRUE(sawUserText);
    EXPECT_TRUE(server.otherRequests().isEmpty()) << server.otherRequests().join(u", ").toStdString();
}

struct ApprovalCase {
    // Used for the call id and as the test name suffix, so it must be unique and made of letters,
    // digits or underscores.
    const char *name;
    const char *decision;
    // Whether out.txt must exist once the turn is over.
    bool commandRuns;
    // Status expected on the completed commandExecution item.
    const char *itemStatus;
    const char *outputFragment;  // in the function_call_output codex sends back
};
// Test names and failure messages show the case by its name.
void PrintTo(const ApprovalCase &c, std::ostream *os)
{
    *os << c.name;
}

class CodexApprovalTest : public CodexHarnessTest, public ::testing::WithParamInterface<ApprovalCase> { };

TEST_P(CodexApprovalTest, UntrustedTurnAsksBeforeRunningTheCommand)
{
    const ApprovalCase &c = GetParam();
    const std::string callId = std::string("call_") + c.name;
    // One turn takes two model requests here: the first is answered with the command, and the
    // second, which brings the command's output, is answered with "Done".
    server.enqueue(ScriptedTurn::execCommand("echo hi > out.txt", callId));
    server.enqueue(ScriptedTurn::text("Done"));
    // "untrusted" overrides the "never" given on the app-server command line; with "never" there
    // would be no question to wait for.
    const std::string turnId = peer->startTurn(threadId, "Write the file", "untrusted");
    ASSERT_FALSE(turnId.empty());

    const auto ask = peer->waitForMethod("item/commandExecution/requestApproval");
    ASSERT_TRUE(ask);
    // Guards the dereference of the id in the answer below.
    ASSERT_TRUE((*ask)["id"] && (*ask)["id"]->intCase());
    const JSONValue &params = *(*ask)["params"];
    EXPECT_EQ(strOr(params["threadId"]), threadId);
    EXPECT_EQ(strOr(params["turnId"]), turnId);
    EXPECT_EQ(strOr(params["itemId"]), callId);
    // A substring is enough, so a shell wrapped around the command does not matter.
    EXPECT_NE(strOr(params["command"]).find("echo hi > out.txt"), std::string::npos);
    EXPECT_EQ(strOr(params["cwd"]), harness->workDir().toStdString());
    const QString outFile = harness->workDir() + QStringLiteral("/out.txt");
    EXPECT_FALSE(QFile::exists(outFile)) << "ran before the answer";

    // The answer repeats the id of codex's request and has no method, which is what makes it a
    // response. The turn is held up until it arrives.
    peer->send(JSONValue::object(
        {{"id", *(*ask)["id"]->intCase()}, {"result", JSONValue::object({{"decision", c.decision}})}}));

    // The item takes its id from the model's call id, so the scripted callId finds it.
    const auto item = peer->waitForMethod("item/completed", [&](const JSONValue &p) {
        return strOr(path(p, {"item", "id"})) == callId;
    });
    ASSERT_TRUE(item);
    EXPECT_EQ(strOr(path(*item, {"params", "item", "type"})), "commandExecution");
    EXPECT_EQ(strOr(path(*item, {"params", "item", "status"})), c.itemStatus);

    const auto completed = peer->waitForTurnCompleted(turnId);
    ASSERT_TRUE(completed);
    // Holds for both cases: a declined command does not fail the turn, because the model is told
    // of the refusal and goes on to "Done".
    EXPECT_EQ(strOr(path(*completed, {"params", "turn", "status"})), "completed");
    EXPECT_EQ(QFile::exists(outFile), c.commandRuns);

    ASSERT_EQ(server.requests().size(), 2u);
    // What the model got to see for this call, taken from the second request.
    const auto output = server.functionCallOutput(callId);
    ASSERT_TRUE(output);
    EXPECT_NE(output->find(c.outputFragment), std::string::npos) << *output;
}

// The last argument names the cases, giving
// Decisions/CodexApprovalTest.UntrustedTurnAsksBeforeRunningTheCommand/accept and the same with
// /decline. For decline, the file must be absent, the item "declined" and the output must contain
// "rejected by user".
INSTANTIATE_TEST_SUITE_P(Decisions, CodexApprovalTest,
                         ::testing::Values(ApprovalCase{"accept", "accept", true, "completed",
                                                        "Process exited with code 0"},
                                           ApprovalCase{"decline", "decline", false, "declined", "rejected by user"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CodexHarnessTest, StalledTurnIsInterruptedAndTheNextTurnGetsTheDefaultReply)
{
    // The only scripted turn, so the queue is empty when the second turn asks and the default
    // reply is used.
    server.enqueue(ScriptedTurn::stalled("never sent"));
    server.setDefaultReply("Default reply");
    const std::string turnId = peer->startTurn(threadId, "Take your time");
    ASSERT_FALSE(turnId.empty());
    // Waits until the model request is hanging, so the interrupt meets a turn that is really under
    // way.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }, 15s));

    const int interrupt =
        peer->request("turn/interrupt", JSONValue::object({{"threadId", threadId}, {"turnId", turnId}}));
    // Waited for ahead of turn/completed; the reverse order would consume this answer while
    // looking for the completion.
    const auto answered = peer->waitForResponse(interrupt);
    ASSERT_TRUE(answered);
    EXPECT_TRUE((*answered)["result"]) << answered->jsonData();
    const auto completed = peer->waitForTurnCompleted(turnId);
    ASSERT_TRUE(completed);
    EXPECT_EQ(strOr(path(*completed, {"params", "turn", "status"})), "interrupted");
    // Codex drops the stream it no longer reads.
    EXPECT_TRUE(spinUntil([&] { return server.stalledCount() == 0; }, 10s));

    const std::string next = peer->startTurn(threadId, "Again");
    const auto reply = peer->waitForMethod("item/completed", [](const JSONValue &p) {
        return strOr(path(p, {"item", "type"})) == "agentMessage";
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ(strOr(path(*reply, {"params", "item", "text"})), "Default reply");
    ASSERT_TRUE(peer->waitForTurnCompleted(next));
}

TEST_F(CodexHarnessTest, ReleasedStallFinishesTheTurn)
{
    server.enqueue(ScriptedTurn::stalled("Finished after all"));
    const std::string turnId = peer->startTurn(threadId, "Work on it");
    ASSERT_FALSE(turnId.empty());
    // Makes sure there is a stalled response to release before releaseStalls() is called.
    ASSERT_TRUE(spinUntil([&] { return server.stalledCount() == 1; }, 15s));
    server.releaseStalls();

    const auto completed = peer->waitForTurnCompleted(turnId);
    ASSERT_TRUE(completed);
    EXPECT_EQ(strOr(path(*completed, {"params", "turn", "status"})), "completed");
    // Points into *completed, which must stay alive while items is used.
    const JSONValue *items = path(*completed, {"params", "turn", "items"});
    // Ends the test before back() could be called on a missing or empty array.
    ASSERT_TRUE(items && items->arrayValue() && !items->arrayValue()->empty());
    EXPECT_EQ(strOr(items->arrayValue()->back()["text"]), "Finished after all");
}

TEST_F(CodexHarnessTest, FailedResponseFailsTheTurnWithItsMessage)
{
    server.enqueue(ScriptedTurn::failed("scripted outage"));
    const std::string turnId = peer->startTurn(threadId, "Try");
    ASSERT_FALSE(turnId.empty());

    const auto completed = peer->waitForTurnCompleted(turnId);
    ASSERT_TRUE(completed);
    EXPECT_EQ(strOr(path(*completed, {"params", "turn", "status"})), "failed");
    // Searches for the scripted text, so wording that codex puts around it is allowed.
    EXPECT_NE(strOr(path(*completed, {"params", "turn", "error", "message"})).find("scripted outage"),
              std::string::npos);
    // The generated config sets both retry limits to 0; a retry would show up here as a second
    // request.
    EXPECT_EQ(server.requests().size(), 1u) << "retries should be off";
}

// One HTTP response cut from the front of `data` (chunked or with a length); nullopt when malformed.
struct RawResponse {
    int status = 0;
    QByteArray body;
};

// Removes the response from data on success, so repeated calls walk through pipelined responses.
// On nullopt data is left as it was.
std::optional<RawResponse> takeResponse(QByteArray &data)
{
    const qsizetype headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    // Header names ignore case, so the search runs on a lower-case copy; the body is cut from data
    // and keeps its case.
    const QByteArray head = data.left(headEnd).toLower();
    RawResponse out;
    // "http/1.1 " is 9 characters long, so the three digits of the status start at index 9.
    out.status = head.mid(9, 3).toInt();
    qsizetype pos = headEnd + 4;
    if (head.contains("transfer-encoding: chunked")) {
        for (;;) {
            const qsizetype lineEnd = data.indexOf("\r\n", pos);
            if (lineEnd < 0)
                return std::nullopt;
            // Chunk sizes are hexadecimal: "1a" means 26 bytes.
            const qsizetype size = data.mid(pos, lineEnd - pos).toLongLong(nullptr, 16);
            pos = lineEnd + 2;
            if (size == 0) {
                // Skips the line break that closes the chunked body; no trailer fields are
                // expected after the zero chunk.
                pos += 2;
                break;
            }
            out.body += data.mid(pos, size);
            // Each chunk's data is followed by its own line break, which is not part of the body.
            pos += size + 2;
        }
    } else {
        const qsizetype at = head.indexOf("content-length:");
        // 15 is the length of "content-length:", so the slice runs from after the colon to the end
        // of that header line.
        const qsizetype length = head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
        out.body = data.mid(pos, length);
        pos += length;
    }
    data.remove(0, pos);
    return out;
}

// Codex opens a connection per model request; other clients may keep one alive and pipeline.
TEST(ScriptedModelServerTest, KeepAliveConnectionAnswersPipelinedRequestsInOrder)
{
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    // Used up by the POST alone; the two GET requests do not take from the script.
    server.enqueue(ScriptedTurn::functionCall("exec_command", JSONValue::object({{"cmd", "ls"}}), "call_ls"));

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    // A chunked request body in two chunks, then two plain requests, all written at once.
    socket.write("POST /v1/responses HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\n{\"inp\r\n8\r\nut\":[1]}\r\n0\r\n\r\n"
                 "GET /v1/models?client_version=1 HTTP/1.1\r\nHost: t\r\n\r\n"
                 "GET /v1/unknown HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    // The last request asks for the connection to be closed, so the disconnect shows that the
    // server has finished with all three.
    ASSERT_TRUE(spinUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10s));
    received += socket.readAll();

    const auto stream = takeResponse(received);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->status, 200);
    std::vector<std::string> types;
    for (const QByteArray &event : stream->body.split('\n')) {
        // The body is an event stream; the JSON sits behind the 6 characters of "data: ", and
        // other lines are skipped.
        if (!event.startsWith("data: "))
            continue;
        const JSONValue data = JSONValue::decode(event.mid(6).toStdString());
        types.push_back(strOr(data["type"]));
        if (types.back() == "response.output_item.done") {
            EXPECT_EQ(strOr(path(data, {"item", "call_id"})), "call_ls");
            // The arguments are JSON text inside a string, so they are compared as text.
            EXPECT_EQ(strOr(path(data, {"item", "arguments"})), R"({"cmd":"ls"})");
        }
    }
    EXPECT_EQ(types,
              (std::vector<std::string>{"response.created", "response.output_item.added", "response.output_item.done",
                                        "response.completed"}));
    const auto models = takeResponse(received);
    ASSERT_TRUE(models);
    EXPECT_EQ(models->status, 200);
    const auto unknown = takeResponse(received);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    // Leftover bytes would mean an extra response or a wrong length.
    EXPECT_TRUE(received.isEmpty());

    ASSERT_EQ(server.requests().size(), 1u);
    // The chunks {"inp (5 bytes) and ut":[1]} (8 bytes) must be joined before parsing, giving
    // {"input":[1]}.
    EXPECT_EQ(server.requests()[0], JSONValue::object({{"input", JSONValue::array({1})}}));
    EXPECT_EQ(server.otherRequests(), (QStringList{"GET /v1/models?client_version=1", "GET /v1/unknown"}));
}

}  // namespace
