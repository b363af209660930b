// Where the account service and its live proxy are: the environment
// (TORVANE_ACCOUNT_URL, TORVANE_LIVE_PROXY_URL) wins over the settings
// ("torvane.accountURL", "torvane.liveProxyURL"); then a local torvane-backend
// that ./run.sh started (TORVANE_LOCAL_BACKEND_URL, http://127.0.0.1:<port>, whose
// proxy is ws:// on the same port); then the hosted addresses. An address that is
// neither TLS (https, wss) nor on the loopback interface is refused and the next
// source is used, with a warning. Pure values; any thread.
#pragma once

#include <QUrl>

#include <string>
#include <vector>

class QProcessEnvironment;
class QSettings;

struct AccountEndpoints {
    static constexpr const char *kHostedAccountURL = "https://api.torvane.app";
    static constexpr const char *kHostedLiveProxyURL = "wss://api.torvane.app";
    static constexpr const char *kAccountURLEnv = "TORVANE_ACCOUNT_URL";
    static constexpr const char *kLiveProxyURLEnv = "TORVANE_LIVE_PROXY_URL";
    static constexpr const char *kLocalBackendURLEnv = "TORVANE_LOCAL_BACKEND_URL";
    static constexpr const char *kAccountURLSetting = "torvane.accountURL";
    static constexpr const char *kLiveProxyURLSetting = "torvane.liveProxyURL";

    QUrl accountBaseURL;
    QUrl liveProxyBaseURL;
    // One line per configured address that was refused.
    std::vector<std::string> warnings;

    static AccountEndpoints load(const QSettings &settings, const QProcessEnvironment &environment);
    // From the application's default settings and the process environment, once per process.
    static const AccountEndpoints &current();

    // https/wss anywhere, http/ws only to a loopback host (localhost, 127.0.0.0/8, ::1).
    static bool isAllowedAccountURL(const QUrl &url);
    static bool isAllowedLiveProxyURL(const QUrl &url);
    static bool isLoopbackHost(const QString &host);
};
