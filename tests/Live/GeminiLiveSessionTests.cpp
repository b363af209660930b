// The live session against the loopback stand-in of the service, over real
// sockets on 127.0.0.1.
#include "Live/GeminiLiveSession.h"
#include "Live/LiveErrorDescription.h"
#include "Live/LiveSessionError.h"
#include "Live/LiveTestSupport.h"
#include "Live/LiveTransportError.h"
#include "support/AsyncTestSupport.h"
#include "support/live/GeminiLiveStandIn.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

using namespace std::chrono_literals;
using namespace live_test;
using testing_support::runSync;
using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

constexpr const char *kToken = "tok-SECRET-7f3a91";
constexpr const char *kAPIKey = "key-SECRET-55e0c2";

// Shared between the running coroutine and the test that waits on it. error stays null on success,
// and order stays -1 until the task ends, then holds its rank among all finished tasks of the
// test: 0 for the first, 1 for the next.
struct Outcome {
    bool done = false;
    std::exception_ptr error;
    int order = -1;
};

// The parameters are taken by value because they live in the coroutine frame, which outlasts the
// call: the caller drops the returned task and the coroutine goes on until the wrapped task ends.
// An exception is stored here because nobody awaits this task and it would otherwise reach no one.
QCoro::Task<> trackTask(QCoro::Task<> task, std::shared_ptr<Outcome> out, std::shared_ptr<int> counter)
{
    try {
        co_await std::move(task);
    } catch (...) {
        out->error = std::current_exception();
    }
    // error is filled in before done, so whoever sees done can read the result. There is no
    // suspension between done and order, so a test polling from the same thread's event loop never
    // sees one without the other.
    out->done = true;
    out->order = (*counter)++;
}

// Returns a copy of the stored exception when it is an E or derives from it, and nullopt both for
// no error and for an error of another type. Tests therefore assert on the optional first and look
// at the error's case afterwards.
template <typename E> std::optional<E> errorOf(const std::exception_ptr &error)
{
    // Rethrowing a null exception_ptr is undefined behaviour, so success has to be filtered out
    // before the rethrow.
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const E &e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

// The pointer must not be null, because it is rethrown unconditionally. Callers test the error
// first, as in "b->error && isCancelled(b->error)".
bool isCancelled(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError &) {
        return true;
    } catch (...) {
    }
    return false;
}

// A worker thread's way to send: hop over to the session's (main) thread, in order.
void hopAppend(std::shared_ptr<GeminiLiveSession> session, QByteArray frame, std::function<void(QCoro::Task<>)> track)
{
    // The application object lives in the main thread, so the queued lambda runs there and both
    // the session and the fixture's outcome list are touched from one thread only. Qt delivers
    // events posted by one thread to one object in posting order, which keeps each worker's frames
    // in sequence.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [session, frame, track] { track(session->appendInputAudio(frame)); },
        Qt::QueuedConnection);
}

// Reduces frames to their kinds, so that a whole exchange can be compared with a literal list and
// a missing, extra or misplaced frame shows up in one assertion.
std::vector<std::string> kinds(const std::vector<GeminiLiveStandIn::Frame> &frames)
{
    std::vector<std::string> out;
    for (const auto &f : frames)
        out.push_back(f.kind);
    return out;
}

// A loopback address where nothing listens.
QUrl closedPortURL()
{
    QTcpServer server;
    // With no port given, the system assigns a free one. It has to be read before close(), since a
    // server that no longer listens reports port 0.
    server.listen(QHostAddress::LocalHost);
    const quint16 port = server.serverPort();
    server.close();
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port));
}

GeminiLiveStandIn::Options standInOptions()
{
    GeminiLiveStandIn::Options o;
    o.token = kToken;
    o.apiKey = kAPIKey;
    return o;
}

class LiveSessionTest : public ::testing::Test {
protected:
    LiveSessionTest() : standIn(standInOptions()) { }

    void SetUp() override
    {
        ASSERT_TRUE(standIn.listen());
        trace = LiveTraceRecorder::make(sink, "gemini-session", "test-trace-session");
    }

    void TearDown() override
    {
        // Tests may already have closed their sessions. Closing again is harmless, which
        // SendsAfterCloseFailAndCloseIsFinal checks, so no test has to tidy up after itself or
        // after an early ASSERT return.
        for (auto &s : sessions)
            s->close();
        // Each collected stream has to end once its session is closed; one that does not fails the
        // test here. Sessions made with collectEvents false have no entry in logs and are not
        // waited for.
        EXPECT_TRUE(
            spinUntil([this] { return std::all_of(logs.begin(), logs.end(), [](auto &l) { return l->ended; }); }, 5s));
        // The result is deliberately not asserted: this only gives the sockets time to go down,
        // and the short spin after it lets remaining events run, so that trace entries written
        // during shutdown are included in the credential search below.
        spinUntil([this] { return standIn.openConnectionCount() == 0; }, 2s);
        spinFor(20ms);
        // Nothing the session traced may carry a credential.
        const std::string text = sink->allText();
        EXPECT_EQ(text.find(kToken), std::string::npos);
        EXPECT_EQ(text.find(kAPIKey), std::string::npos);
    }

    static LiveSessionOptions fastOptions()
    {
        LiveSessionOptions o;
        o.reconnectWindow = 3s;
        o.attemptPacing = 50ms;
        o.openingTimeout = 5s;
        return o;
    }

    // collectEvents false: for sessions that never open, whose stream never ends.
    std::shared_ptr<GeminiLiveSession> makeSession(LiveSessionOptions options = fastOptions(),
                                                   std::optional<LiveEndpoint> endpoint = std::nullopt,
                                                   bool collectEvents = true)
    {
        if (!endpoint)
            endpoint = LiveEndpoint::proxy(standIn.baseURL(), kToken);
        auto session = GeminiLiveSession::create(*endpoint, applicationConfiguration(), trace, std::move(options));
        // Kept so that TearDown can close it, and so that the session lives to the end of the test
        // even if the test drops its own pointer.
        sessions.push_back(session);
        if (collectEvents) {
            // Collecting starts before the caller can connect, so the first event is not missed.
            // log is overwritten by each new session and refers to the latest one, while logs
            // keeps all of them for TearDown.
            log = collect(session->events());
            logs.push_back(log);
        }
        return session;
    }

    std::shared_ptr<GeminiLiveSession> connected(LiveSessionOptions options = fastOptions())
    {
        auto session = makeSession(std::move(options));
        // connect() returning does not mean that the service has answered the setup. The wait that
        // follows is for the first event of the fresh log, after which the session is fully open
        // and a test can break or use the connection from a known state.
        runSync(session->connect());
        EXPECT_TRUE(spinUntil([this] { return !log->events.empty(); }, 5s)) << "no sessionCreated";
        return session;
    }

    // The task begins running inside this call, up to its first suspension, so consecutive track()
    // calls start their sends in source order. The outcome is also added to outcomes, which
    // waitAllDone() checks in full, including tasks tracked earlier in the test.
    std::shared_ptr<Outcome> track(QCoro::Task<> task)
    {
        auto out = std::make_shared<Outcome>();
        outcomes.push_back(out);
        trackTask(std::move(task), out, counter);
        return out;
    }

    bool waitAllDone(std::chrono::milliseconds timeout = 5s)
    {
        // An empty list counts as done. Work that reaches track() by way of another thread must
        // therefore first be seen in outcomes.size(), or this would return before those sends
        // exist.
        return spinUntil(
            [this] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto &o) { return o->done; }); }, timeout);
    }

    // Waits until the session has noticed the loss of its socket.
    bool waitForInvalidation(size_t count = 1)
    {
        // count is the total over the whole test, not the number of new losses. A test that breaks
        // the connection a second time has to ask for 2, otherwise the entry of the first loss
        // satisfies the wait at once.
        return spinUntil(
            [this, count] { return sink->count("Gemini Live transport invalidated; reconnecting") >= count; }, 5s);
    }

    GeminiLiveStandIn standIn;
    std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
    LiveTraceRecorderPtr trace;
    std::vector<std::shared_ptr<GeminiLiveSession>> sessions;
    std::vector<std::shared_ptr<EventLog>> logs;
    std::shared_ptr<EventLog> log;
    std::vector<std::shared_ptr<Outcome>> outcomes;
    // Shared rather than a plain int because each trackTask coroutine holds it too and increments
    // it whenever its task ends.
    std::shared_ptr<int> counter = std::make_shared<int>(0);
};

// --- opening -------------------------------------------------------------------------

TEST_F(LiveSessionTest, ProxyConnectSendsTheApplicationsSetupExactly)
{
    auto session = connected();
    ASSERT_TRUE(spinUntil([this] { return standIn.frames().size() >= 1; }));
    const auto &frame = standIn.frames().front();
    EXPECT_FALSE(frame.binary);
    ASSERT_TRUE(frame.message);
    // Both sides are decoded before comparing, so whitespace in the fixture file does not matter.
    // The raw frame is printed on a mismatch.
    EXPECT_EQ(*frame.message, JSONValue::decode(fixtureText("application_setup.json"))) << frame.raw.toStdString();

    const auto &connection = standIn.connections().at(0);
    EXPECT_FALSE(connection.direct);
    EXPECT_EQ(connection.path.toStdString(), "/v1/live/google/gemini-3.1-flash-live-preview");
    EXPECT_EQ(connection.query.toStdString(), "model=gemini-3.1-flash-live-preview");
    EXPECT_EQ(connection.headers.at("authorization").toStdString(), std::string("Bearer ") + kToken);
    // The proxy route carries the bearer token alone; the key header belongs to the direct route,
    // and the next test checks the reverse.
    EXPECT_EQ(connection.headers.count("x-goog-api-key"), 0u);
    EXPECT_EQ(log->events.front(), LiveEvent::sessionCreated());

    const auto opening = sink->withMessage("Opening Gemini Live websocket");
    ASSERT_EQ(opening.size(), 1u);
    // The traced address is the session's own URL. The credential travels in a header, so the URL
    // can be logged in full without containing it.
    EXPECT_EQ(opening[0].metadata.at("url"), session->makeWebSocketURL().toString().toStdString());
    EXPECT_EQ(opening[0].metadata.at("model"), "gemini-3.1-flash-live-preview");
}

TEST_F(LiveSessionTest, DirectConnectUsesTheServicePathAndKeyHeader)
{
    LiveSessionOptions options = fastOptions();
    options.directBaseURL = standIn.baseURL();
    auto session = makeSession(options, LiveEndpoint::directGemini(kAPIKey));
    runSync(session->connect());
    ASSERT_TRUE(spinUntil([this] { return !log->events.empty(); }));
    const auto &connection = standIn.connections().at(0);
    EXPECT_TRUE(connection.direct);
    EXPECT_EQ(connection.path.toStdString(),
              "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent");
    EXPECT_TRUE(connection.query.isEmpty());
    EXPECT_EQ(connection.headers.at("x-goog-api-key").toStdString(), kAPIKey);
    EXPECT_EQ(connection.headers.count("authorization"), 0u);
    EXPECT_EQ(*standIn.frames().at(0).message, JSONValue::decode(fixtureText("application_setup.json")));
}

TEST_F(LiveSessionTest, OpeningFailuresAreReportedBeforeOrInsteadOfTheSetup)
{
    // One row per way an opening can fail. The endpoint is a function, so it is built just before
    // its attempt; for the row with nothing listening, this keeps the time between freeing the
    // port and dialling it short.
    struct Case {
        const char *name;
        std::function<LiveEndpoint(const QUrl &)> endpoint;
        std::function<bool(const std::exception_ptr &)> expectedError;
        int expectedRefusals;  // -1: no request may reach the stand-in at all
        int expectedStatus;
    };
    auto transportError = [](int code) {
        return [code](const std::exception_ptr &e) {
            auto t = errorOf<LiveTransportError>(e);
            return t && t->code() == code;
        };
    };
    // Builds a check for one case of LiveSessionError. An error of another type gives nullopt and
    // so fails the check instead of throwing out of it.
    auto sessionError = [](LiveSessionError::Case c) {
        return [c](const std::exception_ptr &e) {
            auto s = errorOf<LiveSessionError>(e);
            return s && s->errorCase() == c;
        };
    };
    const std::vector<Case> cases = {
        {"wrong token", [](const QUrl &base) { return LiveEndpoint::proxy(base, "tok-wrong"); },
         [](const std::exception_ptr &e) {
             auto t = errorOf<LiveTransportError>(e);
             return t && t->description().find("401") != std::string::npos;
         },
         1, 401},
        {"empty token", [](const QUrl &base) { return LiveEndpoint::proxy(base, ""); },
         sessionError(LiveSessionError::Case::missingAPIKey), -1, 0},
        {"plain ws to another host", [](const QUrl &) { return LiveEndpoint::proxy(QUrl("ws://example.com"), kToken); },
         transportError(LiveTransportErrorCode::insecureAddress), -1, 0},
        {"not a WebSocket scheme",
         [](const QUrl &) { return LiveEndpoint::proxy(QUrl("https://example.com"), kToken); },
         transportError(LiveTransportErrorCode::unsupportedScheme), -1, 0},
        {"relative base", [](const QUrl &) { return LiveEndpoint::proxy(QUrl("relative/base"), kToken); },
         sessionError(LiveSessionError::Case::invalidBaseURL), -1, 0},
        // Reported as refused, not as a close by the server.
        {"nothing listening", [](const QUrl &) { return LiveEndpoint::proxy(closedPortURL(), kToken); },
         [](const std::exception_ptr &e) {
             // The domain has to be checked along with the code.
             // QAbstractSocket::ConnectionRefusedError has the value 0, which says nothing by
             // itself about where the error came from.
             auto t = errorOf<LiveTransportError>(e);
             return t && t->domain() == LiveTransportErrorDomain::socket &&
                 t->code() == int(QAbstractSocket::ConnectionRefusedError);
         },
         -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Refusals accumulate over the rows of the table, so each row is judged by the difference.
        // The wrong-token row raises the total from 0 to 1, and the rows after it must leave it at
        // 1.
        const size_t refusalsBefore = standIn.refusals().size();
        // The last argument turns off event collection. These sessions never open, so their
        // streams would not end and TearDown would wait for them in vain.
        auto session = makeSession(fastOptions(), c.endpoint(standIn.baseURL()), false);
        std::exception_ptr error;
        try {
            runSync(session->connect());
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_TRUE(error && c.expectedError(error)) << (error ? describeLiveError(error).text : "no error");
        if (c.expectedRefusals < 0) {
            EXPECT_EQ(standIn.refusals().size(), refusalsBefore);
        } else {
            ASSERT_EQ(standIn.refusals().size(), refusalsBefore + size_t(c.expectedRefusals));
            EXPECT_EQ(standIn.refusals().back().status, c.expectedStatus);
        }
        // Refused requests are counted apart from connections, so this stays 0 even after the 401:
        // no row may get as far as an accepted WebSocket.
        EXPECT_EQ(standIn.connectionCount(), 0);
        session->close();
    }
    EXPECT_TRUE(standIn.frames().empty());
}

TEST_F(LiveSessionTest, CallerHeadersCannotReplaceTheCredential)
{
    auto session = makeSession();
    // Two spellings of the same header are passed because HTTP header names ignore case; filtering
    // just one of them would let the other through. The unrelated header must still arrive, which
    // shows that caller headers are not simply dropped.
    runSync(
        session->connect({{"Authorization", "Bearer caller"}, {"authorization", "Bearer caller2"}, {"X-Client", "1"}}));
    ASSERT_TRUE(spinUntil([this] { return standIn.connectionCount() == 1; }));
    const auto &headers = standIn.connections().at(0).headers;
    EXPECT_EQ(headers.at("authorization").toStdString(), std::string("Bearer ") + kToken);
    EXPECT_EQ(headers.at("x-client").toStdString(), "1");
}

// --- sending -------------------------------------------------------------------------

TEST_F(LiveSessionTest, SendsArriveInTheOrderSentAndByteExact)
{
    auto session = connected();
    // The session learns the name belonging to call-7 from this call. The test waits for the event
    // before answering, because the tool response further down is expected to carry that name.
    standIn.sendToolCall(
        {JSONValue::object({{"id", "call-7"}, {"name", "codex_interrupt"}, {"args", JSONValue(JSONValue::Object{})}})});
    ASSERT_TRUE(spinUntil([this] { return !log->all<LiveEvent::FunctionCall>().empty(); }));

    std::vector<QByteArray> audio;
    track(session->beginInputAudio());
    track(session->beginInputAudio());  // already open: nothing more goes out
    for (int i = 0; i < 12; ++i) {
        // Each frame is generated from its own number, so two swapped frames would differ in
        // content and not go unnoticed.
        audio.push_back(pcmFrame(320, i));
        track(session->appendInputAudio(audio.back()));
    }
    track(session->commitInputAudio(true));
    track(session->commitInputAudio(false));  // no activity open: no second end
    track(session->sendText("look at src/main.cpp"));
    track(session->sendToolResult("call-7", R"({"ok":true})"));
    track(session->sendToolResult("never-called", "plain text"));
    ASSERT_TRUE(waitAllDone());
    for (const auto &o : outcomes)
        EXPECT_FALSE(o->error) << describeLiveError(o->error).text;
    // 18 is the setup, one activityStart, 12 audio frames, one activityEnd, one text and two tool
    // responses. The repeated begin and the second commit add nothing to it.
    ASSERT_TRUE(spinUntil([this] { return standIn.frames().size() >= 18; }));

    // framesOn() counts connections from 1, whereas connections() is indexed from 0.
    const auto frames = standIn.framesOn(1);
    std::vector<std::string> expected{"setup", "realtime_input.activityStart"};
    expected.insert(expected.end(), 12, "realtime_input.audio");
    expected.insert(expected.end(), {"realtime_input.activityEnd", "client_content", "tool_response", "tool_response"});
    EXPECT_EQ(kinds(frames), expected);
    for (int i = 0; i < 12; ++i) {
        // The setup and the activityStart take indexes 0 and 1, so audio frame i is at 2 + i. The
        // last one is at 13, which puts the activityEnd at 14, the text at 15 and the tool
        // responses at 16 and 17.
        const auto &f = frames[size_t(2 + i)];
        EXPECT_TRUE(f.audioDecoded);
        EXPECT_EQ(f.audioMimeType, "audio/pcm;rate=16000");
        EXPECT_EQ(f.audio, audio[size_t(i)]) << "frame " << i;
    }
    EXPECT_EQ(*frames[1].message, JSONValue::decode(R"({"realtime_input":{"activityStart":{}}})"));
    EXPECT_EQ(*frames[14].message, JSONValue::decode(R"({"realtime_input":{"activityEnd":{}}})"));
    EXPECT_EQ(
        *frames[15].message,
        JSONValue::decode(
            R"({"client_content":{"turns":[{"role":"user","parts":[{"text":"look at src/main.cpp"}]}],"turn_complete":true}})"));
    // Text frames, slashes escaped as the encoder writes them.
    EXPECT_NE(frames[15].raw.indexOf("src\\/main.cpp"), -1);
    // The result goes out as a string under "output" even when it is itself JSON, hence the
    // escaped quotes. In the next frame, an id that no call announced is still answered, with the
    // placeholder name "tool".
    EXPECT_EQ(
        *frames[16].message,
        JSONValue::decode(
            R"({"tool_response":{"functionResponses":[{"id":"call-7","name":"codex_interrupt","response":{"output":"{\"ok\":true}"}}]}})"));
    EXPECT_EQ(
        *frames[17].message,
        JSONValue::decode(
            R"({"tool_response":{"functionResponses":[{"id":"never-called","name":"tool","response":{"output":"plain text"}}]}})"));

    // commit(true) and sendText each announced a client-begun response.
    const auto started = log->all<LiveEvent::ResponseStarted>();
    ASSERT_EQ(started.size(), 2u);
    for (const auto &s : started)
        EXPECT_EQ(s.id.rfind("gemini_", 0), 0u);
    EXPECT_EQ(sink->count("Agent received tool result"), 2u);
}

TEST_F(LiveSessionTest, SendsFromOtherThreadsKeepEachCallersOrder)
{
    auto session = connected();
    std::function<void(QCoro::Task<>)> tracker = [this](QCoro::Task<> task) { track(std::move(task)); };
    QThread workers[2];
    QObject anchors[2];
    for (int w = 0; w < 2; ++w) {
        workers[w].start();
        // An object handles queued calls in the thread it belongs to, so after the move the lambda
        // passed to invokeMethod runs in the worker. The move has to be made from the thread that
        // owns the object, here the main one.
        anchors[w].moveToThread(&workers[w]);
        QMetaObject::invokeMethod(&anchors[w], [=] {
            for (int i = 0; i < 20; ++i)
                hopAppend(session, pcmFrame(320, 1000 * (w + 1) + i), tracker);
        });
    }
    // These sends start while the main loop is not spinning, so the workers' hops wait in its
    // queue meanwhile. The seeds keep the three callers apart: 1000 and up, 2000 and up, and 3000
    // and up.
    for (int i = 0; i < 20; ++i)
        track(session->appendInputAudio(pcmFrame(320, 3000 + i)));
    // Each worker's hops are posted before its thread ends.
    for (auto &a : anchors)
        QMetaObject::invokeMethod(
            &a, [] {}, Qt::BlockingQueuedConnection);
    for (auto &w : workers) {
        // A QThread must have finished before it is destroyed. Waiting here blocks the main thread
        // but cannot deadlock, because the hops are merely posted and do not wait for the main
        // thread to run them.
        w.quit();
        w.wait();
    }
    // The 40 hopped sends reach track() only while the main loop spins. Without this wait,
    // waitAllDone() could be satisfied by the 20 direct sends alone.
    ASSERT_TRUE(spinUntil([this] { return outcomes.size() == 60; }));
    ASSERT_TRUE(waitAllDone());
    for (const auto &o : outcomes)
        EXPECT_FALSE(o->error) << describeLiveError(o->error).text;
    ASSERT_TRUE(spinUntil([this] { return standIn.frames().size() == 61; }));
    // Maps the content of each frame back to its sender. Caller 2's frame 5, for example, is the
    // one generated from 2005.
    std::map<QByteArray, std::pair<int, int>> sent;  // frame -> caller, number
    for (int caller = 1; caller <= 3; ++caller)
        for (int i = 0; i < 20; ++i)
            sent[pcmFrame(320, 1000 * caller + i)] = {caller, i};
    std::map<int, std::vector<int>> order;  // caller -> frame numbers in arrival order
    for (const auto &f : standIn.frames())
        if (auto it = sent.find(f.audio); f.kind == "realtime_input.audio" && it != sent.end())
            order[it->second.first].push_back(it->second.second);
    ASSERT_EQ(order.size(), 3u);
    // Only the order within one caller is promised. How the three sequences interleave is left
    // open, so the arrivals are split by caller before the check.
    for (const auto &[caller, numbers] : order) {
        EXPECT_EQ(numbers.size(), 20u) << "caller " << caller;
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "caller " << caller;
    }
}

TEST_F(LiveSessionTest, ACallerOnAThreadThatEndsMidReconnectStallsNothingAndCloseReleasesEveryWaitingSend)
{
    auto session = connected();
    // The refusal is set up before the connection is cut; the other way round, the first reconnect
    // attempt could succeed at once and there would be no outage to send into.
    standIn.refuseConnectionsFor(300ms);
    standIn.abortConnection();
    ASSERT_TRUE(waitForInvalidation());

    // A worker appends during the reconnect and is gone before the new socket is up.
    std::function<void(QCoro::Task<>)> tracker = [this](QCoro::Task<> task) { track(std::move(task)); };
    {
        QThread worker;
        QObject anchor;
        worker.start();
        anchor.moveToThread(&worker);
        QMetaObject::invokeMethod(
            &anchor,
            [=] {
                for (int i = 0; i < 5; ++i)
                    hopAppend(session, pcmFrame(320, 500 + i), tracker);
            },
            Qt::BlockingQueuedConnection);
        worker.quit();
        worker.wait();
    }
    ASSERT_TRUE(spinUntil([this] { return outcomes.size() == 5; }));
    for (int i = 5; i < 10; ++i)
        track(session->appendInputAudio(pcmFrame(320, 500 + i)));
    ASSERT_TRUE(waitAllDone());
    for (const auto &o : outcomes)
        EXPECT_FALSE(o->error) << describeLiveError(o->error).text;
    // The setup plus ten audio frames, five from the worker and five from the main thread. The
    // comparison below starts at index 1 to skip the setup, and expects the worker's frames first
    // since they were queued first.
    ASSERT_TRUE(spinUntil([this] { return standIn.framesOn(2).size() == 11; }));
    const auto second = standIn.framesOn(2);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(second[size_t(1 + i)].audio, pcmFrame(320, 500 + i)) << "frame " << i;

    // Sends queued behind one that waits for a socket all fail with notConnected at close.
    standIn.refuseConnectionsFor(1h);
    standIn.abortConnection();
    // The loss at the start of the test has already left one entry, so the second loss is the one
    // that brings the total to 2.
    ASSERT_TRUE(waitForInvalidation(2));
    std::vector<std::shared_ptr<Outcome>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(track(session->appendInputAudio(pcmFrame(320, 600 + i))));
    // 100 ms is far below the 3 s reconnect window, so the sends must still be pending here and
    // neither have failed at once nor timed out.
    spinFor(100ms);
    for (const auto &w : waiting)
        EXPECT_FALSE(w->done);
    session->close();
    // The limit of 1 s is shorter than what remains of the reconnect window, so the sends can
    // finish in time only if close() itself releases them. The error case confirms it: running out
    // of time would give reconnectTimedOut.
    ASSERT_TRUE(waitAllDone(1s));
    for (const auto &w : waiting) {
        auto error = errorOf<LiveSessionError>(w->error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), LiveSessionError::Case::notConnected);
    }
}

TEST_F(LiveSessionTest, SendsAfterCloseFailAndCloseIsFinal)
{
    auto session = connected();
    session->close();
    session->close();
    // The second close() must find nothing to do, so it leaves no second trace entry.
    EXPECT_EQ(sink->count("Closing Gemini Live websocket"), 1u);
    ASSERT_TRUE(spinUntil([this] { return log->ended; }));
    // A stream ended by the client ends normally. An error on the stream is kept for a session
    // that gives up by itself.
    EXPECT_FALSE(log->error);
    ASSERT_TRUE(spinUntil([this] { return standIn.openConnectionCount() == 0; }));
    EXPECT_EQ(standIn.connections().at(0).closeCode, 1001);

    // A send without a socket can open one, as the test of a send racing connect() shows. After
    // close() it must fail instead, or a late caller would bring the session back to life.
    auto late = track(session->sendText("too late"));
    ASSERT_TRUE(waitAllDone());
    auto error = errorOf<LiveSessionError>(late->error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), LiveSessionError::Case::notConnected);
    EXPECT_EQ(session->connectionState(), GeminiLiveSession::ConnectionState::closed);
}

TEST_F(LiveSessionTest, ACancelledSenderLeavesTheQueueWithoutBlockingOthers)
{
    auto session = connected();
    standIn.refuseConnectionsFor(300ms);
    standIn.abortConnection();
    ASSERT_TRUE(waitForInvalidation());

    CancellationSource cancel;
    auto a = track(session->sendText("A"));
    auto b = track(session->sendText("B", cancel.token()));
    auto c = track(session->sendText("C"));
    spinFor(50ms);
    cancel.cancel();
    ASSERT_TRUE(waitAllDone());
    EXPECT_FALSE(a->error);
    EXPECT_TRUE(b->error && isCancelled(b->error));
    EXPECT_FALSE(c->error);
    ASSERT_TRUE(spinUntil([this] { return standIn.framesOn(2).size() >= 3; }));
    const auto frames = standIn.framesOn(2);
    // B must be absent altogether, and C must directly follow A: the cancelled entry neither
    // leaves a gap that holds up the queue nor gets delivered late.
    ASSERT_EQ(kinds(frames), (std::vector<std::string>{"setup", "client_content", "client_content"}));
    EXPECT_NE(frames[1].raw.indexOf("\"A\""), -1);
    EXPECT_NE(frames[2].raw.indexOf("\"C\""), -1);
}

// --- server messages -------------------------------------------------------------------------

TEST_F(LiveSessionTest, EveryServerMessageKindBecomesItsEvents)
{
    auto session = connected();
    const QByteArray pcm = GeminiLiveStandIn::tone(40, 440);
    const JSONValue emptyObject{JSONValue::Object{}};

    standIn.sendResumptionUpdate("handle-1");
    // An update that is not resumable and one with an empty handle produce no event and must not
    // replace the stored handle, which is still handle-1 at the end.
    standIn.sendResumptionUpdate("ignored", false);
    standIn.sendResumptionUpdate("");
    standIn.sendInputTranscription("Hel");
    standIn.sendInputTranscription("lo");
    standIn.sendOutputTranscription("Hi ");
    standIn.sendAudioDelta(pcm);
    // Model text yields its own outputTextDelta and also joins the spoken transcript: "Hi " and
    // "there" come out as "Hi there" in audioTranscriptDone.
    standIn.sendModelText("there");
    standIn.sendAudioDelta(pcm, "Audio/pcm;rate=24000");  // wrong case: skipped
    standIn.sendAudioDelta(pcm, "image/png");  // not audio: skipped
    // Three base64 characters are not a complete group, and the next message has a line break
    // inside its data. Neither gives an audio event, so the decoder must reject the data as a
    // whole and not deliver what it could read.
    standIn.send(JSONValue::decode(
        R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"abc"}}]}}})"));
    standIn.send(JSONValue::decode(
        R"({"serverContent":{"modelTurn":{"parts":[{"inlineData":{"mimeType":"audio/pcm","data":"AAAA\nAAAA"}}]}}})"));
    // The fraction is cut off, not rounded, so 2.9 becomes 2, and the two missing counts become 0.
    // The usage is reported with the next responseDone and then forgotten, which is why the later
    // ones carry nullopt.
    standIn.send(JSONValue::decode(R"({"usageMetadata":{"promptTokenCount":10,"responseTokenCount":2.9}})"));
    standIn.sendGenerationComplete();
    standIn.sendTurnComplete();
    // Values of the wrong type, unknown kinds and non-objects are ignored.
    standIn.send(JSONValue::decode(R"({"serverContent":{"turnComplete":"true","interrupted":1}})"));
    standIn.send(JSONValue::decode(R"({"serverContent":"text","toolCall":5,"goAwayish":{}})"));
    standIn.send(JSONValue::decode(R"({"sessionResumptionUpdate":{"resumable":"true","newHandle":"x"}})"));
    standIn.send(JSONValue::decode(R"({"somethingNew":{"a":1}})"));
    standIn.send(JSONValue::decode(R"([1,2,3])"));
    standIn.send(JSONValue::decode(R"("just a string")"));
    // An empty list of calls gives no event, not even a responseDone. The message after it has two
    // calls and gives two functionCall events followed by a single responseDone.
    standIn.send(JSONValue::decode(R"({"toolCall":{"functionCalls":[]}})"));
    // The arguments come out as JSON text with sorted keys, so {"b":1,"a":2} becomes
    // {"a":2,"b":1}. The second call has neither id nor name: the id is generated, the name
    // becomes "function", and the string argument keeps its quotes as JSON.
    standIn.sendToolCall({JSONValue::decode(R"({"id":"c1","name":"codex_list_session","args":{"b":1,"a":2}})"),
                          JSONValue::decode(R"({"arguments":"raw"})")});
    standIn.sendRawBinary(R"({"serverContent":{"outputTranscription":{"text":"binary"}}})");
    // With both flags set, the interruption wins: the response ends as "cancelled", and the
    // transcript begun by "binary" gets no done event.
    standIn.send(JSONValue::decode(R"({"serverContent":{"interrupted":true,"turnComplete":true}})"));
    ASSERT_TRUE(spinUntil([this] { return log->all<LiveEvent::ResponseDone>().size() >= 3; }));

    // The response id used when the service speaks without the client having begun a turn. It is
    // the same for each such response, so it does not tell them apart.
    const std::string draftless = "gemini_response";
    const std::vector<LiveEvent> expected = {
        LiveEvent::sessionCreated(),
        LiveEvent::sessionResumptionUpdated("handle-1"),
        LiveEvent::inputTranscriptDelta("Hel"),
        LiveEvent::inputTranscriptDelta("lo"),
        LiveEvent::audioTranscriptDelta(draftless, "Hi "),
        LiveEvent::outputAudioDelta(draftless, pcm),
        LiveEvent::outputTextDelta(draftless, "there"),
        LiveEvent::inputTranscriptDone("Hello"),
        LiveEvent::audioTranscriptDone(draftless, "Hi there"),
        LiveEvent::responseDone(draftless, "completed", LiveUsage{10, 2, 0, 0}),
        LiveEvent::functionCall({draftless, "c1", "c1", "codex_list_session", R"({"a":2,"b":1})"}),
        LiveEvent::functionCall({draftless, "generated", "generated", "function", R"("raw")"}),
        LiveEvent::responseDone(draftless, "completed", std::nullopt),
        LiveEvent::audioTranscriptDelta(draftless, "binary"),
        LiveEvent::responseInterrupted(draftless),
        LiveEvent::responseDone(draftless, "cancelled", std::nullopt),
    };
    auto events = log->events;
    ASSERT_EQ(events.size(), expected.size());
    // The id of a call without one is generated.
    auto generated = events[11].as<LiveEvent::FunctionCall>()->call;
    ASSERT_EQ(generated.callId.rfind("gemini_call_", 0), 0u);
    EXPECT_EQ(generated.callId.size(), std::string("gemini_call_").size() + 36);
    EXPECT_EQ(generated.itemId, generated.callId);
    generated.callId = "generated";
    generated.itemId = "generated";
    events[11] = LiveEvent::functionCall(generated);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(events[i], expected[i]) << "event " << i << " " << events[i].traceType();
    EXPECT_EQ(session->sessionResumptionHandle(), std::optional<std::string>("handle-1"));
    EXPECT_EQ(standIn.connectionCount(), 1);  // none of it broke the connection

    // A turn the client begins carries its own id throughout.
    track(session->sendText("go on"));
    ASSERT_TRUE(waitAllDone());
    ASSERT_TRUE(spinUntil([this] { return standIn.frames().size() >= 2; }));
    standIn.sendOutputTranscription("ok");
    standIn.sendTurnComplete();
    standIn.sendOutputTranscription("later");
    // Five more events: responseStarted from the send, then a delta, the finished transcript and
    // responseDone under the new id, and last the delta of "later", which falls back to the shared
    // id because the turn is over.
    ASSERT_TRUE(spinUntil([this, n = events.size()] { return log->events.size() >= n + 5; }));
    const auto started = log->events[expected.size()].as<LiveEvent::ResponseStarted>();
    ASSERT_TRUE(started);
    const std::string id = started->id;
    EXPECT_EQ(log->events[expected.size() + 1], LiveEvent::audioTranscriptDelta(id, "ok"));
    EXPECT_EQ(log->events[expected.size() + 2], LiveEvent::audioTranscriptDone(id, "ok"));
    EXPECT_EQ(log->events[expected.size() + 3], LiveEvent::responseDone(id, "completed", std::nullopt));
    EXPECT_EQ(log->events[expected.size() + 4], LiveEvent::audioTranscriptDelta(draftless, "later"));

    // A tool response after the call carries the call's name.
    track(session->sendToolResult("c1", "done"));
    ASSERT_TRUE(waitAllDone());
    ASSERT_TRUE(spinUntil([this] { return standIn.frames().back().kind == "tool_response"; }));
    EXPECT_NE(standIn.frames().back().raw.indexOf("codex_list_session"), -1);
}

TEST_F(LiveSessionTest, AnUtteranceGetsTheScriptedSpokenAnswer)
{
    standIn.loadScript(GeminiLiveStandIn::conversationScript());
    auto session = connected();
    track(session->beginInputAudio());
    for (int i = 0; i < 3; ++i)
        track(session->appendInputAudio(pcmFrame(320, i)));
    track(session->commitInputAudio(true));
    ASSERT_TRUE(spinUntil([this] { return !log->all<LiveEvent::ResponseDone>().empty(); }));

    const auto started = log->all<LiveEvent::ResponseStarted>();
    ASSERT_EQ(started.size(), 1u);
    const std::string id = started[0].id;
    // The audio may be split into a number of deltas the test does not fix, so they are joined
    // before comparing. Each one must carry the id announced by responseStarted.
    QByteArray played;
    for (const auto &delta : log->all<LiveEvent::OutputAudioDelta>()) {
        EXPECT_EQ(delta.responseId, id);
        played += delta.data;
    }
    EXPECT_EQ(played, GeminiLiveStandIn::tone(600, 440));
    EXPECT_EQ(log->all<LiveEvent::InputTranscriptDone>().at(0).text, "(speech received)");
    EXPECT_EQ(log->all<LiveEvent::AudioTranscriptDone>().at(0), (LiveEvent::AudioTranscriptDone{id, "I heard you."}));
    EXPECT_EQ(log->all<LiveEvent::ResponseDone>().at(0),
              (LiveEvent::ResponseDone{id, "completed", LiveUsage{12, 4, 16, 0}}));
}

TEST_F(LiveSessionTest, AFrameThatIsNoJSONReconnectsAndTheSetupResumes)
{
    auto session = connected();
    track(session->sendText("hello"));
    track(session->appendInputAudio(pcmFrame(320, 1)));
    ASSERT_TRUE(waitAllDone());
    // Sent on the same socket ahead of the broken frame, so the session has stored the handle by
    // the time it has to reconnect and can put it into the new setup.
    standIn.sendResumptionUpdate("handle-after-resume");
    standIn.sendRawText(QStringLiteral("not json { key=abc123"));
    ASSERT_TRUE(spinUntil([this] { return standIn.framesOn(2).size() >= 1; }));
    const auto setup = *standIn.framesOn(2).at(0).message;
    EXPECT_EQ(*(*setup["setup"])["sessionResumption"], JSONValue::object({{"handle", "handle-after-resume"}}));

    const auto failed = sink->withMessage("Gemini Live receive loop failed; reconnecting");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].metadata.at("reason"), "receive failed");
    EXPECT_EQ(failed[0].metadata.at("error_domain"), "JSONDecodingError");
    const auto invalidated = sink->withMessage("Gemini Live transport invalidated; reconnecting");
    ASSERT_EQ(invalidated.size(), 1u);
    EXPECT_EQ(invalidated[0].metadata.at("reason").rfind("receive failed: ", 0), 0u);
    // What went out last, and the last text, summarised for the failure.
    EXPECT_EQ(invalidated[0].metadata.at("last_outbound_event"), "realtime_input");
    // 856 characters are 214 base64 groups of 4, which is what 640 bytes need: 213 full groups of
    // 3 bytes and one with a single byte. That is one frame of 320 two-byte samples.
    EXPECT_EQ(invalidated[0].metadata.at("last_outbound_audio_base64_chars"), "856");
    EXPECT_EQ(invalidated[0].metadata.at("last_text_outbound_event"), "client_content");
    // The age depends on timing, so only its presence is checked.
    EXPECT_EQ(invalidated[0].metadata.count("last_text_outbound_age_ms"), 1u);
    const auto scheduled = sink->withMessage("Gemini Live reconnect scheduled");
    ASSERT_GE(scheduled.size(), 1u);
    // A failure is followed by an attempt without delay; the pacing option applies between
    // attempts.
    EXPECT_EQ(scheduled[0].metadata.at("delay_s"), "0.0");
    EXPECT_EQ(scheduled[0].metadata.at("reason"), "receive failed");
    // The frame's content never reaches the trace.
    EXPECT_EQ(sink->allText().find("abc123"), std::string::npos);

    // The event stream goes on unbroken on the new socket.
    ASSERT_TRUE(spinUntil([this] { return log->all<LiveEvent::SessionCreated>().size() == 2; }));
    standIn.sendOutputTranscription("still here");
    ASSERT_TRUE(spinUntil([this] { return !log->all<LiveEvent::AudioTranscriptDelta>().empty(); }));
    EXPECT_FALSE(log->ended);
}

// --- reconnecting ---------------------------------------------------------------------------

TEST_F(LiveSessionTest, KillingTheSocketMidStreamLosesAndRepeatsNothingQueued)
{
    auto session = connected();
    standIn.sendResumptionUpdate("h-1");
    standIn.sendResumptionUpdate("h-2");
    // Both handles must have been processed before the socket is cut. The later one replaces the
    // earlier, so the new setup has to carry h-2.
    ASSERT_TRUE(spinUntil([this] { return log->all<LiveEvent::SessionResumptionUpdated>().size() == 2; }));

    // Frames sent before the session noticed the loss may have been taken by the dead socket;
    // every frame whose send returned after that must arrive.
    std::optional<int> completedAtNotice;
    // The hook runs while the trace entry is being written, so it captures how many sends had
    // completed at the very moment the loss was noticed. Just the first loss counts.
    sink->onWrite = [this, &completedAtNotice](const LiveTraceEntry &e) {
        if (e.message == "Gemini Live transport invalidated; reconnecting" && !completedAtNotice)
            completedAtNotice = *counter;
    };
    constexpr int kFrames = 60;
    std::map<QByteArray, int> index;
    std::vector<std::shared_ptr<Outcome>> sends;
    track(session->beginInputAudio());
    for (int i = 0; i < kFrames; ++i) {
        const QByteArray frame = pcmFrame(320, 100 + i);
        index[frame] = i;
        sends.push_back(track(session->appendInputAudio(frame)));
        if (i == 10) {
            standIn.refuseConnectionsFor(200ms);
            // Six frames are the setup, the activityStart and four audio frames, so the cut comes
            // with audio already delivered on the first socket and more still to be sent.
            ASSERT_TRUE(spinUntil([this] { return standIn.framesOn(1).size() >= 6; }));
            standIn.abortConnection();
        }
    }
    track(session->commitInputAudio(false));
    ASSERT_TRUE(waitAllDone());
    for (const auto &o : outcomes)
        EXPECT_FALSE(o->error) << describeLiveError(o->error).text;
    // The hook captures a local variable by reference and must be gone before the test returns,
    // because TearDown closes the session and that writes further trace entries.
    sink->onWrite = nullptr;
    ASSERT_TRUE(completedAtNotice);
    ASSERT_TRUE(spinUntil([this] {
        return !standIn.framesOn(2).empty() && standIn.frames().back().kind == "realtime_input.activityEnd";
    }));

    const auto second = standIn.framesOn(2);
    EXPECT_EQ(second.front().kind, "setup");
    EXPECT_EQ(*(*(*second.front().message)["setup"])["sessionResumption"], JSONValue::object({{"handle", "h-2"}}));

    std::vector<int> arrived;
    // Frames of both sockets are collected in arrival order. index.at() throws for content that
    // was never sent, so a damaged frame also fails the test.
    for (const auto &f : standIn.frames())
        if (f.kind == "realtime_input.audio")
            arrived.push_back(index.at(f.audio));
    EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
    EXPECT_EQ(std::set<int>(arrived.begin(), arrived.end()).size(), arrived.size()) << "a frame was sent twice";
    for (int i = 0; i < kFrames; ++i) {
        if (std::find(arrived.begin(), arrived.end(), i) == arrived.end()) {
            // A missing frame is accepted only if its send finished before the notice. If 12 tasks
            // had completed by then, ranks 0 to 11 may be lost with the old socket, while a frame
            // of rank 12 or higher has to arrive.
            EXPECT_LT(sends[size_t(i)]->order, *completedAtNotice)
                << "frame " << i << " was lost although the loss had been noticed before it went out";
        }
    }
    EXPECT_GE(standIn.refusals().size(), 1u);
    EXPECT_EQ(sink->count("Gemini Live reconnect succeeded"), 1u);
}

TEST_F(LiveSessionTest, AReconnectInTheMiddleOfAnUtteranceReopensTheActivity)
{
    struct Case {
        const char *name;
        bool beginBeforeLoss;
    };
    for (const Case c :
         {Case{"activity open when the socket dies", true}, Case{"activity begun during the outage", false}}) {
        SCOPED_TRACE(c.name);
        standIn.clearFrames();
        // Connection numbers run on across both passes although the frames are cleared. The first
        // pass uses connections 1 and 2, so in the second pass first is 3 and the reconnect is 4.
        const int first = standIn.connectionCount() + 1;
        auto session = connected();
        if (c.beginBeforeLoss) {
            track(session->beginInputAudio());
            for (int i = 0; i < 3; ++i)
                track(session->appendInputAudio(pcmFrame(320, i)));
            ASSERT_TRUE(waitAllDone());
            ASSERT_TRUE(spinUntil([&] { return standIn.framesOn(first).size() >= 5; }));
        }
        standIn.refuseConnectionsFor(150ms);
        standIn.abortConnection();
        // Entries from the previous pass are still in the sink, so the wait asks for one more than
        // it holds now.
        ASSERT_TRUE(waitForInvalidation(sink->count("Gemini Live transport invalidated; reconnecting") + 1));
        // If the activity was open before the loss, this begin is redundant and must not add a
        // second activityStart to the one that reopens the activity on the new socket. If it was
        // not, this begin is what starts it.
        track(session->beginInputAudio());
        for (int i = 3; i < 6; ++i)
            track(session->appendInputAudio(pcmFrame(320, i)));
        track(session->commitInputAudio(true));
        ASSERT_TRUE(waitAllDone());
        ASSERT_TRUE(spinUntil([&] { return standIn.framesOn(first + 1).size() >= 6; }));
        // Both cases must look the same on the new socket: one start, the three frames sent during
        // the outage and one end. The audio delivered before the loss is not repeated.
        EXPECT_EQ(
            kinds(standIn.framesOn(first + 1)),
            (std::vector<std::string>{"setup", "realtime_input.activityStart", "realtime_input.audio",
                                      "realtime_input.audio", "realtime_input.audio", "realtime_input.activityEnd"}));
        EXPECT_EQ(session->inputAudioActivity(), GeminiLiveSession::InputAudioActivity::idle);
        session->close();
    }
}

TEST_F(LiveSessionTest, GoAwayMovesToANewSocketAfterTheAnnouncedDelay)
{
    auto session = connected();
    standIn.sendResumptionUpdate("g-1");
    standIn.sendGoAway("6s");
    ASSERT_TRUE(spinUntil([this] { return sink->count("Gemini Live server requested reconnect") == 1; }));
    // The old socket serves until the delay is over.
    track(session->sendText("before"));
    ASSERT_TRUE(waitAllDone());
    // Two frames on the first connection, the setup and the text, together with a connection count
    // of 1, show that an announced move does not interrupt sending.
    ASSERT_TRUE(spinUntil([this] { return standIn.framesOn(1).size() == 2; }));
    EXPECT_EQ(standIn.connectionCount(), 1);

    ASSERT_TRUE(spinUntil([this] { return standIn.connectionCount() == 2; }, 3s));
    ASSERT_TRUE(spinUntil([this] { return !standIn.connections()[0].open; }));
    // The session closes the old socket itself with code 1001 once it has moved, instead of
    // leaving that to the server.
    EXPECT_EQ(standIn.connections()[0].closeCode, 1001);
    track(session->sendText("after"));
    ASSERT_TRUE(waitAllDone());
    ASSERT_TRUE(spinUntil([this] { return standIn.framesOn(2).size() == 2; }));
    const auto second = standIn.framesOn(2);
    EXPECT_EQ(*(*(*second[0].message)["setup"])["sessionResumption"], JSONValue::object({{"handle", "g-1"}}));
    EXPECT_NE(second[1].raw.indexOf("after"), -1);

    const auto requested = sink->withMessage("Gemini Live server requested reconnect");
    EXPECT_EQ(requested[0].metadata.at("time_left_s"), "6.0");
    const auto scheduled = sink->withMessage("Gemini Live reconnect scheduled");
    ASSERT_EQ(scheduled.size(), 1u);
    // With 6.0 s announced, the move is planned after 1.0 s, so it happens well before the
    // server's own limit.
    EXPECT_EQ(scheduled[0].metadata.at("delay_s"), "1.0");
    EXPECT_EQ(scheduled[0].metadata.at("reason"), "server goAway");
    // The announcement is dealt with inside the session. A consumer of the events sees the move
    // only through its effects, not as a goAway event.
    for (const auto &e : log->events)
        EXPECT_FALSE(e.as<LiveEvent::GoAway>());
}

TEST_F(LiveSessionTest, ALossDuringAnAnnouncedDelayReconnectsAtOnce)
{
    auto session = connected();
    standIn.sendGoAway(20);
    ASSERT_TRUE(spinUntil([this] { return sink->count("Gemini Live reconnect scheduled") == 1; }));
    standIn.abortConnection();
    ASSERT_TRUE(spinUntil([this] { return sink->count("Gemini Live reconnect succeeded") == 1; }, 3s));
    EXPECT_EQ(standIn.connectionCount(), 2);
    // The planned move has to be cancelled when the loss triggers its own reconnect, otherwise it
    // would later replace the healthy new socket. The connection count of 2 confirms that just one
    // reconnect took place.
    const auto cancelled = sink->withMessage("Gemini Live reconnect task cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].metadata.at("reason"), "server goAway");
}

TEST_F(LiveSessionTest, AStandInThatStaysDownEndsTheStreamWithReconnectTimedOut)
{
    LiveSessionOptions options = fastOptions();
    // 700 ms with attempts 100 ms apart make about seven attempts, enough to observe the pacing
    // while keeping the test short.
    options.reconnectWindow = 700ms;
    options.attemptPacing = 100ms;
    auto session = connected(options);
    standIn.refuseConnectionsFor(1h);
    standIn.abortConnection();
    ASSERT_TRUE(waitForInvalidation());
    auto waiting = track(session->sendText("never delivered"));
    ASSERT_TRUE(spinUntil([this] { return log->ended; }, 5s));

    auto streamError = errorOf<LiveSessionError>(log->error);
    ASSERT_TRUE(streamError);
    EXPECT_EQ(streamError->errorCase(), LiveSessionError::Case::reconnectTimedOut);
    EXPECT_EQ(std::string(streamError->what()).rfind("Gemini Live reconnect timed out after 15 seconds: ", 0), 0u);
    EXPECT_NE(streamError->text().find("503"), std::string::npos) << streamError->text();
    ASSERT_TRUE(waitAllDone());
    auto sendError = errorOf<LiveSessionError>(waiting->error);
    ASSERT_TRUE(sendError);
    // A send caught by the deadline fails with the same case as the stream. A send made after the
    // session has ended gets notConnected, as the last lines of this test check.
    EXPECT_EQ(sendError->errorCase(), LiveSessionError::Case::reconnectTimedOut);
    EXPECT_EQ(session->connectionState(), GeminiLiveSession::ConnectionState::closed);
    // Attempts are paced, not hammered: about one per 100 ms over 700 ms.
    EXPECT_GE(standIn.refusals().size(), 4u);
    EXPECT_LE(standIn.refusals().size(), 10u);
    EXPECT_EQ(sink->count("Gemini Live reconnect timed out"), 1u);

    // Nothing more happens afterwards.
    session->close();
    // The session has already ended through the deadline, so close() has nothing left to close and
    // writes no entry.
    EXPECT_EQ(sink->count("Closing Gemini Live websocket"), 0u);
    auto late = track(session->sendText("late"));
    ASSERT_TRUE(waitAllDone());
    EXPECT_EQ(errorOf<LiveSessionError>(late->error)->errorCase(), LiveSessionError::Case::notConnected);
}

TEST_F(LiveSessionTest, AServiceThatClosesEverySetupGetsPacedAttemptsAndTheStreamEndsWithItsReason)
{
    // A refused key: the service takes the socket and closes it instead of answering the setup.
    standIn.setAnswerSetup(false);
    standIn.loadScript(JSONValue::decode(
        R"({"steps":[{"on":"setup","every":true,"action":"close","code":1008,"reason":"API key not valid"}]})"));
    LiveSessionOptions options = fastOptions();
    options.reconnectWindow = 700ms;
    options.attemptPacing = 100ms;
    auto session = makeSession(options);
    QElapsedTimer elapsed;
    elapsed.start();
    // This succeeds because the socket itself opens; the service's refusal comes later and is
    // reported through the event stream.
    runSync(session->connect());
    ASSERT_TRUE(spinUntil([this] { return log->ended; }, 5s));
    // A socket that opens and is closed before its setup is answered must not restart the 700 ms
    // window. If it did, the session would go on reconnecting for ever and the stream would not
    // end.
    EXPECT_LT(elapsed.elapsed(), 2000);

    auto streamError = errorOf<LiveSessionError>(log->error);
    ASSERT_TRUE(streamError);
    EXPECT_EQ(streamError->errorCase(), LiveSessionError::Case::reconnectTimedOut);
    EXPECT_NE(streamError->text().find("The server closed the WebSocket (code 1008: API key not valid)"),
              std::string::npos)
        << streamError->text();
    // The first socket, then about one attempt per 100 ms over 700 ms.
    EXPECT_GE(standIn.connectionCount(), 4);
    EXPECT_LE(standIn.connectionCount(), 11);
    // A reconnect counts as successful only once the setup has been answered, so the sockets that
    // did open leave no such entry.
    EXPECT_EQ(sink->count("Gemini Live reconnect succeeded"), 0u);
    EXPECT_EQ(log->all<LiveEvent::SessionCreated>().size(), 0u);
}

TEST_F(LiveSessionTest, TheRealReconnectDeadlineIsFifteenSeconds)
{
    // Default options instead of the fast ones, so this test really takes about 15 s. The wait of
    // 25 s is longer than the deadline, so an overrun shows up as a measured time and not merely
    // as a timeout.
    auto session = connected(LiveSessionOptions{});
    standIn.refuseConnectionsFor(1h);
    QElapsedTimer elapsed;
    elapsed.start();
    standIn.abortConnection();
    ASSERT_TRUE(spinUntil([this] { return log->ended; }, 25s));
    const auto ms = elapsed.elapsed();
    EXPECT_GE(ms, 15000);
    EXPECT_LT(ms, 17500);
    EXPECT_EQ(errorOf<LiveSessionError>(log->error)->errorCase(), LiveSessionError::Case::reconnectTimedOut);
    // About two attempts a second.
    EXPECT_GE(standIn.refusals().size(), 25u);
    EXPECT_LE(standIn.refusals().size(), 32u);
}

TEST_F(LiveSessionTest, ASendRacingConnectLeavesExactlyOneSocketOpen)
{
    auto session = makeSession();
    // The event loop does not run between these two calls, so the send finds no finished
    // connection and opens a socket of its own beside the one connect() is opening.
    auto connecting = track(session->connect());
    auto early = track(session->sendText("early"));
    ASSERT_TRUE(waitAllDone());
    EXPECT_FALSE(connecting->error);
    EXPECT_FALSE(early->error);
    ASSERT_TRUE(spinUntil([this] { return standIn.connectionCount() == 2; }));
    // The socket that lost the race is closed, not left open beside the installed one.
    ASSERT_TRUE(spinUntil([this] { return standIn.openConnectionCount() == 1; }));
    // A short pause before checking again, so that a socket opened or closed late would still be
    // noticed.
    spinFor(100ms);
    EXPECT_EQ(standIn.openConnectionCount(), 1);
    // Counts the text over both sockets: the send must not be delivered once on each of them. The
    // setups are left out because either socket may have sent one.
    int texts = 0;
    for (const auto &f : standIn.frames())
        texts += f.kind == "client_content" ? 1 : 0;
    EXPECT_EQ(texts, 1);
}

TEST_F(LiveSessionTest, CloseReleasesASenderWaitingForAReconnect)
{
    auto session = connected();
    standIn.refuseConnectionsFor(1h);
    standIn.abortConnection();
    ASSERT_TRUE(waitForInvalidation());
    auto waiting = track(session->sendText("waiting"));
    spinFor(100ms);
    EXPECT_FALSE(waiting->done);
    session->close();
    ASSERT_TRUE(waitAllDone());
    EXPECT_EQ(errorOf<LiveSessionError>(waiting->error)->errorCase(), LiveSessionError::Case::notConnected);
    ASSERT_TRUE(spinUntil([this] { return log->ended; }));
    EXPECT_FALSE(log->error);
}

}  // namespace
