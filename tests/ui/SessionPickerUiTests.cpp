// The session picker and "Open CLI" tried as a person would: two sessions made beforehand through
// the real codex, each in its own folder; the picker lists them and switching changes the
// session card; "Open CLI" starts xterm, which runs the resume script: codex resumes the chosen
// session in that session's folder.
#include "ui/MainWindowUi.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>

using namespace std::chrono_literals;
using testing_support::spinUntil;

namespace {

// Where the session card's controls are at the window's first size (760 x 620).
const QPoint kSessionTitle(140, 140);
// The right end of the session row: the open-in-CLI button once a session with a folder is open.
const QPoint kOpenCLIButton(695, 140);
// The band of the session card that holds its title and controls.
const QRect kSessionRow(40, 120, 680, 40);
// The picker's popup is this wide.
constexpr int kPickerWidth = 420;

// A codex app-server of its own, driven over its standard streams: opens threads and runs a turn
// in each, so they are real sessions in the scratch CODEX_HOME before the program starts.
class CodexSessionMaker {
public:
    explicit CodexSessionMaker(DesktopSession &desktop) : m_desktop(desktop)
    {
        desktop.codex().configure(m_codex);
        m_codex.setArguments({QStringLiteral("app-server"), QStringLiteral("--listen"), QStringLiteral("stdio://")});
    }

    ~CodexSessionMaker()
    {
        m_codex.closeWriteChannel();
        if (!spinUntil([&] { return m_codex.state() == QProcess::NotRunning; }, 10s)) {
            m_codex.kill();
            m_codex.waitForFinished(5000);
        }
    }

    bool start(QString *why)
    {
        m_codex.start();
        if (!m_codex.waitForStarted(10000)) {
            *why = QStringLiteral("codex did not start: ") + m_codex.errorString();
            return false;
        }
        send(QJsonObject{{QStringLiteral("id"), 1},
                         {QStringLiteral("method"), QStringLiteral("initialize")},
                         {QStringLiteral("params"), QJsonObject{{QStringLiteral("clientInfo"),
                                                                 QJsonObject{{QStringLiteral("name"), QStringLiteral("ui-test")},
                                                                             {QStringLiteral("version"), QStringLiteral("1")}}}}}});
        if (!answerTo(1, why))
            return false;
        send(QJsonObject{{QStringLiteral("method"), QStringLiteral("initialized")}});
        return true;
    }

    // A thread in `folder` whose first message is `prompt`; its id, or empty with *why set.
    QString makeSession(const QString &folder, const QString &prompt, QString *why)
    {
        const int start = ++m_nextId;
        send(QJsonObject{{QStringLiteral("id"), start},
                         {QStringLiteral("method"), QStringLiteral("thread/start")},
                         {QStringLiteral("params"), QJsonObject{{QStringLiteral("cwd"), folder},
                                                                {QStringLiteral("approvalPolicy"), QStringLiteral("never")},
                                                                {QStringLiteral("sandbox"), QStringLiteral("danger-full-access")}}}});
        const auto started = answerTo(start, why);
        if (!started)
            return {};
        const QString thread = started->value(QStringLiteral("thread")).toObject().value(QStringLiteral("id")).toString();
        m_desktop.modelServer().enqueue(codex_test::ScriptedTurn::text("On it."));
        const int turn = ++m_nextId;
        const QJsonObject text{{QStringLiteral("type"), QStringLiteral("text")},
                               {QStringLiteral("text"), prompt},
                               {QStringLiteral("text_elements"), QJsonArray()}};
        send(QJsonObject{{QStringLiteral("id"), turn},
                         {QStringLiteral("method"), QStringLiteral("turn/start")},
                         {QStringLiteral("params"), QJsonObject{{QStringLiteral("threadId"), thread},
                                                                {QStringLiteral("input"), QJsonArray{text}}}}});
        if (!answerTo(turn, why) || !notification(QStringLiteral("turn/completed"), thread, why))
            return {};
        return thread;
    }

private:
    void send(const QJsonObject &message)
    {
        m_codex.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    }

    // The next message that passes `wanted`, reading past the others.
    std::optional<QJsonObject> next(const std::function<bool(const QJsonObject &)> &wanted, QString *why)
    {
        std::optional<QJsonObject> found;
        spinUntil(
            [&] {
                while (m_codex.canReadLine()) {
                    const QJsonObject message = QJsonDocument::fromJson(m_codex.readLine()).object();
                    if (wanted(message)) {
                        found = message;
                        return true;
                    }
                }
                return m_codex.state() == QProcess::NotRunning;
            },
            90s);
        if (!found)
            *why = QStringLiteral("codex gave no answer: ") + QString::fromUtf8(m_codex.readAllStandardError());
        return found;
    }

    std::optional<QJsonObject> answerTo(int id, QString *why)
    {
        const auto answer = next(
            [id](const QJsonObject &m) { return !m.contains(QStringLiteral("method")) && m.value(QStringLiteral("id")).toInt() == id; },
            why);
        if (!answer)
            return std::nullopt;
        if (answer->contains(QStringLiteral("error"))) {
            *why = QString::fromUtf8(QJsonDocument(*answer).toJson(QJsonDocument::Compact));
            return std::nullopt;
        }
        return answer->value(QStringLiteral("result")).toObject();
    }

    bool notification(const QString &method, const QString &thread, QString *why)
    {
        return next(
                   [&](const QJsonObject &m) {
                       return m.value(QStringLiteral("method")).toString() == method &&
                           m.value(QStringLiteral("params")).toObject().value(QStringLiteral("threadId")).toString() == thread;
                   },
                   why)
            .has_value();
    }

    DesktopSession &m_desktop;
    QProcess m_codex;
    int m_nextId = 1;
};

// A process whose arguments end with these: its id, its parent's and its working folder.
struct FoundProcess {
    qint64 pid = 0;
    qint64 parent = 0;
    QString workingFolder;
};

std::optional<FoundProcess> processWithArguments(const QStringList &tail)
{
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QStringList arguments;
        for (const QByteArray &part : file.readAll().split('\0'))
            arguments << QString::fromUtf8(part);
        if (!arguments.isEmpty() && arguments.last().isEmpty())
            arguments.removeLast();
        if (arguments.size() <= tail.size() || arguments.mid(arguments.size() - tail.size()) != tail)
            continue;
        QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
        qint64 parent = 0;
        if (status.open(QIODevice::ReadOnly)) {
            // "pid (name) state ppid ...": the name may hold blanks, so read after its ')'.
            const QByteArray stat = status.readAll();
            parent = stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
        }
        return FoundProcess{pid, parent, QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget()};
    }
    return std::nullopt;
}

QString processName(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/comm").arg(pid));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

}  // namespace

class SessionPickerUi : public MainWindowUi {
protected:
    // Opens the picker from the session card and waits until its list is at least `height`
    // pixels high. A listing that ran out of its time on a busy machine is traced as failed: the
    // picker is then closed and opened again, which lists again. The popup, or nothing.
    std::optional<QString> openPickerListing(const QString &main, int height)
    {
        std::optional<QString> popup;
        const QString failed = QStringLiteral("Recent sessions search failed");
        for (int attempt = 0; attempt < 4; ++attempt) {
            const int failuresBefore = desktop.traceCount(failed);
            QElapsedTimer opened;
            opened.start();
            if (!desktop.focus(main) || !desktop.click(main, kSessionTitle.x(), kSessionTitle.y()))
                return std::nullopt;
            bool listed = false;
            spinUntil(
                [&] {
                    const QStringList shown = desktop.appWindowsSized(kPickerWidth);
                    popup = shown.isEmpty() ? std::nullopt : std::optional<QString>(shown.last());
                    listed = popup && desktop.geometry(*popup).height() >= height;
                    return listed || desktop.traceCount(failed) > failuresBefore;
                },
                60s);
            if (listed) {
                std::cerr << "the picker listed the sessions in " << opened.elapsed() << " ms" << std::endl;
                return popup;
            }
            std::cerr << "the picker's listing failed; opening it again" << std::endl;
            desktop.key(QStringLiteral("Escape"));
            spinUntil([&] { return desktop.appWindowsSized(kPickerWidth).isEmpty(); }, 10s);
        }
        return std::nullopt;
    }

    // Chooses the n-th session row of the open picker from the keyboard: Tab goes through the
    // list, then each folder's create button and its rows, in order.
    bool chooseRow(const QStringList &tabOrder, const QString &row)
    {
        const int index = int(tabOrder.indexOf(row));
        if (index < 0)
            return false;
        for (int i = 0; i <= index; ++i)
            if (!desktop.key(QStringLiteral("Tab")))
                return false;
        return desktop.key(QStringLiteral("space"));
    }

    int pickerSelections(const QString &session)
    {
        return desktop.traceCount(QStringLiteral("Codex session picker selection completed"),
                                  QStringLiteral("selected_session_id"), session);
    }
};

TEST_F(SessionPickerUi, ThePickerListsTheRealSessionsSwitchesBetweenThemAndOpenCLIResumesTheChosenOneInItsFolder)
{
    // Two sessions through the real codex, the second (newer) in a folder of its own.
    const QString firstFolder = desktop.codex().workDir();
    const QString secondFolder = desktop.codex().addWorkDir(QStringLiteral("second project"));
    ASSERT_FALSE(secondFolder.isEmpty());
    QString first;
    QString second;
    {
        CodexSessionMaker maker(desktop);
        QString why;
        ASSERT_TRUE(maker.start(&why)) << why.toStdString();
        first = maker.makeSession(firstFolder, QStringLiteral("Fix the parser"), &why);
        ASSERT_FALSE(first.isEmpty()) << why.toStdString();
        second = maker.makeSession(secondFolder, QStringLiteral("Write the release notes"), &why);
        ASSERT_FALSE(second.isEmpty()) << why.toStdString();
    }

    // Connected first: the connection starts the program's app-server, so the picker's listing
    // finds it running.
    ASSERT_TRUE(desktop.launchApp()) << desktop.error().toStdString();
    const auto main = signInByTyping();
    ASSERT_TRUE(main) << "sign-in by typing did not reach the main window";
    ASSERT_TRUE(waitForPill(*main, kReadyGreen)) << "no Ready pill";
    const QByteArray standingBy = desktop.look(*main);

    // Newest first: the second folder with its session, then the first.
    auto popup = openPickerListing(*main, 200);
    ASSERT_TRUE(popup) << "the picker did not list the sessions";
    EXPECT_FALSE(desktop.screenshotWithPopups(*main, QStringLiteral("main-10-session-picker")).isEmpty());
    ASSERT_TRUE(chooseRow({QStringLiteral("list"), QStringLiteral("create second"), second,
                           QStringLiteral("create first"), first},
                          first));
    ASSERT_TRUE(spinUntil([&] { return pickerSelections(first) == 1; }, 60s)) << "the first session was not opened";
    const auto firstCard = desktop.waitForNewLook(*main, standingBy);
    ASSERT_TRUE(firstCard);
    EXPECT_FALSE(desktop.screenshot(*main, QStringLiteral("main-11-session-card-thinking")).isEmpty());

    // Back to the second: the card changes again. Opening the first made it the newest, so its
    // folder now comes first, its row marked.
    popup = openPickerListing(*main, 200);
    ASSERT_TRUE(popup);
    EXPECT_FALSE(desktop.screenshotWithPopups(*main, QStringLiteral("main-12-session-picker-current")).isEmpty());
    ASSERT_TRUE(chooseRow({QStringLiteral("list"), QStringLiteral("create first"), first,
                           QStringLiteral("create second"), second},
                          second));
    ASSERT_TRUE(spinUntil([&] { return pickerSelections(second) == 1; }, 60s)) << "the second session was not opened";
    const int width = desktop.geometry(*main).width();
    const auto secondCard = desktop.waitForNewLook(*main, *firstCard);
    ASSERT_TRUE(secondCard);
    int changed = 0;
    for (int y = kSessionRow.top(); y <= kSessionRow.bottom(); ++y)
        for (int x = kSessionRow.left(); x <= kSessionRow.right(); ++x)
            changed += firstCard->mid((qsizetype(y) * width + x) * 3, 3) != secondCard->mid((qsizetype(y) * width + x) * 3, 3);
    EXPECT_GT(changed, 50) << "the session card's title row did not change";

    // Open CLI: xterm runs the resume script, whose codex resumes the second session in its folder.
    ASSERT_TRUE(desktop.focus(*main));
    ASSERT_TRUE(desktop.click(*main, kOpenCLIButton.x(), kOpenCLIButton.y()));
    std::optional<FoundProcess> resumed;
    ASSERT_TRUE(spinUntil(
        [&] {
            resumed = processWithArguments({QStringLiteral("resume"), QStringLiteral("--cd"), secondFolder, second});
            return resumed && !resumed->workingFolder.isEmpty();
        },
        60s))
        << "no codex resuming the session";
    EXPECT_EQ(resumed->workingFolder, secondFolder);
    const qint64 terminal = resumed->parent;
    EXPECT_EQ(processName(terminal), QStringLiteral("xterm"));
    // The script removed itself when it ran.
    const QString runtime = desktop.appEnvironment().value(QStringLiteral("XDG_RUNTIME_DIR"));
    EXPECT_TRUE(QDir(runtime).entryList({QStringLiteral("torvane-open-cli-*")}, QDir::Files).isEmpty())
        << runtime.toStdString();
    if (terminal > 1 && processName(terminal) == QStringLiteral("xterm"))
        ::kill(pid_t(terminal), SIGTERM);
    ::kill(pid_t(resumed->pid), SIGTERM);
    EXPECT_TRUE(desktop.quitApp()) << desktop.appOutput().toStdString();
}
