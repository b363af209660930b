// Where the account service and the live proxy are, from the environment, the settings, a local
// backend and the hosted defaults, with plain-text addresses allowed only on the loopback interface.
#include "Backend/Account/AccountEndpoints.h"
#include "support/AsyncTestSupport.h"

#include <QProcessEnvironment>
#include <QSettings>

#include <gtest/gtest.h>

namespace {

// One row of the table: what the environment and the settings file hold, and the two addresses and
// the number of warnings that must come out. Only the count of warnings is compared, not their
// wording.
struct EndpointCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> environment;
    std::vector<std::pair<const char *, const char *>> settings;
    const char *account;
    const char *proxy;
    size_t warnings;
};

class AccountEndpointsTest : public ::testing::TestWithParam<EndpointCase> { };

TEST_P(AccountEndpointsTest, PicksTheFirstAllowedSource)
{
    const EndpointCase &c = GetParam();
    // Every case writes to an ini file in a folder of its own, so no value carries over from
    // another case or from the user's real settings.
    testing_support::TempDir folder;
    QSettings settings(QString::fromStdString(folder.path()) + QStringLiteral("/s.ini"), QSettings::IniFormat);
    for (const auto &[key, value] : c.settings)
        settings.setValue(QString::fromLatin1(key), QString::fromLatin1(value));
    // A default-constructed QProcessEnvironment is empty, so only the variables listed in the case
    // are handed over.
    QProcessEnvironment environment;
    for (const auto &[key, value] : c.environment)
        environment.insert(QString::fromLatin1(key), QString::fromLatin1(value));

    const AccountEndpoints endpoints = AccountEndpoints::load(settings, environment);
    EXPECT_EQ(endpoints.accountBaseURL.toString().toStdString(), c.account);
    EXPECT_EQ(endpoints.liveProxyBaseURL.toString().toStdString(), c.proxy);
    EXPECT_EQ(endpoints.warnings.size(), c.warnings);
}

// The two addresses are chosen independently, and each refused value costs one warning before the
// next source is tried. In PlainTextBeyondLoopbackIsRefused both environment values are refused,
// which makes 2: the account falls back to the localhost setting, while the proxy has no setting
// and ends at the hosted default. In NotAnAddress the proxy setting is refused for its scheme,
// since https is no WebSocket address. The local backend supplies the account only after
// environment and settings had nothing for it. The case name becomes part of the test name, so it
// may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, AccountEndpointsTest,
    ::testing::Values(
        EndpointCase{"Hosted", {}, {}, "https://api.torvane.app", "wss://api.torvane.app", 0},
        EndpointCase{"Settings",
                     {},
                     {{"torvane.accountURL", "https://acct.example"}, {"torvane.liveProxyURL", "wss://live.example"}},
                     "https://acct.example",
                     "wss://live.example",
                     0},
        EndpointCase{"EnvironmentBeatsSettings",
                     {{"TORVANE_ACCOUNT_URL", "http://127.0.0.1:9000"}, {"TORVANE_LIVE_PROXY_URL", "ws://[::1]:9001"}},
                     {{"torvane.accountURL", "https://acct.example"}, {"torvane.liveProxyURL", "wss://live.example"}},
                     "http://127.0.0.1:9000",
                     "ws://[::1]:9001",
                     0},
        EndpointCase{"LocalBackendOnlyWhenNothingIsConfigured",
                     {{"TORVANE_LOCAL_BACKEND_URL", "http://127.0.0.1:8787"}},
                     {{"torvane.liveProxyURL", "wss://live.example"}},
                     "http://127.0.0.1:8787",
                     "wss://live.example",
                     0},
        EndpointCase{"PlainTextBeyondLoopbackIsRefused",
                     {{"TORVANE_ACCOUNT_URL", "http://accounts.example"}, {"TORVANE_LIVE_PROXY_URL", "ws://10.0.0.2"}},
                     {{"torvane.accountURL", "http://localhost:1234"}},
                     "http://localhost:1234",
                     "wss://api.torvane.app",
                     2},
        EndpointCase{"NotAnAddress",
                     {{"TORVANE_ACCOUNT_URL", "::not a url::"}},
                     {{"torvane.liveProxyURL", "https://live.example"}},
                     "https://api.torvane.app",
                     "wss://api.torvane.app",
                     2}),
    [](const ::testing::TestParamInfo<EndpointCase> &info) { return std::string(info.param.name); });

TEST(AccountEndpoints, LoopbackHosts)
{
    for (const char *host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1"})
        EXPECT_TRUE(AccountEndpoints::isLoopbackHost(QString::fromLatin1(host))) << host;
    for (const char *host : {"10.0.0.1", "localhost.example", "0.0.0.0", "example.org", ""})
        EXPECT_FALSE(AccountEndpoints::isLoopbackHost(QString::fromLatin1(host))) << host;
}

}  // namespace
