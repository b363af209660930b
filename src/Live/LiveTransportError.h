// A failure of the socket under a live session (connection refused or lost,
// handshake rejected, opening timed out, an address we will not use), in the
// domain / code / description form that traces carry.
#pragma once

#include <stdexcept>
#include <string>

class LiveTransportError : public std::runtime_error {
public:
    LiveTransportError(std::string domain, int code, std::string description)
        : std::runtime_error(description), m_domain(std::move(domain)), m_code(code),
          m_description(std::move(description))
    {
    }

    const std::string &domain() const { return m_domain; }
    int code() const { return m_code; }
    const std::string &description() const { return m_description; }

private:
    std::string m_domain;
    int m_code;
    std::string m_description;
};

namespace LiveTransportErrorDomain {
// QAbstractSocket::SocketError codes with Qt's description.
inline constexpr const char *socket = "QAbstractSocket";
// Our own refusals and time-outs.
inline constexpr const char *transport = "LiveTransport";
}  // namespace LiveTransportErrorDomain

namespace LiveTransportErrorCode {
inline constexpr int openingTimedOut = 1;
inline constexpr int insecureAddress = 2;
inline constexpr int unsupportedScheme = 3;
inline constexpr int closed = 4;
// The socket opened but the service never answered the setup.
inline constexpr int setupUnanswered = 5;
// The peer took none of our pending bytes for too long.
inline constexpr int sendTimedOut = 6;
}  // namespace LiveTransportErrorCode
