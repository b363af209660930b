/*
 * Supplies the default base addresses for a live session, each built once and then shared, and
 * reads the credential from whichever alternative the endpoint holds.
 */
#include "Live/LiveEndpoint.h"

#include <cstdlib>

LiveEndpoint LiveEndpoint::proxy(std::string token)
{
    return proxy(defaultProxyBaseURL(), std::move(token));
}

const QUrl &LiveEndpoint::defaultProxyBaseURL()
{
    static const QUrl url = [] {
        // An empty variable counts as unset.
        if (const char *override = std::getenv("TORVANE_LIVE_PROXY_URL"); override && *override)
            return QUrl(QString::fromUtf8(override));
        return QUrl(QStringLiteral("wss://api.torvane.app"));
    }();
    return url;
}

const QUrl &LiveEndpoint::defaultDirectBaseURL()
{
    static const QUrl url(QStringLiteral("wss://generativelanguage.googleapis.com"));
    return url;
}

const std::string &LiveEndpoint::credential() const
{
    // The variant has just two alternatives, so when asDirect() is null asProxy() is not.
    if (const auto *d = asDirect())
        return d->apiKey;
    return asProxy()->token;
}
