// The Codex transport over a `codex app-server` child process. Lives on the
// main thread; the blocking pipe I/O runs on four owned threads (standard
// output reader, standard error reader, standard input writer, exit watcher)
// that hand their results to the opening thread's event loop and are joined
// when the transport is destroyed. The child lives until the transport closes,
// whichever thread asked for it.
#pragma once

#include "Codex/CodexTransport.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class ChildProcessCodexTransport : public CodexTransport {
public:
    struct Options {
        std::string executable;
        std::vector<std::string> arguments;
        // How long to wait for the child's last output after it exited, and for its exit after it
        // stopped reading.
        std::chrono::milliseconds exitDrainGrace{2000};
        // A child that ignores SIGTERM is killed after this long.
        std::chrono::milliseconds terminateGrace{3000};
    };

    explicit ChildProcessCodexTransport(Options options);
    ~ChildProcessCodexTransport() override;

    bool open(Handlers handlers, std::string *failure) override;
    OneShot<> write(std::string line) override;
    void close() override;
    // At most twice terminateGrace: the child is killed when it ignores SIGTERM.
    void waitForEnd() override;

    struct Shared;

private:
    const Options m_options;
    std::shared_ptr<Shared> m_shared;
    std::vector<std::jthread> m_threads;
};
