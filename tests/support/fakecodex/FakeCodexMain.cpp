// fake-codex: a scripted stand-in for `codex app-server` for what the real
// program will not do on demand (odd ids, split writes, crashes, floods).
//
// Driven by the JSON scenario file named in $FAKE_CODEX_SCENARIO: an array of
// steps run in order. Every line read from standard input is appended to the
// file named in $FAKE_CODEX_LOG (when set), and the process id to
// $FAKE_CODEX_STARTS (when set). After the last step it reads standard input
// until end of file, answering requests listed by "auto", then exits 0.
//
// Steps (one key picks the kind):
//   {"expect": METHOD, "as": LABEL}      read until a request METHOD arrives; LABEL names its id
//   {"expect_response": ID}              read until the client answers server request ID
//   {"reply": LABEL, "result": V}        {"id": <id>, "result": V}; with "error": E instead, an error
//                                        reply; with neither, a reply without result
//   {"send": V}                          V as one compact JSON line
//   {"write": TEXT}                      TEXT as it is ("{{LABEL}}" becomes that request's id)
//   {"stderr": TEXT}                     TEXT and a line feed on standard error
//   {"stderr_flood": N, "line": TEXT}    N lines of TEXT on standard error
//   {"sleep_ms": N}
//   {"auto": {METHOD: RESULT, ...}}      from now on answer these methods at once
//   {"serve_ms": N}                      answer "auto" requests for N ms, then go on
//   {"exit": CODE}                       exit at once
//   {"close_stdin": true}                stop reading: the client's writes then fail
//   {"hang": true}                       answer nothing more; exit at end of input
#include "JSON/JSONValue.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace {

std::ofstream g_log;
std::map<std::string, JSONValue> g_auto;
std::map<std::string, int64_t> g_labels;
std::string g_pendingInput;

void writeAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            std::_Exit(3);
        done += size_t(n);
    }
}

void sendLine(const JSONValue &value)
{
    writeAll(1, value.jsonData(true) + "\n");
}

// One line of standard input, or nothing at end of file.
std::optional<std::string> readLine()
{
    for (;;) {
        if (auto nl = g_pendingInput.find('\n'); nl != std::string::npos) {
            std::string line = g_pendingInput.substr(0, nl);
            g_pendingInput.erase(0, nl + 1);
            if (g_log.is_open()) {
                g_log << line << "\n";
                g_log.flush();
            }
            return line;
        }
        char buffer[65536];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0)
            return std::nullopt;
        g_pendingInput.append(buffer, size_t(n));
    }
}

bool answerAutomatically(const JSONValue &value)
{
    const JSONValue *method = value["method"];
    const JSONValue *id = value["id"];
    if (method && id && method->stringValue()) {
        if (auto it = g_auto.find(*method->stringValue()); it != g_auto.end()) {
            sendLine(JSONValue::object({{"id", *id}, {"result", it->second}}));
            return true;
        }
    }
    return false;
}

// A decoded client line, answered at once when its method is in the auto table.
std::optional<JSONValue> readMessage()
{
    for (;;) {
        auto line = readLine();
        if (!line)
            return std::nullopt;
        JSONValue value;
        try {
            value = JSONValue::decode(*line);
        } catch (...) {
            continue;
        }
        if (!answerAutomatically(value))
            return value;
    }
}

std::string substituteLabels(std::string text)
{
    for (const auto &[label, id] : g_labels) {
        const std::string token = "{{" + label + "}}";
        for (size_t at; (at = text.find(token)) != std::string::npos;)
            text.replace(at, token.size(), std::to_string(id));
    }
    return text;
}

void drainUntilEOF()
{
    while (readMessage()) { }
}

}  // namespace

int main()
{
    const char *scenarioPath = std::getenv("FAKE_CODEX_SCENARIO");
    if (!scenarioPath) {
        std::cerr << "fake-codex: FAKE_CODEX_SCENARIO is not set\n";
        return 2;
    }
    if (const char *logPath = std::getenv("FAKE_CODEX_LOG"))
        g_log.open(logPath, std::ios::app);
    if (const char *startsPath = std::getenv("FAKE_CODEX_STARTS")) {
        std::ofstream starts(startsPath, std::ios::app);
        starts << ::getpid() << "\n";
    }
    std::ifstream in(scenarioPath);
    std::stringstream text;
    text << in.rdbuf();
    const JSONValue scenario = JSONValue::decode(text.str());

    for (const JSONValue &step : *scenario.arrayValue()) {
        if (const JSONValue *expect = step["expect"]) {
            const std::string wanted = *expect->stringValue();
            for (;;) {
                auto message = readMessage();
                if (!message)
                    return 0;
                const JSONValue *method = (*message)["method"];
                const JSONValue *id = (*message)["id"];
                if (method && id && method->stringValue() && *method->stringValue() == wanted) {
                    if (const JSONValue *label = step["as"])
                        g_labels[*label->stringValue()] = *id->intCase();
                    break;
                }
            }
        } else if (const JSONValue *expectResponse = step["expect_response"]) {
            for (;;) {
                auto message = readMessage();
                if (!message)
                    return 0;
                const JSONValue *id = (*message)["id"];
                if (id && *id == *expectResponse && !(*message)["method"])
                    break;
            }
        } else if (const JSONValue *reply = step["reply"]) {
            JSONValue::Object out{{"id", g_labels.at(*reply->stringValue())}};
            if (const JSONValue *result = step["result"])
                out["result"] = *result;
            if (const JSONValue *error = step["error"])
                out["error"] = *error;
            sendLine(JSONValue(std::move(out)));
        } else if (const JSONValue *send = step["send"]) {
            sendLine(*send);
        } else if (const JSONValue *write = step["write"]) {
            writeAll(1, substituteLabels(*write->stringValue()));
        } else if (const JSONValue *err = step["stderr"]) {
            writeAll(2, *err->stringValue() + "\n");
        } else if (const JSONValue *flood = step["stderr_flood"]) {
            const std::string line = *step["line"]->stringValue() + "\n";
            std::string all;
            for (int64_t i = 0; i < *flood->intCase(); ++i)
                all += line;
            writeAll(2, all);
        } else if (const JSONValue *sleep = step["sleep_ms"]) {
            std::this_thread::sleep_for(std::chrono::milliseconds(*sleep->intCase()));
        } else if (const JSONValue *autoReplies = step["auto"]) {
            for (const auto &[method, result] : *autoReplies->objectValue())
                g_auto[method] = result;
        } else if (const JSONValue *exitCode = step["exit"]) {
            std::_Exit(int(*exitCode->intCase()));
        } else if (const JSONValue *serve = step["serve_ms"]) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(*serve->intCase());
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    break;
                if (g_pendingInput.find('\n') == std::string::npos) {
                    pollfd fd{0, POLLIN, 0};
                    if (::poll(&fd, 1, int(left.count())) <= 0)
                        continue;
                }
                auto line = readLine();
                if (!line)
                    return 0;
                try {
                    answerAutomatically(JSONValue::decode(*line));
                } catch (...) {
                }
            }
        } else if (step["close_stdin"]) {
            ::close(0);
        } else if (step["hang"]) {
            g_auto.clear();
            drainUntilEOF();
            return 0;
        }
    }
    drainUntilEOF();
    return 0;
}
