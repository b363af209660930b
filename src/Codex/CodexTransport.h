// The pipe under the Codex line protocol: whole lines to the app-server, its
// standard output and standard error line by line, and the end of the peer.
// Lives on the main thread: it is opened, written and closed there, and its
// handlers run there (never inside a call to write() or close()).
#pragma once

#include "Async/OneShot.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class CodexTransport {
public:
    struct Handlers {
        // One non-empty line of standard output, without its line feed.
        std::function<void(std::string_view line)> outputLine;
        // One non-empty line of standard error.
        std::function<void(std::string_view line)> errorLine;
        // Once: the peer is gone (exited, or stopped reading), with the reason shown to the user. Output
        // written before the end has been delivered.
        std::function<void(const std::string &reason)> ended;
    };

    virtual ~CodexTransport() = default;

    // Starts the peer and the delivery; false with the reason when the peer cannot start.
    virtual bool open(Handlers handlers, std::string *failure) = 0;
    // Queues one line (with its line feed). The one-shot is set once the line was written, or fails with
    // CodexToolError::appServerUnavailable when it cannot be.
    virtual OneShot<> write(std::string line) = 0;
    // Finishes the input and ends the peer; no handler runs afterwards.
    virtual void close() = 0;
    // Closes, then waits (bounded) until the peer has ended and nothing runs for it any more.
    // Blocks the caller; for the application's end.
    virtual void waitForEnd() { close(); }
};

using CodexTransportPtr = std::shared_ptr<CodexTransport>;
