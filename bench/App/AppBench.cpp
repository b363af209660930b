// The torvane program as a user starts it, each run in fresh settings and data folders:
//  - LaunchToMainWindowShown: from starting the process to the main window's first paint
//    ("Main window shown" in its trace log), signed in from the keyring;
//  - ResidentMemory/idle: signed out (main and login windows), settled for 2 s;
//  - ResidentMemory/connected: signed in, connected at launch through torvane-backend to the
//    voice-service stand-in, capture running, the codex app-server started; settled for 2 s.
//    The app-server child is reported apart (codex_rss_mb).
// Needs the services of tools/with-test-services.sh (display, sound server, keyring): the sign-in
// goes into that private keyring, never the user's own.
#include "Backend/Account/AuthClient.h"
#include "Backend/Account/AuthStore.h"
#include "Backend/Account/KeychainStore.h"
#include "support/AsyncTestSupport.h"
#include "support/backend/BackendProcess.h"
#include "support/codex/CodexTestHarness.h"
#include "support/codex/ScriptedModelServer.h"
#include "support/live/GeminiLiveStandIn.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>

#include <benchmark/benchmark.h>

#include <optional>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using codex_test::CodexTestHarness;
using codex_test::ScriptedModelServer;

const char *const kEmail = "bench@example.com";

bool spin(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    return true;
}

// VmRSS of a process in MiB; 0 when it cannot be read.
double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// The peers every run shares: backend, stand-in, scripted model server and codex's folders.
struct Peers {
    testing_support::TempDir dir;
    GeminiLiveStandIn upstream;
    BackendProcess backend;
    ScriptedModelServer modelServer;
    std::unique_ptr<CodexTestHarness> harness;
    std::string error;

    Peers()
    {
        if (qEnvironmentVariableIsEmpty("TORVANE_TEST_SERVICES_DIR")) {
            error = "run under tools/with-test-services.sh (the sign-in goes into its private keyring)";
            return;
        }
        if (!upstream.listen()) {
            error = "the stand-in did not listen";
            return;
        }
        BackendProcess::Options options;
        options.dataFolder = QString::fromStdString(dir.path()) + QStringLiteral("/backend");
        options.upstream = upstream.baseURL();
        options.apiKey = upstream.options().apiKey;
        if (!backend.start(options)) {
            error = "torvane-backend did not start: " + backend.output().toStdString();
            return;
        }
        if (!modelServer.start()) {
            error = "model server: " + modelServer.errorString().toStdString();
            return;
        }
        harness = std::make_unique<CodexTestHarness>(modelServer.baseUrl());
        if (!harness->isValid())
            error = "codex harness: " + harness->errorString().toStdString();
    }

    // Signs in through the backend once, and puts the login into the keyring as the login window
    // does, before every signed-in start (a start after a logout deletes it again).
    bool keepSignIn()
    {
        if (!payload) {
            AuthClient client(backend.accountURL());
            testing_support::runSync(client.requestCode(kEmail));
            const std::optional<std::string> code = backend.codeFor(kEmail);
            if (!code)
                return false;
            payload = testing_support::runSync(client.verifyCode(kEmail, *code, "bench"));
        }
        const KeychainStore keychain;
        return testing_support::runSync(keychain.save(payload->token, KeychainStore::kProxyTokenAccount)).ok &&
            testing_support::runSync(keychain.save(payload->email, KeychainStore::kUserEmailAccount)).ok;
    }

    std::optional<AuthClient::Payload> payload;
};

Peers &peers()
{
    // Gone before the application object, so the backend and codex's folders go with the run.
    static Peers *shared = [] {
        auto *created = new Peers;
        qAddPostRoutine([] { delete shared; });
        return created;
    }();
    return *shared;
}

// One start of the program in folders of its own.
class AppRun {
public:
    AppRun(Peers &peers, bool signedIn)
    {
        const QString root = QString::fromStdString(m_dir.path());
        QProcessEnvironment environment = peers.harness->environment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        environment.insert(QStringLiteral("TORVANE_LOCAL_BACKEND_URL"), peers.backend.accountURL().toString());
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));  // the test services' display
        if (!signedIn) {
            // What a logout leaves behind: the saved sign-in is not read at start.
            QSettings settings(root + QStringLiteral("/config/Torvane/Torvane.conf"), QSettings::IniFormat);
            settings.setValue(QString::fromLatin1(AuthStore::kSignedOutMarkerKey), true);
        }
        m_log = root + QStringLiteral("/data/Torvane");
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_started = Clock::now();
        m_process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/torvane"), {});
    }
    ~AppRun()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    qint64 pid() const { return m_process.processId(); }
    Clock::time_point started() const { return m_started; }

    // Waits until the trace log holds the message; false after the limit or when the program ended.
    bool waitFor(const QByteArray &message, std::chrono::milliseconds limit)
    {
        const QByteArray quoted = '"' + message + '"';
        return spin(
                   [&] {
                       if (m_process.state() == QProcess::NotRunning)
                           return true;
                       QDirIterator files(m_log, {QStringLiteral("TorvaneLog*")}, QDir::Files,
                                          QDirIterator::Subdirectories);
                       while (files.hasNext()) {
                           QFile file(files.next());
                           if (file.open(QIODevice::ReadOnly) && file.readAll().contains(quoted))
                               return true;
                       }
                       return false;
                   },
                   limit) &&
            m_process.state() != QProcess::NotRunning;
    }

    // The trace log's last lines, to say why a run did not get where it should.
    std::string logTail() const
    {
        QByteArray all;
        QDirIterator files(m_log, {QStringLiteral("TorvaneLog*")}, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly))
                all += file.readAll();
        }
        return all.right(1500).toStdString();
    }

private:
    testing_support::TempDir m_dir;
    QString m_log;
    QProcess m_process;
    Clock::time_point m_started;
};

bool ready(benchmark::State &state, bool signedIn)
{
    Peers &p = peers();
    if (!p.error.empty()) {
        state.SkipWithError(p.error.c_str());
        return false;
    }
    if (signedIn && !p.keepSignIn()) {
        state.SkipWithError("the sign-in could not be kept in the keyring");
        return false;
    }
    return true;
}

void BM_LaunchToMainWindowShown(benchmark::State &state)
{
    if (!ready(state, true))
        return;
    for (auto _ : state) {
        state.PauseTiming();
        if (!ready(state, true))
            return;
        state.ResumeTiming();
        AppRun run(peers(), true);
        if (!run.waitFor("Main window shown", 30s)) {
            state.SkipWithError("the main window was not shown");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - run.started()).count());
    }
}
BENCHMARK(BM_LaunchToMainWindowShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ResidentMemory(benchmark::State &state)
{
    const bool connected = state.range(0) == 1;
    state.SetLabel(connected ? "connected" : "idle");
    if (!ready(state, connected))
        return;
    double app = 0, codex = 0;
    for (auto _ : state) {
        if (!ready(state, connected))
            return;
        AppRun run(peers(), connected);
        const QByteArray awaited = connected ? "Gemini Live session connected" : "Main window shown";
        if (!run.waitFor(awaited, 60s)) {
            state.SkipWithError(("not reached: " + awaited.toStdString() + "\n" + run.logTail()).c_str());
            return;
        }
        spin([] { return false; }, 2s);
        app = residentMiB(run.pid());
        codex = 0;
        for (qint64 child : testing_support::childProcesses(run.pid()))
            codex += residentMiB(child);
    }
    state.counters["rss_mb"] = app;
    state.counters["codex_rss_mb"] = codex;
}
BENCHMARK(BM_ResidentMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
