// App-server output, one line per input line, through a client over the
// in-memory transport: replies to requests held open (thread/read, resume,
// start, turn/start, model/list), notifications into history lines, approval
// requests into the approval book; then the history and approval operations
// of every thread the lines name. Anything may fail with CodexToolError; no
// crash, hang or leak is allowed.
#include "Codex/CodexAppServerClient.h"
#include "Codex/MemoryCodexTransport.h"
#include "Async/Outcome.h"

#include <QCoreApplication>

#include <set>

namespace {

// Runs a task beside the others; done once it ended either way.
template <typename T> QCoro::Task<> settle(QCoro::Task<T> task, std::shared_ptr<int> open)
{
    ++*open;
    auto outcome = awaitOutcome(std::move(task));
    co_await std::move(outcome);
    --*open;
}

QCoro::Task<std::optional<CodexSessionEvent>> nextEvent(AsyncStream<CodexSessionEvent> stream)
{
    co_return co_await stream.next();
}

void spin()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Each written line answered by nothing: only what the input carries reaches the client.
void drainWrites(MemoryCodexTransport &transport)
{
    transport.takeWritten();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    auto transport = std::make_shared<MemoryCodexTransport>();
    // Waits end soon, so the timers of failed calls do not pile up over millions of runs.
    CodexAppServerClient::StartOptions options;
    options.requestTimeout = std::chrono::milliseconds(50);
    auto client = CodexAppServerClient::attach(transport, nullptr, options);
    auto open = std::make_shared<int>(0);
    auto events = client->events("t1");

    // Requests with ids 1 to 5, whose replies the input may carry.
    settle(client->request("thread/read", JSONValue::object({{"threadId", "t1"}})), open);
    settle(client->resumeSession("t1", std::string("full_access"), std::nullopt), open);
    settle(client->startSession("/w", std::string("named"), std::nullopt, std::nullopt), open);
    settle(client->sendMessage("t1", "go", std::nullopt), open);
    settle(client->listModels(false), open);
    drainWrites(*transport);

    std::set<std::string> threads{"t1"};
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        transport->feedOutputLine(line);
        transport->feedErrorLine(line);
        try {
            const JSONValue value = JSONValue::decode(line);
            if (const JSONValue *params = value["params"])
                if (const JSONValue *threadId = (*params)["threadId"])
                    if (const std::string *text = threadId->stringValue(); text && threads.size() < 4)
                        threads.insert(*text);
        } catch (...) {
        }
        spin();
        drainWrites(*transport);
    }

    for (const auto &thread : threads) {
        settle(client->unreadProgress(thread), open);
        settle(client->historyCount(thread), open);
        settle(client->waitForProgress(thread, 0, std::chrono::duration<double>(0)), open);
        settle(client->markHistoryRead(thread, 2), open);
        settle(client->respondToApproval(thread, "approve", std::nullopt), open);
        settle(client->interrupt(thread), open);
        settle(client->cachedSummary(thread), open);
        spin();
        drainWrites(*transport);
    }
    while (events.bufferedCount() > 0)
        settle(nextEvent(events), open);

    // The peer goes away: everything still waiting fails and ends.
    transport->end("Codex app-server exited.");
    for (int i = 0; i < 100 && *open > 0; ++i)
        spin();
    if (*open > 0)
        std::abort();  // a call that never ends is a hang
    client.reset();
    spin();
    return 0;
}
