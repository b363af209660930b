// Owns the updater and its user driver; the update controller starts it after applying its
// policy. Main thread.
#pragma once

#include "Updates/Updater.h"
#include "Updates/UpdateUserDriver.h"

#include <memory>

class StandardUpdaterController {
public:
    StandardUpdaterController(UpdaterConfiguration configuration, UpdaterDelegate *updaterDelegate,
                              UserDriverDelegate *userDriverDelegate);

    void startUpdater() { m_updater->startUpdater(); }
    void checkForUpdates() { m_updater->checkForUpdates(); }
    Updater &updater() { return *m_updater; }
    const Updater &updater() const { return *m_updater; }
    UpdateUserDriver &userDriver() { return *m_userDriver; }

private:
    std::unique_ptr<UpdateUserDriver> m_userDriver;
    std::unique_ptr<Updater> m_updater;
};
