// Tool calls as the voice model makes them: each input line is a tool name, a
// space, then the argument text, run in order through one tool service over the
// scripted Codex client (a known session with history, an approval, progress,
// models and folders). Every call must end with a text; no crash, hang or leak.
// Session folders the calls name are created under a private folder: absolute
// paths are moved under it and ".." is taken out.
#include "Backend/Tools/CodexAppToolService.h"
#include "FakeCodexClient.h"

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>

namespace {

std::string g_root;

QCoro::Task<> finish(QCoro::Task<std::string> call, std::shared_ptr<bool> done)
{
    co_await std::move(call);
    *done = true;
}

std::shared_ptr<FakeCodexClient> scriptedClient()
{
    auto client = std::make_shared<FakeCodexClient>();
    CodexSessionSummary known;
    known.sessionId = "S";
    known.title = "Fix the build";
    known.path = g_root + "/known";
    known.state = "idle";
    client->sessions["S"] = known;
    CodexSessionSummary running = known;
    running.sessionId = "R";
    running.state = "running";
    running.activeTurnId = "turn-1";
    client->sessions["R"] = running;
    client->runningSessions.insert("R");
    client->folders = {CodexFolderSearchResult{g_root + "/known", "known", {known, running}, "main - 0123abcd"}};
    client->histories["S"] = {"user: build it", "codex: built", "[command: make] exit 0"};
    client->progress["S"] = {CodexSessionEvent{"S", "codex: working", true, "progress"}};
    client->unread["S"] = {CodexSessionEvent{"S", "codex: done", true, "progress"}};
    CodexPendingApproval approval;
    approval.approvalId = "ap1";
    approval.requestId = 3;
    approval.method = "item/commandExecution/requestApproval";
    approval.sessionId = "S";
    approval.summary = "run make";
    approval.params = JSONValue::object({{"command", "make"}});
    client->approvals["S"] = {approval};
    client->gitLines[g_root + "/known"] = "main - 0123abcd (unstaged +1 -0) (staged +0 -0)";
    client->models = {JSONValue::object({{"id", "gpt-5.5"}, {"model", "gpt-5.5"}, {"displayName", "GPT-5.5"}}),
                      JSONValue::object({{"id", "small"}, {"model", "small"}, {"hidden", true}})};
    client->nextTurnId = "turn-2";
    return client;
}

// A session folder kept under the private folder.
std::string confined(std::string path)
{
    if (path.find("..") != std::string::npos)
        for (char &c : path)
            c = c == '.' ? '_' : c;
    if (path.starts_with("/"))
        return g_root + "/abs" + path;
    return path;  // relative to the private folder, or under its home
}

// The arguments as given, or with a "path" member confined.
std::string confinedArguments(std::string_view text)
{
    try {
        const JSONValue arguments = JSONValue::decode(text);
        if (!arguments.objectValue())
            return std::string(text);
        JSONValue::Object object = *arguments.objectValue();
        auto path = object.find("path");
        if (path == object.end() || !path->second.stringValue())
            return std::string(text);
        path->second = JSONValue(confined(*path->second.stringValue()));
        return JSONValue(std::move(object)).jsonData(false);
    } catch (const JSONDecodingError &) {
        return std::string(text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    char pattern[] = "/tmp/torvane-tool-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    g_root = pattern;
    std::filesystem::create_directories(g_root + "/home");
    std::filesystem::current_path(g_root);
    qputenv("HOME", QByteArray::fromStdString(g_root + "/home"));
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(g_root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    auto client = scriptedClient();
    auto service = CodexAppToolService::create(client, g_root + "/default", nullptr,
                                               CodexAppToolServiceTiming{std::chrono::duration<double>(0.001)});
    size_t start = 0;
    for (int calls = 0; calls < 8 && start < input.size(); ++calls) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        const size_t space = line.find(' ');
        const std::string name(line.substr(0, space));
        const std::string arguments =
            space == std::string_view::npos ? std::string() : confinedArguments(line.substr(space + 1));
        auto done = std::make_shared<bool>(false);
        finish(service->runTool(name, arguments), done);
        while (!*done)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    service.reset();
    // Cancelled pumps end once the event loop resumes them.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::error_code ignored;
    std::filesystem::remove_all(g_root + "/abs", ignored);
    return 0;
}
