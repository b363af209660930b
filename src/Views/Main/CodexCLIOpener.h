// Resumes a Codex session in the codex command line, in a terminal window: writes a small
// shell script into the user's runtime folder (new file, owner-only, mode 0700) that deletes
// itself, changes into the session's folder and replaces itself with `codex resume`, then starts
// the terminal with /bin/sh and the script's path as separate arguments. Main thread.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <stdexcept>
#include <string>

class CodexCLIOpenerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace CodexCLIOpener {

// The terminal to start: the program and the arguments before the script path.
struct Terminal {
    QString program;
    QStringList arguments;
};

// A single-quoted shell word: every ' becomes '\''.
std::string shellQuoted(const std::string &text);
// The script's text (no trailing line feed).
std::string scriptText(const std::string &sessionId, const std::string &folder, const std::string &codexPath);
// Writes a new script in folder; throws CodexCLIOpenerError (bad session id, write failure).
QString writeResumeScript(const std::string &sessionId, const std::string &sessionFolder, const std::string &codexPath,
                          const QString &folder);
// $TERMINAL (a program name), else x-terminal-emulator, else xterm, each given "-e /bin/sh"
// before the script's path; empty program when none.
Terminal defaultTerminal();
// The user's runtime folder ($XDG_RUNTIME_DIR), else a private folder of ours under the
// temporary folder; throws when that one exists but is not ours alone.
QString scriptFolder();

// Writes the script and starts the terminal on it; throws CodexCLIOpenerError.
// start: starts a detached program (tests pass their own); empty means QProcess.
void openSessionInCLI(const std::string &sessionId, const std::string &sessionFolder,
                      std::function<bool(const QString &, const QStringList &)> start = {});

}  // namespace CodexCLIOpener
