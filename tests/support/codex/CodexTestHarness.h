// Runs the real `codex` app-server (0.177.3) offline in tests: a private CODEX_HOME whose
// config.toml sends every model request to a ScriptedModelServer on 127.0.0.1, a scratch git
// repository to work in, and the environment to start the child with. Not thread-safe; the
// folders are removed at destruction, so stop the child first (declare the harness before
// the QProcess). The scratch root lies under the build tree, not /tmp (codex warns about a
// CODEX_HOME under /tmp).
//
// Typical use:
//     ScriptedModelServer server;                  server.start();
//     CodexTestHarness harness(server.baseUrl());  ASSERT_TRUE(harness.isValid()) << ...errorString();
//     server.enqueue(ScriptedTurn::text("Hello"));
//     QProcess codex;  harness.configure(codex);  codex.start();
//
// ---- What codex 0.177.3 does, found by running it against the scripted server ----
//
// App-server (stdio, one JSON object per line, no "jsonrpc" member):
// - {"id":1,"method":"initialize","params":{"clientInfo":{"name":..,"version":..}}} answers
//   {"id":1,"result":{"userAgent":..,"codexHome":..,"platformFamily":"unix","platformOs":"linux"}};
//   then send {"method":"initialized"}. Unprompted notifications follow ("configWarning" about
//   bubblewrap not on PATH, "remoteControl/status/changed" disabled); ignore them.
// - "thread/start" {"cwd":dir} answers {"thread":{"id":T,"status":{"type":"idle"},"turns":[],
//   "cwd":..,"modelProvider":"mock","model":"gpt-5.5",..},"approvalPolicy":"on-request",
//   "sandbox":{"type":"workspaceWrite",..},..}, then the notification "thread/started". The
//   launch flag `--ask-for-approval never` does not reach threads: pass "approvalPolicy" per
//   thread or turn. Commands of a workspaceWrite thread run under the bundled bubblewrap (works
//   here as root); "sandbox":"danger-full-access" on thread/start runs them without it.
// - "turn/start" {"threadId":T,"input":[{"type":"text","text":..,"text_elements":[]}]
//   [,"approvalPolicy":"untrusted"]} answers {"turn":{"id":U,"status":"inProgress","items":[],..}}.
//   Notifications of a text turn, in order: "thread/status/changed" {"threadId","status":
//   {"type":"active","activeFlags":[]}}, "turn/started" {"threadId","turn":{"id":U,..}},
//   "item/started"+"item/completed" of the {"type":"userMessage","id",.."content":[{"type":"text",
//   "text",..}]}, "item/started" {"item":{"type":"agentMessage","id":<scripted msg id>,"text":""}},
//   "item/agentMessage/delta" {"itemId","delta"}, "item/completed" {"threadId","turnId","item":
//   {"type":"agentMessage","id","text":<scripted text>,..}}, "thread/tokenUsage/updated",
//   "account/rateLimits/updated", "thread/status/changed" {"status":{"type":"idle"}}, then
//   "turn/completed".
// - "turn/completed" params: {"threadId":T,"turn":{"id":U,"status":S,"error":E,"items":[..],
//   "itemsView":"summary"|"notLoaded","startedAt":secs,"completedAt":secs,"durationMs":ms}}.
//   S is "completed" (items hold the final agentMessage), "interrupted" (after turn/interrupt;
//   items empty) or "failed" (E = {"message":..,"codexErrorInfo":"other",..}; an "error"
//   notification {"error":{..},"willRetry":false,"threadId","turnId"} comes just before).
//   It carries no "summary"/"message" member.
// - A scripted `exec_command` call with approvalPolicy "untrusted" on the turn: "item/started"
//   {"item":{"type":"commandExecution","id":<call_id>,"command":"/bin/bash -lc '<cmd>'","cwd",
//   "status":"inProgress","commandActions":[{"type":"unknown","command":<cmd>}],..}}, then
//   "thread/status/changed" with activeFlags ["waitingOnApproval"], then the server request
//   {"method":"item/commandExecution/requestApproval","id":0,"params":{"kind":"command",
//   "threadId":T,"turnId":U,"itemId":<call_id>,"startedAtMs":..,"environmentId":"local",
//   "command":"/bin/bash -lc '<cmd>'","cwd":<thread cwd>,"commandActions":[..],
//   "proposedExecpolicyAmendment":["/bin/bash","-lc",<cmd>],"availableDecisions":["accept",
//   {"acceptWithExecpolicyAmendment":{..}},"cancel"]}}. Server request ids count from 0 per
//   process. No "approvalId" and no "reason" member.
//   Answer {"id":0,"result":{"decision":"accept"}} (or "decline"; "decline" works though it is
//   not listed in availableDecisions). Codex then sends "serverRequest/resolved" {"threadId",
//   "requestId":0}, runs the command (accept) and sends "item/completed" with the
//   commandExecution "status":"completed","exitCode":0,"durationMs":.. — or, declined,
//   "status":"declined","exitCode":null — and asks the model again (the next scripted turn).
// - "turn/interrupt" {"threadId":T,"turnId":U} answers {} and is followed by
//   "thread/status/changed" idle and "turn/completed" with status "interrupted"; codex closes the
//   stalled HTTP stream.
// - "turn/steer" {"threadId":T,"expectedTurnId":U,"input":[..]} during a stalled turn answers
//   {"turnId":U}; codex drops the stalled stream at once, sends "item/started"/"item/completed" of
//   the steering userMessage, and makes a new model request (the next scripted turn) whose input
//   holds both user messages; the same turn U then completes.
//
// Model side (POST /v1/responses, JSON body, "stream":true, header "Authorization: Bearer
// <MOCK_API_KEY>"; nothing else is requested: no /models, no other host; a new connection per
// request). Enqueue a turn's script before sending "turn/start".
// - The body holds "model", "input" (developer and user messages; the user's text is an
//   {"type":"message","role":"user","content":[{"type":"input_text","text":..}]} item), "tools"
//   (with model "gpt-5.5" these include the function `exec_command` {"cmd":string,..}; the
//   catalogue's default model is code-mode only and lists no exec_command, though codex still runs
//   such a call), "tool_choice", "parallel_tool_calls", "reasoning", "store":false, ...
// - The stream needs at least `response.output_item.done` per output item and a final
//   `response.completed` whose "response" has an "id" (without it, or when the stream ends early,
//   the turn fails: "stream closed before response.completed"). `response.created`,
//   `response.output_item.added` and `response.output_text.delta` are optional; the server sends
//   them all. A message item without "id" gets one from codex.
// - A function call item: {"type":"function_call","id":"fc_..","call_id":C,"name":"exec_command",
//   "arguments":"{\"cmd\":\"echo hi > out.txt\"}","status":"completed"} ("arguments" is encoded
//   JSON text). The next request's "input" ends with that call and {"type":"function_call_output",
//   "call_id":C,"output":"Chunk ID: ..\nWall time: .. seconds\nProcess exited with code 0\n
//   Original token count: ..\nOutput:\n<stdout>"}; when declined the output is
//   "exec_command failed: CreateProcess { message: \"Rejected(\\\"rejected by user\\\")\" }".
//   ScriptedModelServer::functionCallOutput(C) returns that text.
// - `response.failed` {"response":{"id","error":{"code":"server_error","message":M}}} fails the
//   turn at once (retries are off) with M inside the error message.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace codex_test {

class CodexTestHarness {
public:
    struct Options {
        // A catalogue model whose tool list has exec_command and that draws no metadata warning.
        QString model = QStringLiteral("gpt-5.5");
    };

    // Creates the folders, the config.toml pointing at baseUrl ("http://127.0.0.1:PORT/v1")
    // and the work repository. Check isValid().
    explicit CodexTestHarness(const QString &baseUrl);
    CodexTestHarness(const QString &baseUrl, Options options);
    ~CodexTestHarness();
    CodexTestHarness(const CodexTestHarness &) = delete;
    CodexTestHarness &operator=(const CodexTestHarness &) = delete;

    bool isValid() const { return m_error.isEmpty(); }
    const QString &errorString() const { return m_error; }

    QString rootPath() const { return m_root; }
    QString codexHome() const { return m_codexHome; }
    QString homePath() const { return m_home; }
    // A git repository with one commit (README.md), trusted in the config.
    QString workDir() const { return m_workDirs.value(0); }
    // Another trusted git repository named `name` under the root (the config is rewritten, so
    // a child started afterwards sees it). Empty on failure.
    QString addWorkDir(const QString &name);

    // The system environment with CODEX_HOME, MOCK_API_KEY, HOME, TMPDIR and XDG folders set
    // to the scratch folders, and proxies and any OPENAI_/CODEX_ variables removed.
    QProcessEnvironment environment() const;
    // Sets program, arguments, environment and working folder (the work dir) of the child.
    void configure(QProcess &process) const;
    QString configText() const;

    // The real codex program of the build tree (empty when it is missing).
    static QString codexProgram();
    // `--ask-for-approval never --sandbox danger-full-access app-server --listen stdio://`
    static QStringList appServerArguments();

private:
    bool writeConfig();
    bool makeGitRepository(const QString &path);

    Options m_options;
    QString m_baseUrl;
    QString m_error;
    QString m_root;
    QString m_home;
    QString m_codexHome;
    QString m_tmp;
    QStringList m_workDirs;
};

}  // namespace codex_test
