/*
 * Runs the Codex app-server as a child process and exchanges lines with it over its standard
 * streams. open starts the child and four threads: two readers, one writer and one that waits for
 * the exit. They work on a jointly owned Shared and post lines and the end to the home thread,
 * where the handlers run. write only queues a line and returns a OneShot that the writer
 * completes. close stops delivery and asks the child to end, while waitForEnd also joins the
 * threads.
 */
#include "Codex/ChildProcessCodexTransport.h"

#include "Async/ResumeContext.h"
#include "Codex/CodexToolError.h"
#include "Platform/ChildProcess.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace {

const std::string kExited = "Codex app-server exited.";

OneShot<> failedWrite(const std::string &reason)
{
    OneShot<> written;
    written.trySetError(std::make_exception_ptr(CodexToolError::appServerUnavailable(reason)));
    return written;
}

}  // namespace

// What the owned threads share with the transport. The handlers and the end flag are touched on the
// home thread only; the rest under the mutex.
struct ChildProcessCodexTransport::Shared : std::enable_shared_from_this<Shared> {
    struct Item {
        std::string bytes;
        // Shares its outcome with the OneShot that write returned, so the writer thread can
        // complete it.
        OneShot<> written;
    };

    ResumeContext home;
    Handlers handlers;
    bool endDelivered = false;
    std::shared_ptr<ChildProcess> child;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> items;
    bool inputFinished = false;
    std::optional<std::string> writeFailure;
    int readersRunning = 2;
    bool exited = false;

    // Home thread.
    void deliverLines(bool output, const std::vector<std::string> &lines)
    {
        // A copy, because a handler that calls close empties handlers, which would destroy the
        // function while it runs.
        auto handler = output ? handlers.outputLine : handlers.errorLine;
        for (const auto &line : lines) {
            // A handler may close the transport: nothing is delivered after that.
            if (!(output ? handlers.outputLine : handlers.errorLine))
                return;
            handler(line);
        }
    }
    void deliverEnd(const std::string &reason)
    {
        if (endDelivered)
            return;
        // Writer and watcher can both report an end; the first to arrive wins. After close the
        // handler is empty, so no end is delivered.
        endDelivered = true;
        if (auto ended = handlers.ended)
            ended(reason);
    }

    // Any thread.
    void postLines(bool output, std::vector<std::string> lines)
    {
        home.post([self = shared_from_this(), output, lines = std::move(lines)] { self->deliverLines(output, lines); });
    }
    void postEnd(std::string reason)
    {
        home.post([self = shared_from_this(), reason = std::move(reason)] { self->deliverEnd(reason); });
    }
    std::optional<Item> pop()
    {
        std::unique_lock lock(mutex);
        // Items come before the end flag: after inputFinished the queue is still drained, and only
        // then does pop return nothing and the writer stop.
        changed.wait(lock, [&] { return !items.empty() || inputFinished; });
        if (items.empty())
            return std::nullopt;
        Item item = std::move(items.front());
        items.pop_front();
        return item;
    }
    // The pipe broke: this and every later line fail with the reason.
    void failWrites(const std::string &reason)
    {
        std::deque<Item> dropped;
        {
            std::lock_guard lock(mutex);
            // The flag, the reason and the queue swap share one lock, so a concurrent write either
            // lands in dropped or sees writeFailure; none is left waiting.
            inputFinished = true;
            writeFailure = reason;
            dropped.swap(items);
        }
        changed.notify_all();
        for (auto &item : dropped)
            item.written.trySetError(std::make_exception_ptr(CodexToolError::appServerUnavailable(reason)));
    }
    void readerDone()
    {
        {
            std::lock_guard lock(mutex);
            --readersRunning;
        }
        changed.notify_all();
    }
    void markExited()
    {
        {
            std::lock_guard lock(mutex);
            exited = true;
        }
        changed.notify_all();
    }
    bool waitExited(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return exited; });
    }
    void waitReadersDone(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] { return readersRunning == 0; });
    }

    // Reads one stream until it ends, handing on each batch of whole non-empty lines; a last line
    // without a line feed is dropped.
    void readLines(bool output)
    {
        std::string buffer;
        // The length already searched for a line feed, so a long line arriving in pieces is not
        // searched anew. With "ab" kept and "c", a line feed and "d" read next, the search starts
        // at 2, yields "abc" and keeps "d" with scanned 1.
        size_t scanned = 0;
        for (;;) {
            const auto result = output ? child->readStandardOutput(buffer) : child->readStandardError(buffer);
            if (result != ChildProcess::ReadResult::data)
                break;
            std::vector<std::string> lines;
            size_t start = 0;
            size_t newline;
            while ((newline = buffer.find('\n', std::max(start, scanned))) != std::string::npos) {
                if (newline > start)
                    lines.emplace_back(buffer.data() + start, newline - start);
                start = newline + 1;
            }
            buffer.erase(0, start);
            scanned = buffer.size();
            if (!lines.empty())
                postLines(output, std::move(lines));
        }
        readerDone();
    }

    void writeLines(std::chrono::milliseconds grace)
    {
        while (auto item = pop()) {
            std::string error;
            if (!child->writeStandardInput(item->bytes, &error)) {
                const std::string reason = "Codex app-server stopped reading its input: " + error;
                item->written.trySetError(std::make_exception_ptr(CodexToolError::appServerUnavailable(reason)));
                failWrites(reason);
                child->closeStandardInput();
                // An exiting child is reported by the watcher, with its last replies delivered first.
                if (!waitExited(grace))
                    postEnd(reason);
                return;
            }
            // Reports that the write succeeded, not that the child has answered or acted on the
            // line.
            item->written.trySet();
        }
        // Reached once the queue is empty after inputFinished; the child then sees the end of its
        // input.
        child->closeStandardInput();
    }

    void watchExit(std::chrono::milliseconds grace)
    {
        child->waitForExit();
        markExited();
        // Replies the child wrote before it exited are still delivered.
        waitReadersDone(grace);
        // The wait above is bounded because a process started by the child may hold the pipes open
        // after the exit; this call releases readers still blocked by then.
        child->interruptReads();
        {
            std::lock_guard lock(mutex);
            inputFinished = true;
        }
        changed.notify_all();
        postEnd(kExited);
    }
};

ChildProcessCodexTransport::ChildProcessCodexTransport(Options options)
    : m_options(std::move(options)), m_shared(std::make_shared<Shared>())
{
}

ChildProcessCodexTransport::~ChildProcessCodexTransport()
{
    waitForEnd();
}

// Stops the child in rising steps: terminate through close, then kill if terminateGrace passes
// without an exit. interruptReads then frees blocked readers so that the joins can finish. A
// repeated call skips threads already joined.
void ChildProcessCodexTransport::waitForEnd()
{
    close();
    if (auto child = m_shared->child) {
        if (!m_shared->waitExited(m_options.terminateGrace))
            child->kill();
        m_shared->waitExited(m_options.terminateGrace);
        child->interruptReads();
    }
    for (auto &thread : m_threads)
        if (thread.joinable())
            thread.join();
}

bool ChildProcessCodexTransport::open(Handlers handlers, std::string *failure)
{
    auto shared = m_shared;
    try {
        // On failure no thread has been started and child stays null, so later writes fail with
        // kExited.
        shared->child = ChildProcess::start({.executable = m_options.executable, .arguments = m_options.arguments});
    } catch (const ChildProcessError &error) {
        if (failure)
            *failure = std::string("Codex app-server launch failed: ") + error.what();
        return false;
    }
    // Captures the caller's context as the home for the handlers. Both fields are set before the
    // first thread starts, since a reader may post at once.
    shared->home = ResumeContext::current();
    shared->handlers = std::move(handlers);
    const auto grace = m_options.exitDrainGrace;
    m_threads.emplace_back([shared] { shared->readLines(true); });
    m_threads.emplace_back([shared] { shared->readLines(false); });
    m_threads.emplace_back([shared, grace] { shared->writeLines(grace); });
    m_threads.emplace_back([shared, grace] { shared->watchExit(grace); });
    return true;
}

OneShot<> ChildProcessCodexTransport::write(std::string line)
{
    OneShot<> written;
    {
        std::lock_guard lock(m_shared->mutex);
        // Checked before inputFinished, which failWrites also sets, so the caller learns why the
        // pipe broke.
        if (m_shared->writeFailure)
            return failedWrite(*m_shared->writeFailure);
        if (m_shared->inputFinished || !m_shared->child)
            return failedWrite(kExited);
        m_shared->items.push_back({std::move(line), written});
    }
    m_shared->changed.notify_all();
    return written;
}

void ChildProcessCodexTransport::close()
{
    // Emptied first, so batches already posted to the home thread find no handler and are dropped.
    m_shared->handlers = {};
    {
        std::lock_guard lock(m_shared->mutex);
        // Lines queued before this are still tried by the writer; later writes are refused.
        m_shared->inputFinished = true;
    }
    m_shared->changed.notify_all();
    if (m_shared->child)
        m_shared->child->terminate();
}
