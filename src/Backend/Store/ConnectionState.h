// The live connection's state as every window shows it. A plain value.
#pragma once

#include <string>
#include <string_view>

class ConnectionState {
public:
    enum class Case { disconnected, connecting, connected, ended, needsLogin, failed };

    ConnectionState() = default;
    static ConnectionState disconnected() { return ConnectionState(Case::disconnected); }
    static ConnectionState connecting() { return ConnectionState(Case::connecting); }
    static ConnectionState connected() { return ConnectionState(Case::connected); }
    static ConnectionState ended() { return ConnectionState(Case::ended); }
    static ConnectionState needsLogin() { return ConnectionState(Case::needsLogin); }
    // shortText is a fixed title ("Connection failed", "Connection lost", ...); detail the error text.
    static ConnectionState failed(std::string shortText, std::string detail);

    Case kind() const { return m_case; }
    bool is(Case c) const { return m_case == c; }
    // Empty unless failed.
    const std::string &shortText() const { return m_short; }
    const std::string &detail() const { return m_detail; }

    // "disconnected", ..., "failed"; failed values add nothing here (traces log the texts apart).
    std::string_view caseName() const;

    bool operator==(const ConnectionState &) const = default;

private:
    explicit ConnectionState(Case c) : m_case(c) { }

    Case m_case = Case::disconnected;
    std::string m_short;
    std::string m_detail;
};
