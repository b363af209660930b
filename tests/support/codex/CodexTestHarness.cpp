/*
 * Builds a throwaway home, git repository and config.toml that point a real codex app-server at
 * the model server under the given base URL. The constructor creates the folders and the first
 * repository through addWorkDir, which lists each repository as trusted and rewrites the config,
 * and configure() then fills in a QProcess. Failures are kept in m_error instead of thrown, so
 * callers check for one before starting a child. The destructor deletes the whole tree, so the
 * child must have ended by then.
 */
#include "support/codex/CodexTestHarness.h"

#include "Platform/AppResources.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

namespace codex_test {

namespace {

constexpr auto kApiKey = "offline-test-key";

// A TOML basic string.
QString tomlString(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        // Quotes and backslashes get a backslash in front, so a"b becomes "a\"b". Control
        // characters are copied as they are, so the text must not contain line breaks.
        if (c == u'"' || c == u'\\')
            out += u'\\';
        out += c;
    }
    return out + u'"';
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // Truncating matters when the config is rewritten, as no tail of the old text may remain. A
    // short write counts as failure.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Under the build tree (TORVANE_TEST_SCRATCH_DIR), unless the environment names another folder.
QString scratchParent()
{
    // A variable that is set but empty counts as unset.
    if (const char *env = std::getenv("TORVANE_TEST_SCRATCH_DIR"); env && *env)
        return QString::fromLocal8Bit(env);
    return QStringLiteral(TORVANE_TEST_SCRATCH_DIR);
}

}  // namespace

CodexTestHarness::CodexTestHarness(const QString &baseUrl) : CodexTestHarness(baseUrl, Options{})
{
}

CodexTestHarness::CodexTestHarness(const QString &baseUrl, Options options)
    : m_options(std::move(options)), m_baseUrl(baseUrl)
{
    const QString parent = scratchParent();
    if (!QDir().mkpath(parent)) {
        m_error = QStringLiteral("cannot create %1").arg(parent);
        return;
    }
    // mkdtemp writes the chosen name over the six X characters, so it needs a buffer it can
    // change, and the same buffer is decoded afterwards.
    QByteArray pattern = QFile::encodeName(QDir(parent).filePath(QStringLiteral("codex-XXXXXX")));
    if (!mkdtemp(pattern.data())) {
        m_error = QStringLiteral("cannot create a folder under %1").arg(parent);
        return;
    }
    // Canonical, since codex matches the trusted project paths against the real cwd.
    m_root = QFileInfo(QFile::decodeName(pattern)).canonicalFilePath();
    m_home = m_root + QStringLiteral("/home");
    m_codexHome = m_home + QStringLiteral("/.codex");
    m_tmp = m_root + QStringLiteral("/tmp");
    for (const QString &dir : {m_codexHome, m_tmp}) {
        if (!QDir().mkpath(dir)) {
            m_error = QStringLiteral("cannot create %1").arg(dir);
            return;
        }
    }
    // A more exact message from addWorkDir is kept; this one fills in when none was set.
    if (addWorkDir(QStringLiteral("work")).isEmpty() && m_error.isEmpty())
        m_error = QStringLiteral("cannot create the work repository");
}

CodexTestHarness::~CodexTestHarness()
{
    // Without this check an empty root, left by a failed constructor, would make QDir mean the
    // current directory and delete that.
    if (!m_root.isEmpty())
        QDir(m_root).removeRecursively();
}

QString CodexTestHarness::addWorkDir(const QString &name)
{
    const QString path = m_root + u'/' + name;
    if (!QDir().mkpath(path) || !makeGitRepository(path))
        return {};
    // Must come before writeConfig(), which writes a trust entry for each folder in this list.
    m_workDirs.append(QFileInfo(path).canonicalFilePath());
    if (!writeConfig())
        return {};
    return m_workDirs.last();
}

bool CodexTestHarness::makeGitRepository(const QString &path)
{
    if (!writeFile(path + QStringLiteral("/README.md"), "Scratch repository for codex tests.\n")) {
        m_error = QStringLiteral("cannot write in %1").arg(path);
        return false;
    }
    // The name, email and signing choice are passed on the command line because the scratch home
    // holds no git configuration to supply them.
    const QList<QStringList> steps = {
        {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")},
        {QStringLiteral("add"), QStringLiteral("README.md")},
        {QStringLiteral("-c"), QStringLiteral("user.name=Torvane Test"), QStringLiteral("-c"),
         QStringLiteral("user.email=test@example.invalid"), QStringLiteral("-c"),
         QStringLiteral("commit.gpgsign=false"), QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"),
         QStringLiteral("Initial commit")},
    };
    for (const QStringList &arguments : steps) {
        QProcess git;
        // Drops inherited GIT_ variables: a GIT_DIR from a surrounding git hook would otherwise
        // send these commands to another repository.
        git.setProcessEnvironment(environment());
        git.setWorkingDirectory(path);
        git.start(QStringLiteral("git"), arguments);
        // waitForFinished is also false when git could not be started, so a missing git ends up
        // here too.
        if (!git.waitForFinished(10000) || git.exitStatus() != QProcess::NormalExit || git.exitCode() != 0) {
            m_error = QStringLiteral("git %1 failed in %2: %3")
                          .arg(arguments.join(u' '), path, QString::fromLocal8Bit(git.readAllStandardError()));
            return false;
        }
    }
    return true;
}

QString CodexTestHarness::configText() const
{
    QString text;
    // The top-level keys have to precede the first table header, or TOML would read them as part
    // of that table.
    text += QStringLiteral("model = %1\n").arg(tomlString(m_options.model));
    text += QStringLiteral("model_provider = \"mock\"\n\n");
    text += QStringLiteral("[model_providers.mock]\n"
                           "name = \"mock\"\n"
                           "base_url = %1\n"
                           "wire_api = \"responses\"\n"
                           "env_key = \"MOCK_API_KEY\"\n"
                           "supports_websockets = false\n"
                           "request_max_retries = 0\n"
                           "stream_max_retries = 0\n\n")
                .arg(tomlString(m_baseUrl));
    text += QStringLiteral("[features]\n"
                           "plugins = false\n"
                           "remote_plugin = false\n"
                           "apps = false\n"
                           "unbounded_connection_retries = false\n");
    // The path is written as a quoted key, since slashes and dots are not allowed in a bare one.
    for (const QString &dir : m_workDirs)
        text += QStringLiteral("\n[projects.%1]\ntrust_level = \"trusted\"\n").arg(tomlString(dir));
    return text;
}

bool CodexTestHarness::writeConfig()
{
    if (!writeFile(m_codexHome + QStringLiteral("/config.toml"), configText().toUtf8())) {
        m_error = QStringLiteral("cannot write %1/config.toml").arg(m_codexHome);
        return false;
    }
    return true;
}

QProcessEnvironment CodexTestHarness::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // keys() returns a separate list, so removing entries inside the loop is fine. Comparing in
    // upper case catches http_proxy as well as HTTP_PROXY.
    for (const QString &key : env.keys()) {
        const QString upper = key.toUpper();
        if (upper.endsWith(QStringLiteral("_PROXY")) || upper.startsWith(QStringLiteral("OPENAI_")) ||
            upper.startsWith(QStringLiteral("CODEX_")) || upper.startsWith(QStringLiteral("GIT_")))
            env.remove(key);
    }
    // Set after the loop, which would otherwise strip NO_PROXY, CODEX_HOME and GIT_CONFIG_NOSYSTEM
    // again. Both spellings are set because programs differ in which one they read.
    env.insert(QStringLiteral("NO_PROXY"), QStringLiteral("127.0.0.1,localhost"));
    env.insert(QStringLiteral("no_proxy"), QStringLiteral("127.0.0.1,localhost"));
    env.insert(QStringLiteral("CODEX_HOME"), m_codexHome);
    // The config's env_key names this variable, so the two must stay the same.
    env.insert(QStringLiteral("MOCK_API_KEY"), QString::fromLatin1(kApiKey));
    env.insert(QStringLiteral("HOME"), m_home);
    env.insert(QStringLiteral("TMPDIR"), m_tmp);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_home + QStringLiteral("/.local/state"));
    env.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
    return env;
}

// Call before process.start(); a running child does not pick up these settings.
void CodexTestHarness::configure(QProcess &process) const
{
    process.setProgram(codexProgram());
    process.setArguments(appServerArguments());
    process.setProcessEnvironment(environment());
    process.setWorkingDirectory(workDir());
}

QString CodexTestHarness::codexProgram()
{
    // An empty result means the program was not found, which the fixture tests for before anything
    // else.
    const auto path = AppResources::find("codex");
    return path ? QString::fromStdString(path->string()) : QString();
}

QStringList CodexTestHarness::appServerArguments()
{
    // By default commands run unasked and without a sandbox; a turn can still bring its own
    // approval policy. The stdio address makes the child talk over the pipes that QProcess holds.
    return {QStringLiteral("--ask-for-approval"),
            QStringLiteral("never"),
            QStringLiteral("--sandbox"),
            QStringLiteral("danger-full-access"),
            QStringLiteral("app-server"),
            QStringLiteral("--listen"),
            QStringLiteral("stdio://")};
}

}  // namespace codex_test
