/*
 * Chooses the base addresses of the account service and the live proxy. For each, load() offers
 * candidates from the environment, the settings and a local backend, in that order, and pick()
 * takes the first that allowed() accepts, or else the hosted default. current() does this once and
 * keeps the result for the process.
 */
#include "Backend/Account/AccountEndpoints.h"

#include <QHostAddress>
#include <QProcessEnvironment>
#include <QSettings>

namespace {

enum class Kind { account, liveProxy };

// Accepts the encrypted scheme for any host and the plain one for loopback hosts only. For
// Kind::account, https passes everywhere, http passes on localhost, and wss is refused because it
// belongs to the other kind.
bool allowed(const QUrl &url, Kind kind)
{
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    const QString secure = kind == Kind::account ? QStringLiteral("https") : QStringLiteral("wss");
    const QString plain = kind == Kind::account ? QStringLiteral("http") : QStringLiteral("ws");
    if (scheme == secure)
        return true;
    return scheme == plain && AccountEndpoints::isLoopbackHost(url.host());
}

// The first source that gives an allowed address; refused ones are noted.
QUrl pick(const std::vector<std::pair<QString, const char *>> &sources, const char *hosted, Kind kind, const char *what,
          std::vector<std::string> &warnings)
{
    for (const auto &[text, source] : sources) {
        // A blank source counts as unset and is skipped without a warning.
        if (text.trimmed().isEmpty())
            continue;
        const QUrl url(text.trimmed(), QUrl::StrictMode);
        if (allowed(url, kind))
            return url;
        // A refused address is recorded and the search goes on, so a bad environment value still
        // lets the settings value win.
        warnings.push_back(std::string(what) + " address from the " + source + " refused (" +
                           (kind == Kind::account ? "https" : "wss") +
                           " is required except on the loopback interface): " + text.toStdString());
    }
    // Reached when every source was blank or refused.
    return QUrl(QString::fromLatin1(hosted));
}

}  // namespace

AccountEndpoints AccountEndpoints::load(const QSettings &settings, const QProcessEnvironment &environment)
{
    AccountEndpoints endpoints;
    // One local backend serves both: the account API over http, the proxy over ws on the same port.
    const QString localBackend = environment.value(QString::fromLatin1(kLocalBackendURLEnv)).trimmed();
    QString localProxy;
    if (!localBackend.isEmpty()) {
        QUrl proxy(localBackend);
        // Only the scheme changes, so http on port 8080 becomes ws on port 8080. Any scheme other
        // than https turns into ws, which pick() then accepts only on a loopback host.
        proxy.setScheme(proxy.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
        localProxy = proxy.toString();
    }
    endpoints.accountBaseURL = pick({{environment.value(QString::fromLatin1(kAccountURLEnv)), "environment"},
                                     {settings.value(QString::fromLatin1(kAccountURLSetting)).toString(), "settings"},
                                     {localBackend, "local backend"}},
                                    kHostedAccountURL, Kind::account, "Account service", endpoints.warnings);
    endpoints.liveProxyBaseURL =
        pick({{environment.value(QString::fromLatin1(kLiveProxyURLEnv)), "environment"},
              {settings.value(QString::fromLatin1(kLiveProxyURLSetting)).toString(), "settings"},
              {localProxy, "local backend"}},
             kHostedLiveProxyURL, Kind::liveProxy, "Live proxy", endpoints.warnings);
    return endpoints;
}

const AccountEndpoints &AccountEndpoints::current()
{
    // Initialised on the first call, so later changes to the settings or environment are not seen
    // until restart.
    static const AccountEndpoints endpoints = [] {
        const QSettings settings;
        return load(settings, QProcessEnvironment::systemEnvironment());
    }();
    return endpoints;
}

bool AccountEndpoints::isAllowedAccountURL(const QUrl &url)
{
    return allowed(url, Kind::account);
}

bool AccountEndpoints::isAllowedLiveProxyURL(const QUrl &url)
{
    return allowed(url, Kind::liveProxy);
}

bool AccountEndpoints::isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Parses numeric addresses only and does no name lookup: any other host name gives a null
    // address and counts as not loopback.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}
