// Every path that handles the login token or the API key writes its trace
// records into a real log file; neither credential may appear there.
#include "Live/GeminiLiveSession.h"
#include "Live/LiveTestSupport.h"
#include "Platform/FileLogger.h"
#include "Trace/FileLogTraceSink.h"
#include "support/AsyncTestSupport.h"
#include "support/live/GeminiLiveStandIn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
using namespace live_test;
using testing_support::runSync;
using testing_support::spinFor;
using testing_support::spinUntil;
using testing_support::TempDir;

namespace {

// Both credentials contain the same marker word, so a single search of the log finds a leak of
// either one, even if only that part of it was written.
constexpr const char *kToken = "tok-FILESECRET-0b9d";
constexpr const char *kAPIKey = "key-FILESECRET-4c21";

std::string readAll(const std::filesystem::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps reading so that the session's events are consumed, and discards them. An exception from
// the stream just ends the loop, since this test judges the log file and not the events.
QCoro::Task<> drainQuietly(AsyncStream<LiveEvent> events)
{
    try {
        while (auto event = co_await events.next()) { }
    } catch (...) {
    }
}

// Three sessions share one recorder and one logger: a proxy session, a direct one and a refused
// one. Their records end up in the same file, which is read once at the end.
TEST(LiveTraceFileSecrets, NoCredentialReachesTheLogFile)
{
    TempDir dir;
    FileLogger logger;
    ASSERT_FALSE(logger.start(dir.path()));
    auto trace = LiveTraceRecorder::make(std::make_shared<FileLogTraceSink>(logger), "gemini-session", "SID");

    GeminiLiveStandIn::Options options;
    options.token = kToken;
    options.apiKey = kAPIKey;
    GeminiLiveStandIn standIn(options);
    ASSERT_TRUE(standIn.listen());

    LiveSessionOptions fast;
    fast.reconnectWindow = 2s;
    fast.attemptPacing = 50ms;
    fast.openingTimeout = 5s;
    fast.directBaseURL = standIn.baseURL();

    // Proxy road: connect, talk, lose the socket, reconnect, close.
    auto proxy = GeminiLiveSession::create(LiveEndpoint::proxy(standIn.baseURL(), kToken), applicationConfiguration(),
                                           trace, fast);
    drainQuietly(proxy->events());
    runSync(proxy->connect());
    // The token is put into the user's own text, so it also has to be kept out of records about
    // message content, not just those about the connection.
    runSync(proxy->sendText(std::string("hello with ") + kToken));
    ASSERT_TRUE(spinUntil([&] { return standIn.frames().size() >= 2; }));
    standIn.abortConnection();
    // A second connection proves that the reconnect took place, so its records are covered before
    // the session is closed.
    ASSERT_TRUE(spinUntil([&] { return standIn.connectionCount() >= 2; }, 5s));
    proxy->close();

    // Direct road with the API key.
    auto direct =
        GeminiLiveSession::create(LiveEndpoint::directGemini(kAPIKey), applicationConfiguration(), trace, fast);
    drainQuietly(direct->events());
    runSync(direct->connect({}));
    direct->close();

    // A refused credential: the failure texts are traced too.
    auto refused = GeminiLiveSession::create(LiveEndpoint::proxy(standIn.baseURL(), std::string(kToken) + "-wrong"),
                                             applicationConfiguration(), trace, fast);
    // The wrong token is the real one with a suffix, so it still carries the marker and a failure
    // text quoting it would be found.
    EXPECT_ANY_THROW(runSync(refused->connect({})));
    refused->close();
    // Leaves time for records written after the close calls to reach the file before it is read.
    spinFor(100ms);

    const std::string text = readAll(*logger.currentFile());
    // Guards the next check: an empty or unreadable file contains no marker either and would let
    // the test pass for nothing.
    EXPECT_NE(text.find("gemini-session"), std::string::npos) << "nothing was logged";
    EXPECT_EQ(text.find("FILESECRET"), std::string::npos) << text;
}

}  // namespace
