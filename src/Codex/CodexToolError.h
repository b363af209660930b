// The error that the Codex client and the Codex tool service throw. Its
// message is the text the caller shows (what()).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

class CodexToolError : public std::exception {
public:
    enum class Kind { invalidArguments, appServerUnavailable, noActiveSession, sessionNotRunning, noMatchingApproval };

    static CodexToolError invalidArguments(std::string text)
    {
        return CodexToolError(Kind::invalidArguments, std::move(text));
    }
    static CodexToolError appServerUnavailable(std::string text)
    {
        return CodexToolError(Kind::appServerUnavailable, std::move(text));
    }
    // An error reply of the app-server: its text and its JSON-RPC error code, when it had a whole-number one.
    static CodexToolError appServerError(std::string text, std::optional<int64_t> rpcCode)
    {
        CodexToolError error(Kind::appServerUnavailable, std::move(text));
        error.m_rpcCode = rpcCode;
        return error;
    }
    static CodexToolError noActiveSession() { return CodexToolError(Kind::noActiveSession, {}); }
    static CodexToolError sessionNotRunning() { return CodexToolError(Kind::sessionNotRunning, {}); }
    static CodexToolError noMatchingApproval() { return CodexToolError(Kind::noMatchingApproval, {}); }

    Kind kind() const { return m_kind; }
    // The payload of invalidArguments / appServerUnavailable; empty for the other cases.
    const std::string &text() const { return m_text; }
    // The description shown to the user.
    const std::string &message() const { return m_message; }
    const char *what() const noexcept override { return m_message.c_str(); }
    // The JSON-RPC error code of the reply this error came from (for example -32600 for an invalid request).
    std::optional<int64_t> rpcCode() const { return m_rpcCode; }

    friend bool operator==(const CodexToolError &a, const CodexToolError &b)
    {
        return a.m_kind == b.m_kind && a.m_text == b.m_text && a.m_rpcCode == b.m_rpcCode;
    }

private:
    CodexToolError(Kind kind, std::string text);

    Kind m_kind;
    std::string m_text;
    std::string m_message;
    std::optional<int64_t> m_rpcCode;
};
