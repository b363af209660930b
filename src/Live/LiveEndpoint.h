// Where a live session connects: the Gemini Live service directly with an API
// key, or the account backend's WebSocket proxy with the user's login token.
#pragma once

#include <QUrl>

#include <string>
#include <variant>

class LiveEndpoint {
public:
    struct DirectGemini {
        std::string apiKey;
    };
    struct Proxy {
        QUrl baseURL;
        std::string token;
    };

    static LiveEndpoint directGemini(std::string apiKey) { return LiveEndpoint(DirectGemini{std::move(apiKey)}); }
    static LiveEndpoint proxy(QUrl baseURL, std::string token)
    {
        return LiveEndpoint(Proxy{std::move(baseURL), std::move(token)});
    }
    // The proxy at the default base address (defaultProxyBaseURL).
    static LiveEndpoint proxy(std::string token);

    // The account backend's proxy base, built once on first use. TORVANE_LIVE_PROXY_URL in the
    // environment replaces it, so the application can be pointed at a local stand-in by hand.
    static const QUrl &defaultProxyBaseURL();
    // The Gemini Live service's secure WebSocket base (no path).
    static const QUrl &defaultDirectBaseURL();

    const DirectGemini *asDirect() const { return std::get_if<DirectGemini>(&m_value); }
    const Proxy *asProxy() const { return std::get_if<Proxy>(&m_value); }

    // The token for the proxy, the API key for the direct service.
    const std::string &credential() const;

private:
    explicit LiveEndpoint(std::variant<DirectGemini, Proxy> value) : m_value(std::move(value)) { }
    std::variant<DirectGemini, Proxy> m_value;
};
