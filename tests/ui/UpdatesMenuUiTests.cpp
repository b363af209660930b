// The updates entry of the application menu tried as a person would, against a feed served on
// 127.0.0.1: "Check for Updates..." finds nothing newer and says so; then a signed newer release
// is found, downloads ("Downloading Update (99.0)..."), waits ("Restart to Update"), and choosing
// that installs it into the folder the program runs from and starts the new release.
#include "ui/MainWindowUi.h"

#include "Updates/UpdateTestSupport.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::spinUntil;
using update_test::FeedEntry;
using update_test::FeedServer;
using update_test::SigningKey;
using update_test::TarBuilder;

namespace {

const QString kUpToDate = QStringLiteral("^You're up to date!$");

// The release folder an update brings: its release file and a program that leaves a mark when
// the updated application starts it.
TarBuilder release(const std::string &version)
{
    TarBuilder archive;
    archive.directory("./")
        .file("./torvane-release", "version=" + version + "\ndisplayVersion=" + version + "\n")
        .directory("./bin/")
        .file("./bin/torvane", "#!/bin/sh\necho started > \"$(dirname \"$0\")/../started-" + version + "\"\n", 0755);
    return archive;
}

}  // namespace

class UpdatesMenuUi : public MainWindowUi {
protected:
    // The release this build is (the release file its install gets).
    static QString buildVersion()
    {
        QFile file(QStringLiteral(TORVANE_BUILD_RELEASE_FILE));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.startsWith("version="))
                return QString::fromUtf8(line.mid(8));
        return {};
    }

    // The application installed as a release folder of this build's version (its program linked
    // or copied from the build); the folder.
    QString installRelease()
    {
        const QString folder = desktop.scratchPath() + QStringLiteral("/Torvane");
        if (!QDir().mkpath(folder + QStringLiteral("/bin")))
            return {};
        const QString program = folder + QStringLiteral("/bin/torvane");
        if (::link(QFile::encodeName(DesktopSession::appProgram()).constData(), QFile::encodeName(program).constData()) !=
                0 &&
            !QFile::copy(DesktopSession::appProgram(), program))
            return {};
        if (!QFile::copy(QStringLiteral(TORVANE_BUILD_RELEASE_FILE), folder + QStringLiteral("/torvane-release")))
            return {};
        return folder;
    }

    QString appWindowNames()
    {
        QStringList names;
        for (const QString &window : desktop.visibleWindows(QStringLiteral(".*")))
            names << desktop.windowName(window);
        return names.join(QStringLiteral(" | "));
    }

    // Chooses the updates entry of the application menu from the keyboard.
    bool chooseUpdateEntry(const QString &main)
    {
        return desktop.focus(main) && desktop.key(QStringLiteral("alt+t")) && desktop.key(QStringLiteral("Down")) &&
            desktop.key(QStringLiteral("Return"));
    }

    // The application menu opened, photographed with its entries, and closed again.
    bool photographMenu(const QString &main, const QString &name)
    {
        if (!desktop.focus(main) || !desktop.key(QStringLiteral("alt+t")))
            return false;
        const bool shot = !desktop.screenshotWithPopups(main, name).isEmpty();
        return desktop.key(QStringLiteral("Escape")) && shot;
    }
};

TEST_F(UpdatesMenuUi, CheckForUpdatesFindsNothingNewerThenARelease_DownloadsItAndRestartsIntoIt)
{
    const QString folder = installRelease();
    ASSERT_FALSE(folder.isEmpty());
    SigningKey key;
    FeedServer feed;
    const QString current = buildVersion();
    ASSERT_FALSE(current.isEmpty());
    const QByteArray sameRelease = QByteArray::fromStdString(release(current.toStdString()).tarGz());
    feed.setRoute(QStringLiteral("/appcast.xml"),
                  {update_test::appcast({FeedEntry{current, current, feed.url(QStringLiteral("/torvane-same.tar.gz")),
                                                   uint64_t(sameRelease.size()),
                                                   key.signatureBase64(sameRelease.toStdString())}})});
    {
        QSettings settings(desktop.settingsFile(), QSettings::NativeFormat);
        settings.setValue(QStringLiteral("SUFeedURL"), feed.url(QStringLiteral("/appcast.xml")).toString());
        settings.setValue(QStringLiteral("SUPublicEDKey"), key.publicKeyBase64());
        // Only the menu checks: no scheduled check in the middle of the test.
        settings.setValue(QStringLiteral("SUEnableAutomaticChecks"), false);
        settings.setValue(QStringLiteral("SUAutomaticallyUpdate"), false);
    }
    QProcessEnvironment loopbackFeed;
    loopbackFeed.insert(QStringLiteral("TORVANE_UPDATE_ALLOW_LOOPBACK_HTTP"), QStringLiteral("1"));
    ASSERT_TRUE(desktop.launchApp(folder + QStringLiteral("/bin/torvane"), loopbackFeed)) << desktop.error().toStdString();
    const auto main = desktop.waitForWindow(kMainWindow);
    ASSERT_TRUE(main);
    ASSERT_TRUE(desktop.waitForWindow(kLoginWindow));
    EXPECT_TRUE(photographMenu(*main, QStringLiteral("updates-1-menu")));

    // Nothing newer: the program says so and the entry stays "Check for Updates...".
    ASSERT_TRUE(chooseUpdateEntry(*main));
    const auto upToDate = desktop.waitForWindow(kUpToDate, 60s);
    ASSERT_TRUE(upToDate) << "no up-to-date message; windows: " << appWindowNames().toStdString()
                          << "; feed requests: " << feed.requestCount(QStringLiteral("/appcast.xml"));
    EXPECT_EQ(feed.requestCount(QStringLiteral("/appcast.xml")), 1);
    EXPECT_FALSE(desktop.screenshot(*upToDate, QStringLiteral("updates-2-up-to-date")).isEmpty());
    ASSERT_TRUE(desktop.focus(*upToDate));
    ASSERT_TRUE(desktop.key(QStringLiteral("Return")));
    ASSERT_TRUE(desktop.waitForNoWindow(kUpToDate));

    // A newer release: found, its download held open by the server meanwhile.
    const QByteArray newer = QByteArray::fromStdString(release("99.0").tarGz());
    const QString archivePath = QStringLiteral("/torvane-99.0.tar.gz");
    feed.setRoute(archivePath, {newer, std::nullopt, true, std::nullopt});
    feed.setRoute(QStringLiteral("/appcast.xml"),
                  {update_test::appcast({FeedEntry{QStringLiteral("99.0"), QStringLiteral("99.0"), feed.url(archivePath),
                                                   uint64_t(newer.size()), key.signatureBase64(newer.toStdString())}})});
    ASSERT_TRUE(chooseUpdateEntry(*main));
    ASSERT_TRUE(spinUntil([&] { return feed.requestCount(archivePath) == 1; }, 60s)) << "no download";
    testing_support::spinFor(500ms);
    EXPECT_TRUE(photographMenu(*main, QStringLiteral("updates-3-downloading")));

    // The download ends and the checked release waits to be installed beside the installed one.
    feed.releaseHeld();
    const auto staged = [&] {
        for (const QString &name : QDir(desktop.scratchPath()).entryList({QStringLiteral(".Torvane-update-*")},
                                                                          QDir::Dirs | QDir::Hidden))
            if (QFile::exists(desktop.scratchPath() + u'/' + name + QStringLiteral("/Torvane/bin/torvane")))
                return true;
        return false;
    };
    ASSERT_TRUE(spinUntil(staged, 60s)) << "the update was not prepared";
    testing_support::spinFor(500ms);
    EXPECT_TRUE(desktop.visibleWindows(QStringLiteral("^Update failed$")).isEmpty());
    EXPECT_TRUE(photographMenu(*main, QStringLiteral("updates-4-restart-to-update")));

    // "Restart to Update": the folder now holds 99.0, this run ends and the new release starts.
    ASSERT_TRUE(chooseUpdateEntry(*main));
    ASSERT_TRUE(spinUntil([&] { return !desktop.appRunning(); }, 60s)) << "the program did not end";
    EXPECT_EQ(desktop.appExitCode(), std::optional<int>(0));
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(folder + QStringLiteral("/started-99.0")); }, 30s))
        << "the new release was not started";
    QFile manifest(folder + QStringLiteral("/torvane-release"));
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    EXPECT_TRUE(manifest.readAll().startsWith("version=99.0\n"));
}
