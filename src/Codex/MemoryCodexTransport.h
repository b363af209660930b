// An in-memory Codex transport for tests and benchmarks: written lines wait in
// a list until taken, and "app-server" output is handed to the handlers at
// once. Main thread only.
#pragma once

#include "Codex/CodexTransport.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

class MemoryCodexTransport : public CodexTransport {
public:
    bool open(Handlers handlers, std::string *failure) override;
    OneShot<> write(std::string line) override;
    void close() override;

    // Lines written since the last call, without their line feeds; each then counts as written (or fails
    // once the pipe is broken).
    std::vector<std::string> takeWritten();
    // Output of the peer, delivered now.
    void feedOutputLine(std::string_view line);
    void feedErrorLine(std::string_view line);
    void end(const std::string &reason);
    // Every later write fails as on a broken pipe (the line is not written).
    void breakPipe(std::string reason = "broken pipe");
    bool isClosed() const { return m_closed; }

private:
    struct Pending {
        std::string line;
        OneShot<> written;
    };
    Handlers m_handlers;
    std::deque<Pending> m_written;
    std::optional<std::string> m_broken;
    bool m_closed = false;
    bool m_ended = false;
};
