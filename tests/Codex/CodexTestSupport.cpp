/*
 * Lets tests run the Codex client against a fake child process or an in-memory transport. For the
 * child, FakeCodex writes a scenario file and names it and two log files in environment variables,
 * so the object must exist before start() and live as long as the run; what happened is read back
 * from the logs. For the in-memory peer, serveUntil alternates between running the event loop,
 * taking the lines the client wrote and feeding replies. The environment is shared by the whole
 * process, and the scoped helpers restore it on destruction.
 */
#include "Codex/CodexTestSupport.h"

#include "Codex/MemoryCodexTransport.h"

#include <deque>

#include <QCoreApplication>

#include <cstdlib>

#include <unistd.h>
#include <fstream>
#include <sstream>

using namespace codex_tests;

// The recorder takes over this pointer; a test that wants to read the trace keeps its own copy.
LiveTraceRecorderPtr codex_tests::makeRecorder(std::shared_ptr<MemoryTraceSink> sink)
{
    return LiveTraceRecorder::make(std::move(sink), "codex-app-server", "test-session");
}

ScopedEnv::ScopedEnv(std::string name, const std::string &value) : m_name(std::move(name))
{
    // The old value is copied before setenv, which may invalidate the pointer from getenv. An
    // unset variable leaves m_old empty, which differs from one set to an empty text.
    if (const char *old = std::getenv(m_name.c_str()))
        m_old = old;
    ::setenv(m_name.c_str(), value.c_str(), 1);
}

// Objects for the same name must be destroyed in reverse order of creation, or an outer value
// replaces the one that should remain.
ScopedEnv::~ScopedEnv()
{
    if (m_old)
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

namespace {

std::map<std::string, std::string> currentEnvironment()
{
    std::map<std::string, std::string> out;
    for (char **e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Splitting at the first equals sign keeps later ones in the value: "A=b=c" gives the name
        // A and the value "b=c". Entries without a sign are skipped.
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

void applyEnvironment(const std::map<std::string, std::string> &variables)
{
    // Walks a copy, since unsetenv changes the environ array that currentEnvironment() reads.
    // Names that are not wanted go first, then the wanted ones are written over whatever is there.
    for (const auto &[name, value] : currentEnvironment())
        if (!variables.contains(name))
            ::unsetenv(name.c_str());
    for (const auto &[name, value] : variables)
        ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

// The snapshot is taken in the initialiser list, before the body changes anything; the destructor
// applies it by the same route.
ScopedProcessEnvironment::ScopedProcessEnvironment(const std::map<std::string, std::string> &variables)
    : m_saved(currentEnvironment())
{
    applyEnvironment(variables);
}

ScopedProcessEnvironment::~ScopedProcessEnvironment()
{
    applyEnvironment(m_saved);
}

FakeCodex::FakeCodex(JSONValue::Array steps)
{
    const std::string scenario = m_dir.path() + "/scenario.json";
    // The temporary stream closes at the end of this statement, so the scenario is on disk before
    // a child can be started.
    std::ofstream(scenario) << JSONValue(std::move(steps)).jsonData(true);
    m_log = m_dir.path() + "/received.log";
    m_starts = m_dir.path() + "/starts.log";
    // m_env is the last member and so is destroyed first: the variables are restored before m_dir
    // goes. ScopedEnv cannot be copied or moved, hence the pointers.
    m_env.push_back(std::make_unique<ScopedEnv>("FAKE_CODEX_SCENARIO", scenario));
    m_env.push_back(std::make_unique<ScopedEnv>("FAKE_CODEX_LOG", m_log));
    m_env.push_back(std::make_unique<ScopedEnv>("FAKE_CODEX_STARTS", m_starts));
}

FakeCodex::~FakeCodex() = default;

std::string FakeCodex::executable()
{
    return FAKE_CODEX_PATH;
}

JSONValue::Array FakeCodex::handshake()
{
    return {JSONValue::object({{"expect", "initialize"}, {"as", "init"}}),
            JSONValue::object({{"reply", "init"}, {"result", JSONValue::object({{"userAgent", "fake"}})}})};
}

// Reads the log from its beginning on each call, so results repeat and grow. A log that does not
// exist yet gives an empty list.
std::vector<JSONValue> FakeCodex::received() const
{
    std::vector<JSONValue> out;
    std::ifstream in(m_log);
    std::string line;
    while (std::getline(in, line)) {
        try {
            // A line caught half written fails to decode and is skipped; a later call can read it
            // whole.
            out.push_back(JSONValue::decode(line));
        } catch (...) {
        }
    }
    return out;
}

// Each poll offers the whole log again, so the predicate sees old lines repeatedly and may match
// one from before the call. The first match in log order is returned.
std::optional<JSONValue> FakeCodex::waitForReceived(const std::function<bool(const JSONValue &)> &predicate,
                                                    std::chrono::milliseconds timeout) const
{
    std::optional<JSONValue> found;
    testing_support::spinUntil(
        [&] {
            for (const auto &line : received())
                if (predicate(line)) {
                    found = line;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

// Counts the non-empty lines of the starts log; a missing file counts as zero.
size_t FakeCodex::startCount() const
{
    std::ifstream in(m_starts);
    size_t count = 0;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            ++count;
    return count;
}

// Not a coroutine itself: it hands on the client's task, so this object is not used by the task
// through a captured pointer.
QCoro::Task<std::shared_ptr<CodexAppServerClient>> FakeCodex::start(LiveTraceRecorderPtr trace,
                                                                    CodexAppServerClient::StartOptions options) const
{
    return CodexAppServerClient::start(executable(), std::move(trace), options);
}

std::shared_ptr<CodexAppServerClient> FakeCodex::startSync(LiveTraceRecorderPtr trace,
                                                           CodexAppServerClient::StartOptions options) const
{
    return testing_support::runSync(start(std::move(trace), options));
}

// ---- CodexAppServerClientTestPeer ----

std::shared_ptr<CodexAppServerClient> CodexAppServerClientTestPeer::makeIdle(LiveTraceRecorderPtr trace)
{
    return CodexAppServerClient::attach(std::make_shared<MemoryCodexTransport>(), std::move(trace));
}

MemoryCodexTransport &CodexAppServerClientTestPeer::transport(CodexAppServerClient &client)
{
    // The reference cast throws std::bad_cast when the client runs over another kind of transport,
    // for instance one from FakeCodex::start().
    return dynamic_cast<MemoryCodexTransport &>(client.m_protocol.transport());
}

// Unlike received(), this lets a decoding error through, so a malformed line from the client fails
// the test.
std::vector<JSONValue> CodexAppServerClientTestPeer::takeWritten(CodexAppServerClient &client)
{
    std::vector<JSONValue> out;
    for (const auto &line : transport(client).takeWritten())
        out.push_back(JSONValue::decode(line));
    return out;
}

void CodexAppServerClientTestPeer::feed(CodexAppServerClient &client, const JSONValue &message)
{
    transport(client).feedOutputLine(message.jsonData(true));
}

void CodexAppServerClientTestPeer::feedLine(CodexAppServerClient &client, std::string_view line)
{
    transport(client).feedOutputLine(line);
}

void CodexAppServerClientTestPeer::fail(CodexAppServerClient &client, const std::string &text)
{
    transport(client).end(text);
}

void CodexAppServerClientTestPeer::breakPipe(CodexAppServerClient &client)
{
    transport(client).breakPipe();
}

// Returns the lines taken during this call, in order, including those that got no reply.
std::vector<JSONValue> CodexAppServerClientTestPeer::serveUntil(CodexAppServerClient &client,
                                                                const std::function<bool()> &done,
                                                                const Handler &handler,
                                                                std::chrono::milliseconds watchdog)
{
    std::vector<JSONValue> all;
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        auto lines = takeWritten(client);
        for (const auto &line : lines) {
            all.push_back(line);
            const JSONValue *method = line["method"];
            const JSONValue *id = line["id"];
            // Notifications have no id and the client's own replies have no method; both are
            // recorded but not answered. Without a handler, requests also stay open.
            if (!method || !id || !handler)
                continue;
            const JSONValue *params = line["params"];
            auto result = handler(*method->stringValue(), params ? *params : JSONValue());
            // An empty result leaves the request pending, which lets a test study a client that
            // waits.
            if (!result)
                continue;
            // The subscript gives null for anything but an object, so arrays, texts and null go
            // out as plain results. The id is echoed as received and keeps its kind.
            if (const JSONValue *error = (*result)["$error"])
                feed(client, JSONValue::object({{"id", *id}, {"error", *error}}));
            else
                feed(client, JSONValue::object({{"id", *id}, {"result", *result}}));
        }
        // done() counts only after a pass that took no lines. Replies fed in this pass thus get
        // another turn of the event loop, and the lines they cause are collected too.
        if (lines.empty() && done())
            return all;
        if (std::chrono::steady_clock::now() > deadline)
            testing_support::watchdogExpired("serveUntil");
    }
}

std::vector<CodexHistoryEntry> CodexAppServerClientTestPeer::history(CodexAppServerClient &client,
                                                                     const std::string &sessionId)
{
    return client.m_sessions.historyEntries(sessionId);
}

// Writes directly to the client's session store, so a test can prepare history without feeding
// messages.
void CodexAppServerClientTestPeer::record(CodexAppServerClient &client, const std::string &sessionId,
                                          std::optional<std::string> key, const std::string &line)
{
    client.m_sessions.recordHistoryLine(sessionId, key, line);
}

std::vector<std::string> CodexAppServerClientTestPeer::collectUnread(CodexAppServerClient &client,
                                                                     const std::string &sessionId, int64_t after)
{
    return client.m_sessions.collectUnreadLines(sessionId, after);
}
