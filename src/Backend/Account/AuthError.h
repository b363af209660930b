// How a sign-in request fails. Thrown by AuthClient; the login view maps each
// case to a fixed text of its own and never shows the service's message.
#pragma once

#include <exception>
#include <string>
#include <string_view>

class AuthError : public std::exception {
public:
    enum class Case { network, invalidCode, rateLimited, server };

    // No HTTP answer: the transport's description, or "Invalid response.".
    static AuthError network(std::string text) { return {Case::network, std::move(text)}; }
    // The service refused the code, the address or the request.
    static AuthError invalidCode(std::string text) { return {Case::invalidCode, std::move(text)}; }
    // Too many attempts.
    static AuthError rateLimited(std::string text) { return {Case::rateLimited, std::move(text)}; }
    // Any other failure.
    static AuthError server(std::string text) { return {Case::server, std::move(text)}; }

    Case errorCase() const { return m_case; }
    const std::string &text() const { return m_text; }

    // For traces and test output: the case name with the text quoted, e.g. server("Request failed (503).").
    const char *what() const noexcept override { return m_traceText.c_str(); }

    bool operator==(const AuthError &other) const { return m_case == other.m_case && m_text == other.m_text; }

private:
    AuthError(Case c, std::string text);

    Case m_case;
    std::string m_text;
    std::string m_traceText;
};

std::string_view caseName(AuthError::Case errorCase);
