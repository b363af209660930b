/*
 * Turns a session id, its folder and the codex executable into a one-shot shell script and hands
 * that to a terminal program. openSessionInCLI runs the chain: find a terminal, choose a private
 * folder, write the script, start the program. The session's values enter the script only as
 * quoted words, and the terminal receives nothing but the script's path. Failures detected here
 * are thrown as CodexCLIOpenerError.
 */
#include "Views/Main/CodexCLIOpener.h"

#include "Codex/CodexAppServerClient.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CodexCLIOpener {

// Inside single quotes the shell takes every character literally except the quote itself, so that
// one closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty text
// becomes '', which still counts as an argument.
std::string shellQuoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string scriptText(const std::string &sessionId, const std::string &folder, const std::string &codexPath)
{
    // With set -e a failed cd ends the script, so codex never starts in the wrong folder. The rm
    // has to come before exec, which replaces the shell and leaves nothing to run afterwards. The
    // "--" keeps a folder name starting with '-' from being read as an option.
    return "#!/bin/sh\n"
           "set -e\n"
           "rm -f \"$0\"\n"
           "cd -- " +
        shellQuoted(folder) + "\nexec " + shellQuoted(codexPath) + " resume --cd " + shellQuoted(folder) + " " +
        shellQuoted(sessionId);
}

// The id is checked in full before the file is created, so a rejected id leaves nothing on disk.
QString writeResumeScript(const std::string &sessionId, const std::string &sessionFolder, const std::string &codexPath,
                          const QString &folder)
{
    // An id starting with '-' would be read by codex as an option; control characters have no
    // place in an id and could reshape the terminal's output.
    if (sessionId.empty() || sessionId.front() == '-') {
        throw CodexCLIOpenerError("The session id is not valid.");
    }
    // C0, DEL and the C1 range (which some terminals obey as escape sequences), in valid UTF-8.
    const QByteArray idBytes = QByteArray::fromStdString(sessionId);
    // Decoding replaces malformed bytes with U+FFFD, so encoding again gives different bytes and
    // exposes them. Without this, a stray 0x9B byte would get past the control character test
    // below.
    const QString id = QString::fromUtf8(idBytes);
    if (id.toUtf8() != idBytes) {
        throw CodexCLIOpenerError("The session id is not valid.");
    }
    for (const QChar c : id) {
        if (c.category() == QChar::Other_Control) {
            throw CodexCLIOpenerError("The session id is not valid.");
        }
    }
    const QString path =
        QDir(folder).filePath(QStringLiteral("torvane-open-cli-") +
                              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".sh"));
    const QByteArray nativePath = QFile::encodeName(path);
    // O_EXCL makes open fail if the name already exists, even as a symbolic link, so no existing
    // file is overwritten. O_CLOEXEC keeps the descriptor from leaking into programs started
    // meanwhile.
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        throw CodexCLIOpenerError(std::string("Could not write the resume script: ") + std::strerror(errno));
    }
    const std::string text = scriptText(sessionId, sessionFolder, codexPath);
    size_t written = 0;
    // write() may take only part of the text: if 200 of 300 bytes go out, the next round starts at
    // offset 200 with 100 left. An interrupted call is simply repeated.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Saved first, because close() and unlink() may overwrite errno.
            const int error = errno;
            ::close(fd);
            ::unlink(nativePath.constData());
            throw CodexCLIOpenerError(std::string("Could not write the resume script: ") + std::strerror(error));
        }
        written += size_t(n);
    }
    // The umask may have narrowed the mode given to open. The descriptor is closed either way.
    const int modeError = ::fchmod(fd, 0700) == 0 ? 0 : errno;
    // close() can be the first call to report a failed write, so its result counts as well.
    const int closeError = ::close(fd) == 0 ? 0 : errno;
    if (modeError != 0 || closeError != 0) {
        throw CodexCLIOpenerError(std::string("Could not write the resume script: ") +
                                  std::strerror(modeError != 0 ? modeError : closeError));
    }
    return path;
}

// Takes the first candidate that can be found as an executable. An unset TERMINAL is skipped, and
// one naming a missing program falls through to the next.
Terminal defaultTerminal()
{
    const QString configured = qEnvironmentVariable("TERMINAL");
    for (const QString &name : {configured, QStringLiteral("x-terminal-emulator"), QStringLiteral("xterm")}) {
        if (name.isEmpty()) {
            continue;
        }
        const QString program = QStandardPaths::findExecutable(name);
        if (!program.isEmpty()) {
            // The script is read by /bin/sh, so a runtime folder mounted noexec does not matter.
            return {program, {QStringLiteral("-e"), QStringLiteral("/bin/sh")}};
        }
    }
    return {};
}

QString scriptFolder()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty() && QDir(runtime).exists()) {
        return runtime;
    }
    // A shared temporary folder: the folder must be ours alone, or another user could swap the
    // script between our write and the terminal's read.
    const QString fallback = QDir::temp().filePath(QStringLiteral("torvane-%1").arg(::getuid()));
    const QByteArray native = QFile::encodeName(fallback);
    // EEXIST is accepted because an earlier run may have made the folder; the checks below decide
    // whether it can be used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        throw CodexCLIOpenerError(std::string("Could not create a folder for the resume script: ") +
                                  std::strerror(errno));
    }
    struct stat info { };
    // lstat does not follow links, so a symbolic link fails the directory test. The mask finds any
    // group or other permission: 0750 leaves 0050 and is refused, 0700 leaves 0.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 0077) != 0) {
        throw CodexCLIOpenerError("The folder for the resume script is not private: " + fallback.toStdString());
    }
    return fallback;
}

void openSessionInCLI(const std::string &sessionId, const std::string &sessionFolder,
                      std::function<bool(const QString &, const QStringList &)> start)
{
    // Looked up before anything is written, so a missing terminal leaves no script behind.
    const Terminal terminal = defaultTerminal();
    if (terminal.program.isEmpty()) {
        throw CodexCLIOpenerError("No terminal program was found (x-terminal-emulator or xterm).");
    }
    const QString script =
        writeResumeScript(sessionId, sessionFolder, CodexAppServerClient::resolveCodexExecutable(), scriptFolder());
    if (!start) {
        start = [](const QString &program, const QStringList &arguments) {
            return QProcess::startDetached(program, arguments);
        };
    }
    QStringList arguments = terminal.arguments;
    arguments << script;
    if (!start(terminal.program, arguments)) {
        // The script deletes itself only when it runs, so after a failed start it has to be
        // removed here.
        QFile::remove(script);
        throw CodexCLIOpenerError("The terminal could not be started for the Codex CLI command.");
    }
}

}  // namespace CodexCLIOpener
