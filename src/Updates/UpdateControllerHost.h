// What the update controller needs of the running application: bring it forward, raise the
// updater's status windows, start a new instance, quit. Main thread.
#pragma once

#include <QString>

#include <functional>
#include <optional>

class UpdateControllerHost {
public:
    virtual ~UpdateControllerHost() = default;

    virtual void activateApplication() = 0;
    // Windows that show the updater's own progress and alerts.
    virtual void raiseUpdaterStatusWindows() = 0;
    // Starts the installed program as a new instance; completion gets the error's description
    // when it could not be started (it may be called later, on any thread).
    virtual void openNewInstance(std::function<void(std::optional<QString> error)> completion) = 0;
    virtual void terminate() = 0;
};
