// What the updater tells its owner, step by step, and the one question it asks. Every call
// comes on the main thread.
#pragma once

#include "Updates/AppcastItem.h"
#include "Updates/UpdateError.h"

#include <functional>
#include <optional>

// Installs the waiting update at once; returns the error when it could not, in which case the
// running application is left as it was. Main thread.
using ImmediateInstallationBlock = std::function<std::optional<UpdateError>()>;

class UpdaterDelegate {
public:
    enum class UpdateCheck { updates, updatesInBackground };

    virtual ~UpdaterDelegate() = default;

    virtual void willDownloadUpdate(const AppcastItem &item) = 0;
    virtual void didDownloadUpdate(const AppcastItem &item) = 0;
    virtual void failedToDownloadUpdate(const AppcastItem &item, const UpdateError &error) = 0;
    virtual void userDidCancelDownload() = 0;
    virtual void updaterDidNotFindUpdate() = 0;
    virtual void didFindValidUpdate(const AppcastItem &item) = 0;
    // The update is unpacked and checked; it is installed when the application quits, or at once
    // through the block. Returns whether the delegate took the block.
    virtual bool willInstallUpdateOnQuit(const AppcastItem &item, ImmediateInstallationBlock immediateInstall) = 0;
    virtual void didFinishUpdateCycle(UpdateCheck check, const std::optional<UpdateError> &error) = 0;
    virtual void didAbortWithError(const UpdateError &error) = 0;
    // Asked at start when the user has not yet chosen whether to check automatically.
    virtual bool updaterShouldPromptForPermissionToCheckForUpdates() = 0;
};
