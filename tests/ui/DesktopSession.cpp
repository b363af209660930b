/*
 * Runs the desktop program on a private X server, session bus and keyring, with local peers in
 * place of its services, and drives it from outside with command-line tools. start() has to
 * succeed before launchApp(), because it fills in the display, bus address, codex harness and log
 * path that the program's environment is built from. Window operations go through run(), which
 * starts one short-lived command and keeps this thread's event loop turning, so that peers living
 * in this process can still answer the program. Start-up failures leave their reason through
 * fail(), while window operations report theirs by an empty or false result.
 */
#include "ui/DesktopSession.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>

#include <csignal>

using namespace std::chrono_literals;
using testing_support::spinUntil;

namespace {

// The state is looked at first, so a process that has ended, or was never started, counts as
// finished without a wait.
bool waitFinished(QProcess &process, std::chrono::milliseconds timeout)
{
    return process.state() == QProcess::NotRunning ||
        spinUntil([&] { return process.state() == QProcess::NotRunning; }, timeout);
}

// Asks politely first and kills after 10 s, so a stuck process holds up the teardown for about 15
// s at most. A process that never started is left alone, which lets the destructor call this after
// a start() that failed halfway.
void stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!waitFinished(process, 10s)) {
        process.kill();
        waitFinished(process, 5s);
    }
}

}  // namespace

DesktopSession::DesktopSession() = default;

// Stops things in reverse order of need: the program while its display, bus and backend still
// exist, then the keyring before the bus it is registered on, and the X server last.
DesktopSession::~DesktopSession()
{
    if (m_app)
        stopProcess(*m_app);
    m_app.reset();
    if (m_backend.running())
        m_backend.stop();
    stopProcess(m_keyring);
    stopProcess(m_bus);
    stopProcess(m_xvfb);
}

// Collects the missing names instead of stopping at the first, so one message tells everything to
// install. An empty result means that the listed tools are present.
QString DesktopSession::missingTools()
{
    QStringList missing;
    for (const char *tool : {"Xvfb", "xdotool", "import", "dbus-daemon", "dbus-send", "gnome-keyring-daemon"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            missing << QString::fromLatin1(tool);
    if (codex_test::CodexTestHarness::codexProgram().isEmpty())
        missing << QStringLiteral("codex (tools/setup-deps.sh)");
    return missing.join(QStringLiteral(", "));
}

// Returns false so that a caller can record the reason and leave in one statement.
bool DesktopSession::fail(const QString &why)
{
    m_error = why;
    return false;
}

// With a null firstLine, success means only that the process was started; the caller must find out
// for itself when the service is ready. Otherwise this waits for one full line on standard output,
// which is how Xvfb and dbus-daemon report their address.
bool DesktopSession::startDaemon(QProcess &process, const QString &program, const QStringList &arguments,
                                 const QProcessEnvironment &environment, QByteArray *firstLine)
{
    process.setProcessEnvironment(environment);
    // Kept apart so that warnings on standard error cannot be taken for the address, and can still
    // be quoted in the failure message.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return fail(program + QStringLiteral(" did not start: ") + process.errorString());
    if (!firstLine)
        return true;
    QByteArray buffer;
    // Output may come in pieces, so it is gathered until a newline shows up. The wait also ends
    // when the process exits, which is why a true result alone does not prove that a line arrived
    // and the newline is checked again.
    const bool ready = spinUntil(
        [&] {
            buffer += process.readAllStandardOutput();
            return buffer.contains('\n') || process.state() == QProcess::NotRunning;
        },
        20s);
    if (!ready || !buffer.contains('\n'))
        return fail(program + QStringLiteral(" gave no address: ") + QString::fromUtf8(process.readAllStandardError()));
    *firstLine = buffer.left(buffer.indexOf('\n')).trimmed();
    return true;
}

// Each stage needs something from an earlier one, so the order is fixed. A failure returns at once
// and leaves the stages already started running; the destructor stops them.
bool DesktopSession::start()
{
    const QString root = QString::fromStdString(m_dir.path());
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();

    // Our own X server: focus and key state are nobody else's.
    QByteArray display;
    // With -displayfd 1 the server picks a free display number itself and writes it to standard
    // output once it is ready, so parallel runs do not fight over a fixed number.
    if (!startDaemon(m_xvfb, QStringLiteral("Xvfb"),
                     {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                      QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                      // No server reset when the program quits as the last client: a restart
                      // right after would find no display while the server starts over.
                      QStringLiteral("-noreset"),
                      // Key auto-repeat soon and often: a held key sends its repeats within a
                      // second, as on a desktop.
                      QStringLiteral("-ardelay"), QStringLiteral("250"), QStringLiteral("-arinterval"),
                      QStringLiteral("30")},
                     system, &display))
        return false;
    // The server prints the bare number: "7" becomes ":7".
    m_display = QStringLiteral(":") + QString::fromLatin1(display);

    QByteArray address;
    // Without --nofork the daemon could detach, and stopping this QProcess would no longer stop
    // it.
    if (!startDaemon(m_bus, QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")},
                     system, &address))
        return false;
    m_busAddress = QString::fromLatin1(address);

    // An unlocked keyring on that bus, its files in the scratch folder.
    QDir().mkpath(root + QStringLiteral("/keyring/data"));
    QDir().mkpath(root + QStringLiteral("/keyring/run"));
    // The XDG rules ask for a runtime folder that its owner alone can enter.
    QFile::setPermissions(root + QStringLiteral("/keyring/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment keyringEnvironment = system;
    keyringEnvironment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    keyringEnvironment.insert(QStringLiteral("HOME"), root + QStringLiteral("/keyring"));
    keyringEnvironment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/keyring/data"));
    keyringEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/keyring/run"));
    if (!startDaemon(
            m_keyring, QStringLiteral("gnome-keyring-daemon"),
            {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")},
            keyringEnvironment, nullptr))
        return false;
    // With --unlock the daemon reads the keyring password from standard input up to its end, so
    // the channel must be closed for it to go on.
    m_keyring.write("torvane-test");
    m_keyring.closeWriteChannel();
    // The daemon has only been started at this point. Its service is usable once the secrets name
    // has an owner on the bus, so the bus itself is asked.
    const auto owned = [&] {
        const auto answer =
            run(QStringLiteral("dbus-send"),
                {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                 QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("string:org.freedesktop.secrets")},
                5s);
        return answer && answer->contains("boolean true");
    };
    // The wait also stops when the daemon dies, to avoid sitting out the 20 s; owned() is
    // therefore asked once more to tell the two endings apart.
    if (!spinUntil([&] { return owned() || m_keyring.state() == QProcess::NotRunning; }, 20s) || !owned())
        return fail(QStringLiteral("the keyring did not start: ") +
                    QString::fromUtf8(m_keyring.readAllStandardError()));

    if (!m_upstream.listen())
        return fail(QStringLiteral("the voice-service stand-in did not listen"));
    BackendProcess::Options backend;
    backend.dataFolder = root + QStringLiteral("/backend");
    backend.upstream = m_upstream.baseURL();
    backend.apiKey = m_upstream.options().apiKey;
    if (!m_backend.start(backend, 30s))
        return fail(QStringLiteral("torvane-backend did not start: ") + m_backend.output());
    if (!m_modelServer.start())
        return fail(QStringLiteral("the model server did not start: ") + m_modelServer.errorString());
    m_codex = std::make_unique<codex_test::CodexTestHarness>(m_modelServer.baseUrl());
    if (!m_codex->isValid())
        return fail(m_codex->errorString());
    m_appLog = root + QStringLiteral("/torvane.log");
    // A runtime folder of the program's own: what it leaves there (resume scripts) is its alone.
    QDir().mkpath(root + QStringLiteral("/run"));
    QFile::setPermissions(root + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

// Starts from the harness environment and overrides it, so it can be used only after start() has
// created m_codex.
QProcessEnvironment DesktopSession::appEnvironment() const
{
    // HOME, CODEX_HOME, TMPDIR and the XDG folders are the scratch ones of the codex harness.
    QProcessEnvironment environment = m_codex->environment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(m_dir.path()) + QStringLiteral("/run"));
    environment.insert(QStringLiteral("TORVANE_LOCAL_BACKEND_URL"), m_backend.accountURL().toString());
    // Taken out so that values set on the developer's machine cannot steer the program away from
    // the local backend.
    environment.remove(QStringLiteral("TORVANE_ACCOUNT_URL"));
    environment.remove(QStringLiteral("TORVANE_LIVE_PROXY_URL"));
    environment.remove(QStringLiteral("GEMINI_API_KEY"));
    // These tests judge the windows. The program still leaks the live session's coroutine frames
    // when it quits while connected (no teardown at quit); the store's own tests check leaks.
    // strict_string_checks also reports libxkbcommon-x11's counted strndup reads, which are sound.
    QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    asan.replace(QStringLiteral("strict_string_checks=1"), QStringLiteral("strict_string_checks=0"));
    // Appended at the end because the sanitizer lets a later setting win over an earlier one of
    // the same name.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), asan + QStringLiteral(":detect_leaks=0"));
    // xterm for "open in the command line", whatever the machine prefers.
    environment.insert(QStringLiteral("TERMINAL"), QStringLiteral("xterm"));
    return environment;
}

QString DesktopSession::appProgram()
{
    return QStringLiteral(TORVANE_APP_EXECUTABLE);
}

// Nothing is returned for a program that was never launched, still runs or crashed, so a value
// means a normal exit. It stays readable after quitApp(), which keeps m_app.
std::optional<int> DesktopSession::appExitCode() const
{
    if (!m_app || m_app->state() != QProcess::NotRunning || m_app->exitStatus() != QProcess::NormalExit)
        return std::nullopt;
    return m_app->exitCode();
}

// An empty program means appProgram(). The extra variables go in last and so override those of
// appEnvironment(). A relaunch replaces m_app, and with it the exit status of the previous run.
bool DesktopSession::launchApp(const QString &program, const QProcessEnvironment &extra)
{
    if (appRunning())
        return fail(QStringLiteral("torvane is already running"));
    m_app = std::make_unique<QProcess>();
    QProcessEnvironment environment = appEnvironment();
    for (const QString &name : extra.keys())
        environment.insert(name, extra.value(name));
    m_app->setProcessEnvironment(environment);
    m_app->setWorkingDirectory(homePath());
    // Both output channels go to one file, opened for appending, so appOutput() covers earlier
    // launches of the session too.
    m_app->setProcessChannelMode(QProcess::MergedChannels);
    m_app->setStandardOutputFile(m_appLog, QIODevice::Append);
    m_app->start(program.isEmpty() ? appProgram() : program, {});
    if (!m_app->waitForStarted(10000))
        return fail(QStringLiteral("torvane did not start: ") + m_app->errorString());
    return true;
}

// True means a normal exit with code 0, or that nothing was ever launched. A program that had
// already ended by itself is judged by the same rule, so an earlier crash shows up here as false.
bool DesktopSession::quitApp(std::chrono::milliseconds timeout)
{
    if (!m_app)
        return true;
    if (m_app->state() != QProcess::NotRunning) {
        // As a person quits: the main window's Quit shortcut.
        if (const QStringList main = visibleWindows(QStringLiteral("^Codex$")); !main.isEmpty()) {
            // xdotool sends keys to the focused window, so the focus has to be set first. With no
            // main window visible nothing is sent, and the program is killed once the timeout is
            // over unless it ends by itself.
            focus(main.last());
            key(QStringLiteral("ctrl+q"));
        }
        if (!waitFinished(*m_app, timeout)) {
            m_app->kill();
            waitFinished(*m_app, 5s);
            return fail(QStringLiteral("torvane did not quit on ctrl+q"));
        }
    }
    return m_app->exitStatus() == QProcess::NormalExit && m_app->exitCode() == 0;
}

QString DesktopSession::appOutput() const
{
    QFile log(m_appLog);
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// Joins the journal files oldest first, so that the end of the list holds the latest lines.
// QDir::Time alone would put the newest file first, hence Reversed.
QString DesktopSession::traceLogTail(int lines) const
{
    QStringList all;
    const QDir folder(m_codex->environment().value(QStringLiteral("XDG_DATA_HOME")) +
                      QStringLiteral("/Torvane/Journal"));
    for (const QString &name : folder.entryList(QDir::Files, QDir::Time | QDir::Reversed)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            all += QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }
    if (all.isEmpty())
        return QStringLiteral("(nothing in %1)").arg(folder.path());
    // With 250 lines and 40 wanted this starts at 210; with fewer lines than wanted the start is
    // held at 0 and all are returned.
    return all.mid(std::max<qsizetype>(0, all.size() - lines)).join(u'\n');
}

// Counts distinct ids, not lines, so an event logged several times under one id counts once, and
// matching lines without an id count as one together. An empty field skips the field check. The
// match is on plain text and relies on JSON written without spaces after the colons.
int DesktopSession::traceCount(const QString &message, const QString &field, const QString &value) const
{
    QSet<QString> ids;
    const QString needle = QStringLiteral("\"message\":\"") + message + u'"';
    const QString wanted = QStringLiteral("\"%1\":\"%2\"").arg(field, value);
    for (const QString &line : traceLogTail(1000000).split(u'\n'))
        if (line.contains(needle) && (field.isEmpty() || line.contains(wanted)))
            ids.insert(line.section(QStringLiteral("\"id\":\""), 1).section(u'"', 0, 0));
    return int(ids.size());
}

// Walks through the login window as a person would and returns the main window. Any step that
// fails or runs out of time ends it with no value.
std::optional<QString> DesktopSession::signInByTyping(const QString &email)
{
    const QString loginName = QStringLiteral("^Login$");
    const auto login = waitForWindow(loginName);
    if (!login || !focus(*login))
        return std::nullopt;
    // An address may have been mailed codes before. With two already there the third is waited
    // for, so an old code is not typed by mistake.
    int codesBefore = 0;
    for (const auto &[address, code] : m_backend.codes())
        codesBefore += address == email.toStdString() ? 1 : 0;
    const QByteArray emailStep = look(*login);
    if (!type(email) || !key(QStringLiteral("Return")))
        return std::nullopt;
    const std::optional<std::string> code = m_backend.codeFor(email.toStdString(), codesBefore + 1, 30s);
    // The code is typed only once it has been mailed and the window has settled on a picture other
    // than the one taken before typing.
    if (!code || !waitForNewLook(*login, emailStep) || !type(QString::fromStdString(*code)) ||
        !waitForNoWindow(loginName))
        return std::nullopt;
    return waitForWindow(QStringLiteral("^Codex$"));
}

// Finds windows by process and width instead of title, which also reaches windows whose title is
// of no help. A search without a match makes xdotool exit with an error, and that gives an empty
// list here.
QStringList DesktopSession::appWindowsSized(int width)
{
    QStringList sized;
    if (!appRunning())
        return sized;
    const auto out = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                     QStringLiteral("--pid"), QString::number(appPid())});
    if (!out)
        return sized;
    for (const QString &window : QString::fromLatin1(*out).split(u'\n', Qt::SkipEmptyParts))
        if (geometry(window).width() == width)
            sized << window;
    return sized;
}

// A value means that the command exited normally with code 0, even if it printed nothing, so
// callers use has_value() as success. Failure to start, a timeout, a crash and a non-zero exit
// look the same to the caller.
std::optional<QByteArray> DesktopSession::run(const QString &program, const QStringList &arguments,
                                              std::chrono::milliseconds timeout)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    // Before the bus is up there is no address to set, and an empty one would not be usable.
    if (!m_busAddress.isEmpty())
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return std::nullopt;
    // The event loop keeps turning: the peers of the program answer while we wait.
    if (!waitFinished(process, timeout)) {
        process.kill();
        waitFinished(process, 5s);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

// The name is a regular expression, so callers anchor it: "^Codex$" does not match a longer title.
// The ids come back as xdotool prints them, one to a line.
QStringList DesktopSession::visibleWindows(const QString &name)
{
    const auto out = run(QStringLiteral("xdotool"),
                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), name});
    if (!out)
        return {};
    return QString::fromLatin1(*out).split(u'\n', Qt::SkipEmptyParts);
}

// Gives up early once the program has exited, as no window can come then. The result is judged by
// found, because the wait also ends successfully in that case. Of several matches the last one
// listed is taken.
std::optional<QString> DesktopSession::waitForWindow(const QString &name, std::chrono::milliseconds timeout)
{
    QStringList found;
    spinUntil(
        [&] {
            found = visibleWindows(name);
            return !found.isEmpty() || !appRunning();
        },
        timeout);
    if (found.isEmpty())
        return std::nullopt;
    return found.last();
}

// Needs no check for a program that has exited: X removes a client's windows when its connection
// closes, so that ends the wait as well.
bool DesktopSession::waitForNoWindow(const QString &name, std::chrono::milliseconds timeout)
{
    return spinUntil([&] { return visibleWindows(name).isEmpty(); }, timeout);
}

// Reads NAME=value lines: X=100, Y=50, WIDTH=640 and HEIGHT=480 give a rectangle of 640 by 480 at
// (100, 50). Failure gives a null rectangle, which callers can detect with isEmpty().
QRect DesktopSession::geometry(const QString &window)
{
    const auto out =
        run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
    if (!out)
        return {};
    QRect rect;
    for (const QString &line : QString::fromLatin1(*out).split(u'\n', Qt::SkipEmptyParts)) {
        const QString value = line.section(u'=', 1);
        // moveLeft() and moveTop() keep the size, and setWidth() and setHeight() keep the corner,
        // so the lines may come in whatever order.
        if (line.startsWith(QStringLiteral("X=")))
            rect.moveLeft(value.toInt());
        else if (line.startsWith(QStringLiteral("Y=")))
            rect.moveTop(value.toInt());
        else if (line.startsWith(QStringLiteral("WIDTH=")))
            rect.setWidth(value.toInt());
        else if (line.startsWith(QStringLiteral("HEIGHT=")))
            rect.setHeight(value.toInt());
    }
    return rect;
}

QString DesktopSession::windowName(const QString &window)
{
    const auto out = run(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), window});
    return out ? QString::fromUtf8(*out).trimmed() : QString();
}

// The window is raised too, since click() hits whichever window is topmost at the point, while the
// keyboard functions follow the input focus alone.
bool DesktopSession::focus(const QString &window)
{
    // No window manager here: set the input focus directly, then wait until X reports it.
    if (!run(QStringLiteral("xdotool"), {QStringLiteral("windowraise"), window}) ||
        !run(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window}, 10s))
        return false;
    return true;
}

// Goes to the focused window, so focus() comes first. At 40 ms a key, 500 characters take about 20
// s, hence the longer limit.
bool DesktopSession::type(const QString &text)
{
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text}, 60s)
        .has_value();
}

bool DesktopSession::key(const QString &keys)
{
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("60"), keys})
        .has_value();
}

// The key stays down after the command ends, until keyUp(). With the repeat settings given to the
// X server, a key held for one second repeats about 25 times: (1000 - 250) / 30.
bool DesktopSession::keyDown(const QString &keys)
{
    return run(QStringLiteral("xdotool"), {QStringLiteral("keydown"), keys}).has_value();
}

bool DesktopSession::keyUp(const QString &keys)
{
    return run(QStringLiteral("xdotool"), {QStringLiteral("keyup"), keys}).has_value();
}

bool DesktopSession::moveWindow(const QString &window, int x, int y)
{
    return run(QStringLiteral("xdotool"), {QStringLiteral("windowmove"), QStringLiteral("--sync"), window,
                                           QString::number(x), QString::number(y)},
               10s)
        .has_value();
}

// The coordinates count from the window's top left corner. Moving and clicking are one command, so
// nothing else can run in between on this side.
bool DesktopSession::click(const QString &window, int x, int y)
{
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QString::number(x), QString::number(y),
                QStringLiteral("click"), QStringLiteral("1")})
        .has_value();
}

QString DesktopSession::screenshotDir()
{
    return qEnvironmentVariable("TORVANE_UI_SCREENSHOT_DIR", QStringLiteral(TORVANE_UI_SCREENSHOT_DIR));
}

// Expects the bytes of look(): three per pixel, row after row, without a header. The width must be
// the window's own, since the height is derived from it: 12000 bytes at width 80 give 12000 / 3 /
// 80 = 50 rows. Only exact matches count, so blended pixels at the edges of text are left out.
int DesktopSession::pixelsOfColour(const QByteArray &look, int width, const QRect &area, QRgb rgb)
{
    if (width <= 0)
        return 0;
    const int height = int(look.size() / 3 / width);
    // Clipping keeps the reads inside the buffer. An area wholly outside becomes empty, with its
    // bottom above its top, and the loops do not run.
    const QRect inside = area.intersected(QRect(0, 0, width, height));
    int count = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            // At width 80, pixel (2, 1) starts at byte (80 + 2) * 3 = 246.
            const auto *p = reinterpret_cast<const uchar *>(look.constData()) + (qsizetype(y) * width + x) * 3;
            count += (p[0] == qRed(rgb) && p[1] == qGreen(rgb) && p[2] == qBlue(rgb)) ? 1 : 0;
        }
    }
    return count;
}

// Raw pixels carry no header or time stamp, so two pictures of an unchanged window are equal byte
// for byte. Empty when the capture failed.
QByteArray DesktopSession::look(const QString &window)
{
    return run(QStringLiteral("import"),
               {QStringLiteral("-window"), window, QStringLiteral("-depth"), QStringLiteral("8"), QStringLiteral("rgb:-")})
        .value_or(QByteArray());
}

// An empty before asks only for a settled window, as a captured picture is never equal to it. The
// first round has no previous picture, so success takes at least two rounds, about half a second.
std::optional<QByteArray> DesktopSession::waitForNewLook(const QString &window, const QByteArray &before,
                                                         std::chrono::milliseconds timeout)
{
    // Settled: the same picture twice, a quarter second apart (a window drawn a moment ago may
    // still be on its way to the server).
    QByteArray previous;
    QByteArray current;
    const bool settled = spinUntil(
        [&] {
            previous = current;
            testing_support::spinFor(250ms);
            current = look(window);
            return !current.isEmpty() && current != before && current == previous;
        },
        timeout);
    if (!settled)
        return std::nullopt;
    return current;
}

// The outcome of the wait is ignored on purpose: a window that keeps changing is still captured
// when the settle time is over. Returns the path, or an empty string when the capture failed.
QString DesktopSession::screenshot(const QString &window, const QString &name, std::chrono::milliseconds settle)
{
    QDir().mkpath(screenshotDir());
    const QString path = screenshotDir() + u'/' + name + QStringLiteral(".png");
    waitForNewLook(window, QByteArray(), settle);
    if (!run(QStringLiteral("import"),
             {QStringLiteral("-window"), window, QStringLiteral("-colors"), QStringLiteral("64"),
              QStringLiteral("+dither"), QStringLiteral("-strip"), QStringLiteral("PNG8:") + path}))
        return {};
    return path;
}

// Saves a picture already taken by look(), so the file shows exactly what a test judged and not a
// later state.
QString DesktopSession::screenshotOfLook(const QByteArray &look, const QSize &size, const QString &name)
{
    QDir().mkpath(screenshotDir());
    const QString path = screenshotDir() + u'/' + name + QStringLiteral(".png");
    const QString raw = scratchPath() + QStringLiteral("/look.rgb");
    QFile file(raw);
    // Raw data does not state its own size, so it must fit the one given: 320 by 200 needs 192000
    // bytes. A wrong width would shear the picture.
    if (look.size() != qsizetype(size.width()) * size.height() * 3 || !file.open(QIODevice::WriteOnly) ||
        file.write(look) != look.size())
        return {};
    // Closing flushes the buffered bytes; the converter would otherwise read a file cut short.
    file.close();
    if (!run(QStringLiteral("convert"),
             {QStringLiteral("-size"), QStringLiteral("%1x%2").arg(size.width()).arg(size.height()),
              QStringLiteral("-depth"), QStringLiteral("8"), QStringLiteral("rgb:") + raw, QStringLiteral("+dither"),
              QStringLiteral("-colors"), QStringLiteral("64"), QStringLiteral("-strip"), QStringLiteral("PNG8:") + path}))
        return {};
    return path;
}

QString DesktopSession::screenshotWithPopups(const QString &window, const QString &name)
{
    QDir().mkpath(screenshotDir());
    const QString path = screenshotDir() + u'/' + name + QStringLiteral(".png");
    waitForNewLook(window, QByteArray(), 10s);
    // Popups are windows of their own: only the screen holds them over the window.
    const QRect area = geometry(window);
    // A window of 400 by 300 at (50, 60) is cut out as 400x300+50+60, and +repage drops the offset
    // the crop would leave in the picture. An empty area means that the geometry could not be
    // read.
    if (area.isEmpty() ||
        !run(QStringLiteral("import"),
             {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
              QStringLiteral("%1x%2+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y()),
              QStringLiteral("+repage"), QStringLiteral("-colors"), QStringLiteral("64"), QStringLiteral("+dither"),
              QStringLiteral("-strip"), QStringLiteral("PNG8:") + path}))
        return {};
    return path;
}

// Lies in the harness's scratch configuration folder, so start() must have run. Only the path is
// built here; whether the file exists is not checked.
QString DesktopSession::settingsFile() const
{
    return m_codex->environment().value(QStringLiteral("XDG_CONFIG_HOME")) + QStringLiteral("/Torvane/Torvane.conf");
}

QString DesktopSession::homePath() const
{
    return m_codex->homePath();
}
