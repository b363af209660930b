/*
 * Builds the user driver first and hands the updater a plain pointer to it; the members'
 * declaration order also destroys the updater before the driver.
 */
#include "Updates/StandardUpdaterController.h"

StandardUpdaterController::StandardUpdaterController(UpdaterConfiguration configuration,
                                                     UpdaterDelegate *updaterDelegate,
                                                     UserDriverDelegate *userDriverDelegate)
    : m_userDriver(std::make_unique<UpdateUserDriver>(userDriverDelegate)),
      m_updater(std::make_unique<Updater>(std::move(configuration), updaterDelegate, m_userDriver.get()))
{
}
