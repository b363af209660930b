// How a live session fails. Thrown by the session's operations and carried by
// the end of its event stream.
#pragma once

#include <exception>
#include <string>
#include <string_view>

class LiveSessionError : public std::exception {
public:
    enum class Case { invalidBaseURL, reconnectTimedOut, missingAPIKey, notConnected };

    static LiveSessionError invalidBaseURL(std::string baseURL) { return {Case::invalidBaseURL, std::move(baseURL)}; }
    static LiveSessionError reconnectTimedOut(std::string lastError)
    {
        return {Case::reconnectTimedOut, std::move(lastError)};
    }
    static LiveSessionError missingAPIKey() { return {Case::missingAPIKey, {}}; }
    static LiveSessionError notConnected() { return {Case::notConnected, {}}; }

    Case errorCase() const { return m_case; }
    // The payload of invalidBaseURL and reconnectTimedOut; empty for the others.
    const std::string &text() const { return m_text; }

    // The fixed user-facing text, e.g. "Gemini Live session is not connected".
    const std::string &errorDescription() const { return m_description; }
    const char *what() const noexcept override { return m_description.c_str(); }

    // The case name, with the payload quoted in parentheses for the two text cases:
    // reconnectTimedOut("...") or notConnected.
    std::string traceText() const;

    bool operator==(const LiveSessionError &other) const { return m_case == other.m_case && m_text == other.m_text; }

private:
    LiveSessionError(Case c, std::string text);

    Case m_case;
    std::string m_text;
    std::string m_description;
};

std::string_view caseName(LiveSessionError::Case errorCase);
