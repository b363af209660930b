// The host of a running application without windows of its own yet: starts the installed
// program again as a detached process and quits the event loop. Activation and status
// windows are left to the windows' own host. Main thread.
#pragma once

#include "Updates/UpdateControllerHost.h"

#include <filesystem>

class ProcessUpdateControllerHost : public UpdateControllerHost {
public:
    // program: the installed executable to start again.
    explicit ProcessUpdateControllerHost(std::filesystem::path program) : m_program(std::move(program)) { }

    void activateApplication() override { }
    void raiseUpdaterStatusWindows() override { }
    void openNewInstance(std::function<void(std::optional<QString> error)> completion) override;
    void terminate() override;

private:
    std::filesystem::path m_program;
};
