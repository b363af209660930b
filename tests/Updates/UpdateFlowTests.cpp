// The update controller with the real updater against a feed served on 127.0.0.1: each way an
// update can arrive ends in the right menu state, and nothing outside the installed folder changes.
#include "Updates/SparkleUpdateController.h"
#include "Updates/UpdateTestSupport.h"

#include "support/AsyncTestSupport.h"

#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace update_test;
using namespace std::chrono_literals;
using testing::HasSubstr;
namespace fs = std::filesystem;
using MenuState = SparkleUpdateController::MenuState;

// Counts the requests the controller makes to the application instead of carrying them out, so a
// test can run through relaunch and quit within its own process.
class RecordingHost : public UpdateControllerHost {
public:
    void activateApplication() override { ++activations; }
    void raiseUpdaterStatusWindows() override { ++raises; }
    // Completes before it returns, so the counters and the menu state can be checked right after
    // performMenuAction. An empty relaunchError reports a successful start.
    void openNewInstance(std::function<void(std::optional<QString>)> completion) override
    {
        ++relaunches;
        completion(relaunchError);
    }
    void terminate() override { ++terminations; }

    int activations = 0;
    int raises = 0;
    int relaunches = 0;
    int terminations = 0;
    std::optional<QString> relaunchError;
};

// Shared by many tests; the signature is made in each test, because each fixture has its own key.
const std::string kValidArchive = releaseArchive("2.0.0", "2.0").tarGz();

// Holds an installed release 1.0.0, a feed server, a signing key and a recorder for log lines,
// alerts and menu changes. A test calls offer to publish an archive, makeController to start the
// controller, and then drives it through the menu action. The members are public because the setup
// functions of the failure cases use them from outside the class.
class UpdateFlow : public testing::Test {
public:
    UpdateFlow()
    {
        writeFile(installed() / "torvane-release", "version=1.0.0\ndisplayVersion=1.0\n");
        writeFile(installed() / "bin/torvane", "#!/bin/sh\necho 1.0.0\n", 0755);
        // This file name exists in the old release alone, so its absence later shows that the
        // folder was replaced and not merged.
        writeFile(installed() / "lib/data-1.0.0.txt", "release 1.0.0");
        writeFile(root() / "outside/victim.txt", "original");
        fs::create_directories(root() / "downloads");
        // The mode the updater gives its download folder, so the folder already looks as it will
        // afterwards when the whole root is compared.
        fs::permissions(root() / "downloads", fs::perms::owner_all);
    }

    fs::path root() const { return m_root.path(); }
    // One level below opt, so that anything the updater puts beside the installed folder can be
    // found by listing opt.
    fs::path installed() const { return root() / "opt/app"; }

    UpdaterConfiguration configuration()
    {
        UpdaterConfiguration configuration;
        configuration.feedURL = m_server.url("/appcast.xml").toString();
        configuration.publicEDKey = m_key.publicKeyBase64();
        configuration.currentVersion = "1.0.0";
        configuration.displayVersion = "1.0";
        configuration.installDirectory = installed();
        configuration.downloadDirectory = root() / "downloads";
        // The test server speaks plain HTTP, which is otherwise refused.
        configuration.allowInsecureLoopback = true;
        // Far longer than a test runs, so that the scheduled check does not interfere. Tests of
        // that check shorten the delay.
        configuration.launchCheckDelay = 1h;
        // Kept in a second temporary folder: settings written during a check would otherwise
        // change the snapshot of root.
        configuration.settings = std::make_shared<QSettings>(
            QString::fromStdString(m_settingsDir.path() + "/updates.ini"), QSettings::IniFormat);
        return configuration;
    }

    // Log lines are captured from construction on, since the callback is passed in. Alerts and
    // menu changes are recorded from the moment the hooks below are set, so a change signalled
    // while constructing is not in m_states.
    SparkleUpdateController &makeController(UpdaterConfiguration configuration)
    {
        m_controller = std::make_unique<SparkleUpdateController>(SparkleUpdateController::Dependencies{
            std::move(configuration), m_host, [this](const QString &line) { m_log.push_back(line.toStdString()); }});
        // Collects alerts instead of showing windows.
        m_controller->updaterController().userDriver().setPresenter(
            [this](const UpdateAlert &alert) { m_alerts.push_back(alert); });
        // State and title are read when the signal arrives, so the two lists keep the same length
        // and order.
        QObject::connect(m_controller.get(), &SparkleUpdateController::menuStateChanged, [this] {
            m_states.push_back(m_controller->menuState());
            m_titles.push_back(m_controller->menuTitle().toStdString());
        });
        return *m_controller;
    }

    SparkleUpdateController &makeController() { return makeController(configuration()); }

    // Serves the feed with one item for this archive, signed as asked.
    void offer(const std::string &archive, const QString &version, const QString &displayVersion,
               std::optional<QString> signature, FeedServer::Route archiveRoute = {},
               std::optional<uint64_t> announcedLength = std::nullopt)
    {
        // Built with an explicit size, because the archive is binary and may contain zero bytes.
        archiveRoute.body = QByteArray(archive.data(), qsizetype(archive.size()));
        m_server.setRoute("/torvane.tar.gz", archiveRoute);
        // The archive address is relative, so the updater has to resolve it against the feed
        // address. A missing signature makes the item unsigned, and announcedLength lets a case
        // state a size that differs from the real one.
        m_server.setRoute("/appcast.xml",
                          {appcast({{version, displayVersion, QUrl("torvane.tar.gz"),
                                     announcedLength.value_or(archive.size()), signature}})});
    }

    // The same, shown under its build version.
    void offer(const std::string &archive, const QString &version, std::optional<QString> signature,
               FeedServer::Route archiveRoute = {})
    {
        offer(archive, version, version, std::move(signature), std::move(archiveRoute));
    }

    // Needs the whole line to match; loggedStart accepts a prefix, for messages whose ending
    // varies.
    bool logged(const std::string &text) const
    {
        return std::any_of(m_log.begin(), m_log.end(), [&](const std::string &line) { return line == text; });
    }
    bool loggedStart(const std::string &prefix) const
    {
        return std::any_of(m_log.begin(), m_log.end(),
                           [&](const std::string &line) { return line.starts_with(prefix); });
    }
    std::string logText() const
    {
        std::string text;
        for (const auto &line : m_log)
            text += line + "\n";
        return text;
    }

    // Runs the menu action and waits for the cycle's end.
    void checkAndWait(SparkleUpdateController &controller)
    {
        controller.performMenuAction();
        // This relies on the session being open when performMenuAction returns; otherwise the wait
        // would end at once. On a timeout the assertion leaves this helper, and the calling test
        // goes on to its own checks.
        ASSERT_TRUE(testing_support::spinUntil(
            [&] { return !controller.updaterController().updater().sessionInProgress(); }, 20s));
        testing_support::spinFor(20ms);  // the queued state changes land
    }

    testing_support::TempDir m_root;
    testing_support::TempDir m_settingsDir;
    FeedServer m_server;
    SigningKey m_key;
    std::shared_ptr<RecordingHost> m_host = std::make_shared<RecordingHost>();
    std::vector<std::string> m_log;
    std::vector<UpdateAlert> m_alerts;
    std::vector<MenuState> m_states;
    std::vector<std::string> m_titles;
    // Declared last and so destroyed first, while the lists, the host and the server that its
    // callbacks use still exist.
    std::unique_ptr<SparkleUpdateController> m_controller;
};

TEST_F(UpdateFlow, ValidUpdateIsDownloadedThenInstalledWithOneRelaunch)
{
    const std::string archive = releaseArchive("2.0.0", "2.0").tarGz();
    // The signature covers the compressed bytes exactly as they are served.
    offer(archive, "2.0.0", "2.0", m_key.signatureBase64(archive));
    auto &controller = makeController();
    const auto outsideBefore = snapshot(root() / "outside");

    checkAndWait(controller);
    EXPECT_EQ(controller.menuState(), MenuState::restartToUpdate) << logText();
    // Exactly two changes, and both show the display version 2.0, not the build version 2.0.0.
    EXPECT_EQ(m_titles, (std::vector<std::string>{"Downloading Update (2.0)...", "Restart to Update"}));
    EXPECT_EQ(controller.pendingUpdateVersion(), QString("2.0"));
    EXPECT_FALSE(controller.downloadingVersion());
    EXPECT_TRUE(logged("Torvane Sparkle: Found valid update: version=2.0"));
    EXPECT_TRUE(logged("Torvane Sparkle: Starting update download: 2.0"));
    EXPECT_TRUE(logged("Torvane Sparkle: Update downloaded: 2.0"));
    // Still the old release until the user restarts; the download folder is emptied.
    EXPECT_EQ(readFile(installed() / "torvane-release"), "version=1.0.0\ndisplayVersion=1.0\n");
    EXPECT_TRUE(fs::is_empty(root() / "downloads"));
    EXPECT_EQ(m_host->relaunches, 0);

    // In the state restartToUpdate the same menu action installs instead of checking.
    controller.performMenuAction();
    EXPECT_EQ(m_host->relaunches, 1);
    EXPECT_EQ(m_host->terminations, 1);
    // A finished install clears the pending version and the installation block, so the menu is
    // ready for another check.
    EXPECT_EQ(controller.menuState(), MenuState::checkForUpdate);
    EXPECT_FALSE(controller.pendingUpdateVersion());
    EXPECT_FALSE(controller.holdsInstallationBlock());
    EXPECT_EQ(readFile(installed() / "torvane-release"), "version=2.0.0\ndisplayVersion=2.0\n");
    EXPECT_EQ(readFile(installed() / "lib/current.txt"), "release 2.0.0");
    EXPECT_FALSE(fs::exists(installed() / "lib/data-1.0.0.txt"));
    // Only the installed folder and the (empty) downloads folder remain beside the outside one.
    EXPECT_EQ(snapshot(root() / "outside"), outsideBefore);
    std::vector<std::string> besideInstalled;
    for (const auto &entry : fs::directory_iterator(installed().parent_path()))
        besideInstalled.push_back(entry.path().filename().string());
    // The unpacking folder next to the installation must be gone as well.
    EXPECT_EQ(besideInstalled, std::vector<std::string>{"app"});

    controller.performMenuAction();  // a new check, not a second install
    // The check started by the last action is allowed to end before the controller is destroyed.
    testing_support::spinUntil([&] { return !controller.updaterController().updater().sessionInProgress(); });
    EXPECT_EQ(m_host->relaunches, 1);
}

// One way an update can fail: setup publishes it, and logged is the start of the line that must
// give the reason.
struct FailureCase {
    const char *name;
    // Serves the feed and the archive of the case.
    std::function<void(UpdateFlow &)> setup;
    const char *logged;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class UpdateFlowCases : public UpdateFlow, public testing::WithParamInterface<FailureCase> { };

TEST_P(UpdateFlowCases, EndsInCheckForUpdateWithTheInstalledFolderUntouched)
{
    const FailureCase &c = GetParam();
    c.setup(*this);
    auto &controller = makeController();
    // Taken after the controller exists and before the check, over the whole root: installed,
    // outside and downloads. Leftovers in one of them make the comparison fail.
    const auto before = snapshot(root());

    checkAndWait(controller);
    EXPECT_EQ(controller.menuState(), MenuState::checkForUpdate) << logText();
    EXPECT_FALSE(controller.holdsInstallationBlock());
    EXPECT_FALSE(controller.downloadingVersion());
    EXPECT_TRUE(loggedStart(c.logged)) << logText();
    EXPECT_EQ(snapshot(root()), before) << logText();
    EXPECT_EQ(m_host->relaunches, 0);
    // A check the user asked for must end with a message, not with the log line alone.
    EXPECT_FALSE(m_alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateFlowCases,
    testing::Values(
        FailureCase{"Tampered",
                    [](UpdateFlow &flow) {
                        std::string archive = kValidArchive;
                        // Signed before the change below, so the signature belongs to the intact
                        // archive.
                        const QString signature = flow.m_key.signatureBase64(archive);
                        // One bit in the middle of the file.
                        archive[archive.size() / 2] ^= 0x01;
                        flow.offer(archive, "2.0.0", signature);
                    },
                    "Torvane Sparkle: Failed to download update: The signature of update 2.0.0 does not match"},
        FailureCase{"Unsigned", [](UpdateFlow &flow) { flow.offer(kValidArchive, "2.0.0", std::nullopt); },
                    "Torvane Sparkle: Failed to download update: Update 2.0.0 is not signed"},
        FailureCase{
            "SignedByAnotherKey",
            [](UpdateFlow &flow) { flow.offer(kValidArchive, "2.0.0", SigningKey().signatureBase64(kValidArchive)); },
            "Torvane Sparkle: Failed to download update: The signature of update 2.0.0 does not match"},
        FailureCase{"FeedOffersAnOlderVersion",
                    [](UpdateFlow &flow) {
                        // Correctly signed, but 0.9.0 is older than the installed 1.0.0, so the
                        // feed alone decides and there is no download error.
                        const std::string archive = releaseArchive("0.9.0", "0.9").tarGz();
                        flow.offer(archive, "0.9.0", flow.m_key.signatureBase64(archive));
                    },
                    "Torvane Sparkle: No update available"},
        FailureCase{"SignedArchiveOfAnOlderVersion",
                    [](UpdateFlow &flow) {
                        const std::string archive = releaseArchive("0.9.0", "0.9").tarGz();
                        // The feed claims 2.0.0 and the signature is valid, so the version inside
                        // the unpacked archive is what gives it away. This keeps an old signed
                        // release from being offered under a new number.
                        flow.offer(archive, "2.0.0", flow.m_key.signatureBase64(archive));
                    },
                    "Torvane Sparkle: Failed to download update: The update holds version 0.9.0, which is not newer"},
        FailureCase{"TruncatedDownload",
                    [](UpdateFlow &flow) {
                        FeedServer::Route route;
                        // The body stops halfway, while the feed announces the full length.
                        route.sendOnly = qint64(kValidArchive.size() / 2);
                        flow.offer(kValidArchive, "2.0.0", flow.m_key.signatureBase64(kValidArchive), route);
                    },
                    "Torvane Sparkle: Failed to download update: The update download is incomplete"},
        FailureCase{"LargerThanAnnounced",
                    [](UpdateFlow &flow) {
                        // The feed announces 100 bytes less than the server sends.
                        flow.offer(kValidArchive, "2.0.0", "2.0.0", flow.m_key.signatureBase64(kValidArchive), {},
                                   kValidArchive.size() - 100);
                    },
                    "Torvane Sparkle: Failed to download update: The update download is larger than the"},
        FailureCase{"RedirectedToPlainHttpElsewhere",
                    [](UpdateFlow &flow) {
                        FeedServer::Route route;
                        // The exception for loopback must not carry over to the target of a
                        // redirect. Names under .invalid never resolve, so no outside server can
                        // be reached.
                        route.redirectTo = "http://updates.invalid/torvane.tar.gz";
                        flow.offer(kValidArchive, "2.0.0", flow.m_key.signatureBase64(kValidArchive), route);
                    },
                    "Torvane Sparkle: Failed to download update: Updates are only fetched over HTTPS, not from "
                    "http://updates.invalid/"},
        FailureCase{"ArchiveEscapingItsFolder",
                    [](UpdateFlow &flow) {
                        // The archive is unpacked into an app folder inside a temporary folder
                        // beside the installation. Three steps up lead from there through the
                        // temporary folder and opt to root, and so to the victim file. The valid
                        // signature means that the extractor has to refuse it.
                        const std::string archive =
                            releaseArchive("2.0.0", "2.0").file("../../../outside/victim.txt", "owned").tarGz();
                        flow.offer(archive, "2.0.0", flow.m_key.signatureBase64(archive));
                    },
                    "Torvane Sparkle: Failed to download update: The update archive was rejected: member "},
        FailureCase{"ArchiveLinkingOutOfItsFolder",
                    [](UpdateFlow &flow) {
                        // Counted from lib, the first step reaches the unpacked folder and the
                        // second already leaves it.
                        const std::string archive =
                            releaseArchive("2.0.0", "2.0").symlink("./lib/escape", "../../../outside").tarGz();
                        flow.offer(archive, "2.0.0", flow.m_key.signatureBase64(archive));
                    },
                    "Torvane Sparkle: Failed to download update: The update archive was rejected: symbolic link"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UpdateFlow, PlainHttpIsRefusedAwayFromLoopback)
{
    auto configuration = this->configuration();
    // The loopback allowance is still on in this configuration, so the host name alone makes the
    // difference. The feed itself is refused, hence "aborted" and not a failed download.
    configuration.feedURL = "http://updates.invalid/appcast.xml";
    auto &controller = makeController(configuration);
    checkAndWait(controller);
    EXPECT_TRUE(loggedStart("Torvane Sparkle: Update aborted: Updates are only fetched over HTTPS")) << logText();
    EXPECT_EQ(controller.menuState(), MenuState::checkForUpdate);
}

TEST_F(UpdateFlow, WithoutASigningKeyNothingIsInstalled)
{
    offer(kValidArchive, "2.0.0", "2.0", m_key.signatureBase64(kValidArchive));
    auto configuration = this->configuration();
    // The item is properly signed, but without a key nothing can be verified, and that must count
    // as a failure rather than as a reason to skip the check.
    configuration.publicEDKey.clear();
    auto &controller = makeController(configuration);
    checkAndWait(controller);
    EXPECT_TRUE(loggedStart("Torvane Sparkle: Failed to download update: No update signing key is configured"))
        << logText();
    EXPECT_EQ(controller.menuState(), MenuState::checkForUpdate);
}

TEST_F(UpdateFlow, SettingOverridesTheBuiltInKey)
{
    offer(kValidArchive, "2.0.0", "2.0", m_key.signatureBase64(kValidArchive));
    auto configuration = this->configuration();
    // A fresh key that did not sign the archive. The update can be accepted only if the stored
    // setting takes precedence.
    configuration.publicEDKey = SigningKey().publicKeyBase64();
    configuration.settings->setValue(UpdaterConfiguration::kPublicKeyKey, m_key.publicKeyBase64());
    auto &controller = makeController(configuration);
    checkAndWait(controller);
    EXPECT_EQ(controller.menuState(), MenuState::restartToUpdate) << logText();
}

TEST_F(UpdateFlow, FailedInstallKeepsTheRunningReleaseAndSaysSo)
{
    offer(kValidArchive, "2.0.0", "2.0", m_key.signatureBase64(kValidArchive));
    auto &controller = makeController();
    checkAndWait(controller);
    ASSERT_EQ(controller.menuState(), MenuState::restartToUpdate) << logText();
    // Something removes the unpacked program before the user restarts.
    for (const auto &entry : fs::directory_iterator(installed().parent_path()))
        if (entry.path().filename().string().starts_with(".app-update-"))
            fs::remove(entry.path() / "app/bin/torvane");
    // Covers the installed folder alone, because the temporary folder beside it has just been
    // altered and is expected to disappear.
    const auto before = snapshot(installed());

    controller.performMenuAction();
    // The install fails before the host is asked for anything, so the running release stays open.
    EXPECT_EQ(m_host->relaunches, 0);
    EXPECT_EQ(m_host->terminations, 0);
    EXPECT_EQ(snapshot(installed()), before);
    EXPECT_TRUE(loggedStart("Torvane Sparkle: Update install failed: The update could not be installed")) << logText();
    ASSERT_FALSE(m_alerts.empty());
    // The failure is also the latest alert the user gets, not just a log line.
    EXPECT_EQ(m_alerts.back().kind, UpdateAlert::Kind::installFailed);
    // One entry is left in opt, the installed folder: a failed install removes its unpacked files
    // too.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(UpdateFlow, ScheduledCheckDownloadsByItselfAndQuitInstallsWithoutRelaunch)
{
    offer(kValidArchive, "2.0.0", "2.0", m_key.signatureBase64(kValidArchive));
    auto configuration = this->configuration();
    configuration.launchCheckDelay = 10ms;
    auto &controller = makeController(configuration);
    // No menu action here; the launch check runs after 10 ms and downloads on its own.
    ASSERT_TRUE(testing_support::spinUntil([&] { return controller.menuState() == MenuState::restartToUpdate; }))
        << logText();
    // A scheduled download that succeeds stays quiet, unlike a check from the menu.
    EXPECT_TRUE(m_alerts.empty());

    // The path taken when the user quits: the files are swapped, but no new instance is opened.
    controller.updaterController().updater().installPendingUpdateOnQuit();
    EXPECT_EQ(readFile(installed() / "torvane-release"), "version=2.0.0\ndisplayVersion=2.0\n");
    EXPECT_EQ(m_host->relaunches, 0);
}

TEST_F(UpdateFlow, ScheduledCheckWithoutAutomaticDownloadsOnlyTellsTheUser)
{
    offer(kValidArchive, "2.0.0", "2.0", m_key.signatureBase64(kValidArchive));
    auto configuration = this->configuration();
    configuration.launchCheckDelay = 10ms;
    // Stored before the controller is made, so that the start-up policy finds a choice and leaves
    // it alone.
    configuration.settings->setValue(UpdaterConfiguration::kAutomaticDownloadsKey, false);
    auto &controller = makeController(configuration);
    ASSERT_TRUE(testing_support::spinUntil([&] { return !m_alerts.empty(); })) << logText();
    EXPECT_EQ(m_alerts[0].kind, UpdateAlert::Kind::updateAvailable);
    // The feed was read, but the archive was not fetched.
    EXPECT_EQ(m_server.requestCount("/torvane.tar.gz"), 0);
    EXPECT_EQ(controller.menuState(), MenuState::checkForUpdate);
    // After the alert the application comes forward, then the updater's windows half a second later.
    ASSERT_TRUE(testing_support::spinUntil([&] { return m_host->raises == 1; }));
    EXPECT_EQ(m_host->activations, 1);
}

TEST_F(UpdateFlow, MenuActionDuringADownloadDoesNothingAndCancelReturnsToCheck)
{
    FeedServer::Route held;
    // The server keeps the archive response back, so the download stays open for as long as the
    // test needs it.
    held.hold = true;
    offer(kValidArchive, "2.0.0", "2.0", m_key.signatureBase64(kValidArchive), held);
    auto &controller = makeController();
    controller.performMenuAction();
    ASSERT_TRUE(testing_support::spinUntil([&] { return controller.menuState() == MenuState::downloadingUpdate; }));
    EXPECT_EQ(controller.menuTitle(), "Downloading Update (2.0)...");
    // The first action may itself have activated the application, so the count is compared before
    // and after instead of with zero.
    const int activations = m_host->activations;
    controller.performMenuAction();
    EXPECT_EQ(m_host->activations, activations);
    // A second request would mean that the action had started another check.
    EXPECT_EQ(m_server.requestCount("/appcast.xml"), 1);

    controller.updaterController().updater().cancelDownload();
    // Lets the queued state changes arrive before the state is read.
    testing_support::spinFor(20ms);
    EXPECT_TRUE(logged("Torvane Sparkle: User canceled update download"));
    EXPECT_EQ(controller.menuState(), MenuState::checkForUpdate);
    EXPECT_FALSE(controller.downloadingVersion());
    // Canceling removes the partial file as well.
    EXPECT_TRUE(fs::is_empty(root() / "downloads"));
    m_server.releaseHeld();
}

// The policy and the coupled settings.

TEST_F(UpdateFlow, FirstLaunchTurnsBothSettingsOnBeforeStarting)
{
    auto configuration = this->configuration();
    // Without a feed the updater still starts, and the log shows the address as (nil).
    configuration.feedURL.clear();
    auto &controller = makeController(configuration);
    const Updater &updater = controller.updaterController().updater();
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());
    EXPECT_TRUE(updater.automaticallyDownloadsUpdates());
    // The whole log is compared, so the order counts: the policy is applied first, then the
    // updater reports the values it starts with.
    EXPECT_EQ(m_log,
              (std::vector<std::string>{
                  "Torvane Sparkle: Applied automatic update policy: autoChecks=true autoDownloads=true",
                  "Torvane Sparkle: Sparkle updater initialized: autoChecks=true autoDownloads=true feed=(nil)"}));
    EXPECT_EQ(controller.feedURLText(), "Not configured");
    EXPECT_EQ(controller.menuTitle(), "Check for Updates...");
}

TEST_F(UpdateFlow, StoredChoicesStandAndTheSettersKeepThemCoupled)
{
    auto configuration = this->configuration();
    // A stored false is a choice, and the first-launch policy must not turn it back on.
    configuration.settings->setValue(UpdaterConfiguration::kAutomaticChecksKey, false);
    configuration.settings->setValue(UpdaterConfiguration::kAutomaticDownloadsKey, false);
    auto &controller = makeController(configuration);
    const Updater &updater = controller.updaterController().updater();
    EXPECT_FALSE(updater.automaticallyChecksForUpdates());
    EXPECT_FALSE(updater.automaticallyDownloadsUpdates());
    EXPECT_EQ(controller.feedURLText(), m_server.url("/appcast.xml").toString());

    // Automatic downloads need automatic checks, so switching downloads on switches checks on too.
    controller.setAutomaticallyDownloadsUpdates(true);
    EXPECT_TRUE(updater.automaticallyChecksForUpdates());
    EXPECT_TRUE(logged("Torvane Sparkle: Updated automatic downloads: autoChecks=true autoDownloads=true"));
    // The reverse: without checks there can be no automatic downloads.
    controller.setAutomaticallyChecksForUpdates(false);
    EXPECT_FALSE(updater.automaticallyDownloadsUpdates());
    EXPECT_TRUE(logged("Torvane Sparkle: Updated automatic checks: autoChecks=false autoDownloads=false"));
    // Switching checks back on does not bring downloads back; that remains a separate choice.
    controller.setAutomaticallyChecksForUpdates(true);
    EXPECT_FALSE(updater.automaticallyDownloadsUpdates());
    // The settings object is shared with the controller through a shared_ptr, so its writes are
    // visible here.
    EXPECT_TRUE(configuration.settings->contains(UpdaterConfiguration::kAutomaticDownloadsKey));
}

TEST(PackReleaseScript, PacksASignedUpdateThatInstalls)
{
    // The release script's archive and feed item go through the whole flow.
    testing_support::TempDir work;
    const fs::path dir = work.path();
    writeFile(dir / "new/torvane-release", "version=3.1.0\ndisplayVersion=3.1\n");
    writeFile(dir / "new/bin/torvane", "#!/bin/sh\n", 0755);
    writeFile(dir / "new/resources/codex-vendor/bin/codex", "codex", 0755);
    // A relative link, to show that the script packs it as a link and the updater restores it.
    fs::create_symlink("codex-vendor/bin/codex", dir / "new/resources/codex");
    const QString script = QStringLiteral(TORVANE_TEST_SOURCE_DIR "/../tools/pack-release.sh");

    QProcess newKey;
    newKey.start(script, {"--new-key", QString::fromStdString((dir / "key.pem").string())});
    ASSERT_TRUE(newKey.waitForFinished(20000));
    ASSERT_EQ(newKey.exitCode(), 0) << newKey.readAllStandardError().toStdString();
    // The script prints the public key on standard output; the trailing newline would not be part
    // of the key.
    const QString publicKey = QString::fromLatin1(newKey.readAllStandardOutput().trimmed());
    // The private key file must give no access to the group or to others.
    EXPECT_EQ(fs::status(dir / "key.pem").permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    // Started before packing, because the script writes the server's address into the feed item.
    FeedServer server;
    QProcess pack;
    pack.start(script,
               {"--install-dir", QString::fromStdString((dir / "new").string()), "--key",
                QString::fromStdString((dir / "key.pem").string()), "--url-base", server.url("/r").toString(), "--out",
                QString::fromStdString((dir / "out").string())});
    ASSERT_TRUE(pack.waitForFinished(20000));
    ASSERT_EQ(pack.exitCode(), 0) << pack.readAllStandardError().toStdString();
    // The files are named after the display version 3.1, not after the version 3.1.0.
    const std::string item = readFile(dir / "out/torvane-3.1.item.xml");
    const std::string archive = readFile(dir / "out/torvane-3.1.tar.gz");
    server.setRoute("/r/torvane-3.1.tar.gz", {QByteArray(archive.data(), qsizetype(archive.size()))});
    // The script produces a single item, so the test wraps it in a feed that declares the sparkle
    // prefix, without which the XML would not parse.
    server.setRoute("/appcast.xml",
                    {QByteArray("<rss version=\"2.0\" "
                                "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>") +
                     QByteArray::fromStdString(item) + "</channel></rss>"});

    writeFile(dir / "opt/app/torvane-release", "version=3.0.0\ndisplayVersion=3.0\n");
    writeFile(dir / "opt/app/bin/torvane", "#!/bin/sh\n", 0755);
    UpdaterConfiguration configuration;
    configuration.feedURL = server.url("/appcast.xml").toString();
    configuration.publicEDKey = publicKey;
    configuration.currentVersion = "3.0.0";
    configuration.installDirectory = dir / "opt/app";
    // Not created here, unlike in the fixture: the updater has to make it, and its mode is checked
    // below.
    configuration.downloadDirectory = dir / "downloads";
    configuration.allowInsecureLoopback = true;
    configuration.launchCheckDelay = 1h;
    configuration.settings =
        std::make_shared<QSettings>(QString::fromStdString((dir / "settings.ini").string()), QSettings::IniFormat);
    auto host = std::make_shared<RecordingHost>();
    // Declared before the controller, whose log callback holds a reference to it.
    std::vector<std::string> log;
    SparkleUpdateController controller(
        {configuration, host, [&log](const QString &line) { log.push_back(line.toStdString()); }});
    controller.performMenuAction();
    ASSERT_TRUE(testing_support::spinUntil([&] { return controller.menuState() == MenuState::restartToUpdate; }));
    // Access for the owner alone, so other users cannot reach a download before it is verified and
    // unpacked.
    EXPECT_EQ(fs::status(dir / "downloads").permissions(), fs::perms::owner_all);
    // The second action installs, and as the host answers at once, the results can be read
    // directly afterwards.
    controller.performMenuAction();
    EXPECT_EQ(host->relaunches, 1);
    EXPECT_EQ(readFile(dir / "opt/app/torvane-release"), "version=3.1.0\ndisplayVersion=3.1\n");
    EXPECT_EQ(fs::read_symlink(dir / "opt/app/resources/codex"), "codex-vendor/bin/codex");
    // Reading through the link shows that its target was unpacked as well.
    EXPECT_EQ(readFile(dir / "opt/app/resources/codex"), "codex");
}

}  // namespace
