/*
 * Plays the child process's pipes: write queues a line with an unsettled result, and takeWritten
 * hands the lines out and settles those results, so the caller decides when a write completes.
 * Peer output goes straight to the handlers given to open, until close clears them.
 */
#include "Codex/MemoryCodexTransport.h"

#include "Codex/CodexToolError.h"

bool MemoryCodexTransport::open(Handlers handlers, std::string *)
{
    m_handlers = std::move(handlers);
    return true;
}

OneShot<> MemoryCodexTransport::write(std::string line)
{
    OneShot<> written;
    if (m_closed || m_ended)
        written.trySetError(std::make_exception_ptr(CodexToolError::appServerUnavailable("Codex app-server exited.")));
    else
        m_written.push_back({std::move(line), written});
    return written;
}

void MemoryCodexTransport::close()
{
    m_closed = true;
    m_handlers = {};
}

std::vector<std::string> MemoryCodexTransport::takeWritten()
{
    std::vector<std::string> out;
    std::deque<Pending> pending;
    // Swapped out first, so a write made while results settle lands in the fresh queue and waits
    // for the next call.
    pending.swap(m_written);
    for (auto &item : pending) {
        if (m_broken) {
            item.written.trySetError(std::make_exception_ptr(CodexToolError::appServerUnavailable(*m_broken)));
            continue;
        }
        if (!item.line.empty() && item.line.back() == '\n')
            item.line.pop_back();
        out.push_back(std::move(item.line));
        item.written.trySet();
    }
    return out;
}

void MemoryCodexTransport::feedOutputLine(std::string_view line)
{
    if (m_handlers.outputLine && !line.empty())
        m_handlers.outputLine(line);
}

void MemoryCodexTransport::feedErrorLine(std::string_view line)
{
    if (m_handlers.errorLine && !line.empty())
        m_handlers.errorLine(line);
}

void MemoryCodexTransport::end(const std::string &reason)
{
    if (m_ended)
        return;
    m_ended = true;
    // Called through a copy: the handler may call close(), which would destroy the stored function
    // while it runs.
    if (auto ended = m_handlers.ended)
        ended(reason);
}

void MemoryCodexTransport::breakPipe(std::string reason)
{
    m_broken = std::move(reason);
}
