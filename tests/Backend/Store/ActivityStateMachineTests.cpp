// The activity state machine, checked by the activity it ends in and the trace
// records it writes: the whole transition table, the thinking timer and the idle flush.
#include "Backend/Store/ActivityStateMachine.h"
#include "Backend/Store/ActivityViewState.h"
#include "Backend/Store/ConnectionViewState.h"
#include "Backend/Store/ConversationViewState.h"
#include "Backend/Store/LiveGeneration.h"
#include "support/AsyncTestSupport.h"
#include "support/MemoryTraceSink.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing_support::MemoryTraceSink;
using Kind = ActivityEvent::Kind;

namespace {

// Records are looked up by their exact message, so these texts must match what the machine writes.
// If they drifted apart, the checks for zero records would pass without testing anything.
constexpr const char *kIgnored = "Unexpected activity event ignored";
constexpr const char *kTimedOut = "Thinking timed out; returning to idle";

// Each Machine owns its view states, generation and trace sink, so no two share anything. The
// order matters: machine is built from the members above it, and flushes spies on machine.
struct Machine {
    std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
    ActivityViewState activity;
    ConversationViewState conversation;
    ConnectionViewState connection;
    LiveGeneration generation;
    ActivityStateMachine machine{activity,
                                 conversation,
                                 connection,
                                 generation,
                                 LiveTraceRecorder::make(sink, "app", "trace-test"),
                                 ActivityTiming{100ms, 2000ms}};
    QSignalSpy flushes{&machine, &ActivityStateMachine::codexFlushRequested};

    explicit Machine(Activity start = Activity::idle())
    {
        // Connected by default, because the thinking timer does nothing on an ended connection.
        // The start activity is set directly on the view state, not through apply, so any phase
        // can be a starting point.
        connection.setState(ConnectionState::connected());
        activity.setActivity(start);
    }
};

// Lets timers cancelled by a destroyed machine finish their coroutines before the test ends.
class ActivityStateMachineTests : public ::testing::Test {
protected:
    void TearDown() override { testing_support::spinFor(20ms); }
};

}  // namespace

// Rows: the current activity; columns: the events in the order of ActivityEvent::Kind.
// "US" = userSpeaking with the event's level, "-" = rejected with a record, "=" = unchanged, silently.
TEST_F(ActivityStateMachineTests, EveryCellOfTheTransitionTable)
{
    const std::vector<Activity> rows{Activity::idle(),       Activity::userSpeaking(0.3f), Activity::thinking(),
                                     Activity::responding(), Activity::playingAudio(),     Activity::usingTool(),
                                     Activity::error()};
    // The level 0.7 differs from the 0.3 in the userSpeaking row, so a "US" cell shows that the
    // event's level was taken over and not the old one kept.
    const std::vector<ActivityEvent> columns{ActivityEvent::userSpeaking(0.7f),
                                             ActivityEvent::of(Kind::userSpeakingEnd),
                                             ActivityEvent::of(Kind::thinking),
                                             ActivityEvent::of(Kind::responding),
                                             ActivityEvent::of(Kind::responseDone),
                                             ActivityEvent::of(Kind::responseInterrupted),
                                             ActivityEvent::of(Kind::playbackStarted),
                                             ActivityEvent::of(Kind::playbackStopped),
                                             ActivityEvent::of(Kind::toolStarted),
                                             ActivityEvent::of(Kind::toolFinished),
                                             ActivityEvent::of(Kind::error)};
    // For example, userSpeaking with userSpeakingEnd is row 1, column 1 and gives "thinking",
    // while playingAudio with responseDone is row 4, column 4 and stays "playingAudio". A new
    // phase needs a row here and in rows; a new event needs a column in every row.
    const std::vector<std::vector<std::string>> table{
        {"US", "-", "thinking", "responding", "-", "-", "playingAudio", "-", "usingTool", "-", "error"},
        {"US", "thinking", "-", "-", "-", "=", "-", "-", "-", "-", "error"},
        {"US", "-", "thinking", "responding", "idle", "idle", "playingAudio", "-", "usingTool", "-", "error"},
        {"US", "-", "thinking", "responding", "idle", "idle", "playingAudio", "idle", "usingTool", "-", "error"},
        {"US", "-", "thinking", "responding", "playingAudio", "idle", "playingAudio", "idle", "-", "-", "error"},
        {"US", "-", "thinking", "-", "-", "idle", "-", "-", "usingTool", "thinking", "error"},
        {"=", "=", "=", "=", "=", "=", "=", "=", "=", "=", "="},
    };

    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < columns.size(); ++c) {
            // A new machine for each of the 77 cells, so no state or record carries over. The
            // event loop does not run between apply and the checks, so a thinking timer cannot
            // change the result.
            Machine m(rows[r]);
            const std::string &cell = table[r][c];
            // Names the cell in any failure message, since all cells share the same few checks.
            SCOPED_TRACE(rows[r].text() + " + " + std::string(columns[c].name()) + " -> " + cell);
            m.machine.apply(columns[c]);

            const auto ignored = m.sink->withMessage(kIgnored);
            if (cell == "-") {
                // An assertion and not an expectation, because the lines below index the first
                // record.
                ASSERT_EQ(ignored.size(), 1u);
                EXPECT_EQ(ignored[0].level, LiveTraceLevel::warning);
                EXPECT_EQ(ignored[0].category, "activity");
                EXPECT_EQ(ignored[0].eventType, std::string(columns[c].name()));
                EXPECT_EQ(ignored[0].metadata.at("state"), std::string(caseName(rows[r].phase)));
                EXPECT_EQ(ignored[0].metadata.at("activity"), rows[r].text());
                EXPECT_EQ(m.activity.activity(), rows[r]);
                continue;
            }
            // Every accepted or silently ignored event must leave no warning, so a cell wrongly
            // marked "-" or "=" fails on one side or the other.
            EXPECT_TRUE(ignored.empty());
            if (cell == "=")
                EXPECT_EQ(m.activity.activity(), rows[r]);
            else if (cell == "US")
                EXPECT_EQ(m.activity.activity(), Activity::userSpeaking(0.7f));
            else
                EXPECT_EQ(caseName(m.activity.phase()), cell);
        }
    }
}

TEST_F(ActivityStateMachineTests, ARejectedEventInIdleIsTracedAndSchedulesNoFlush)
{
    Machine m;
    m.machine.apply(ActivityEvent::of(Kind::responseDone));
    const auto ignored = m.sink->withMessage(kIgnored);
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].metadata.at("state"), "idle");
    EXPECT_EQ(ignored[0].metadata.at("activity"), "idle");
    // The machine was already idle and the event was refused, so idle was not entered: no flush,
    // and enteredIdleAt keeps its initial minimum value.
    EXPECT_EQ(m.flushes.count(), 0);
    EXPECT_EQ(m.machine.enteredIdleAt(), std::chrono::system_clock::time_point::min());
}

TEST_F(ActivityStateMachineTests, ThinkingWithNoAnswerFallsBackToIdleAndRequestsAFlush)
{
    Machine m;
    // Set before the event, so that its absence at the end shows that the fallback to idle cleared
    // it.
    m.conversation.setVisibleUserTranscript("what is up");
    m.machine.apply(ActivityEvent::of(Kind::thinking));
    // The timer is due after 100 ms; the 2 s limit only leaves room for a slow machine and is not
    // used up when the phase changes earlier.
    ASSERT_TRUE(testing_support::spinUntil([&] { return m.activity.phase() == ActivityPhase::idle; }, 2s));

    const auto timedOut = m.sink->withMessage(kTimedOut);
    ASSERT_EQ(timedOut.size(), 1u);
    EXPECT_EQ(timedOut[0].level, LiveTraceLevel::info);
    // The 100 ms from ActivityTiming, written in seconds.
    EXPECT_EQ(timedOut[0].metadata.at("delay_seconds"), "0.1");
    EXPECT_NE(m.machine.enteredIdleAt(), std::chrono::system_clock::time_point::min());
    ASSERT_EQ(m.flushes.count(), 1);
    // The first argument of the first signal is the 2000 ms from ActivityTiming: the machine only
    // asks for the flush and hands over the delay.
    EXPECT_EQ(m.flushes.at(0).at(0).value<std::chrono::milliseconds>(), 2000ms);
    EXPECT_EQ(m.conversation.visibleUserTranscript(), std::nullopt);
}

TEST_F(ActivityStateMachineTests, LeavingThinkingCancelsTheTimerAndRespondingClearsTheTranscript)
{
    Machine m;
    m.machine.apply(ActivityEvent::of(Kind::thinking));
    // Set after thinking has begun, so it must be the responding event that clears it.
    m.conversation.setVisibleUserTranscript("hello");
    m.machine.apply(ActivityEvent::of(Kind::responding));
    EXPECT_EQ(m.conversation.visibleUserTranscript(), std::nullopt);
    // Three times the 100 ms delay, enough for a timer that was not cancelled to fire and be
    // noticed.
    testing_support::spinFor(300ms);
    EXPECT_EQ(m.activity.phase(), ActivityPhase::responding);
    EXPECT_EQ(m.sink->count(kTimedOut), 0u);
}

TEST_F(ActivityStateMachineTests, OnlyTheTimerOfTheLatestThinkingPeriodAndGenerationFires)
{
    Machine m;
    m.machine.apply(ActivityEvent::of(Kind::thinking));
    // A teardown and reconnect within the delay: the old timer's generation is gone.
    m.machine.resetToIdle();
    m.generation.advance();
    m.machine.apply(ActivityEvent::of(Kind::thinking));
    // Long enough for both timers to run out. A count of 1 means that the first stayed silent and
    // the second did fire; 2 would mean that a stale timer had acted.
    testing_support::spinFor(400ms);
    EXPECT_EQ(m.sink->count(kTimedOut), 1u);

    Machine disconnected;
    // Replaces the connected state set by the constructor before thinking starts. When the delay
    // runs out, the phase stays at thinking and no record is written.
    disconnected.connection.setState(ConnectionState::ended());
    disconnected.machine.apply(ActivityEvent::of(Kind::thinking));
    testing_support::spinFor(300ms);
    EXPECT_EQ(disconnected.activity.phase(), ActivityPhase::thinking);
    EXPECT_EQ(disconnected.sink->count(kTimedOut), 0u);
}

TEST_F(ActivityStateMachineTests, ANewLevelOnlyRewritesTheLevel)
{
    Machine m(Activity::userSpeaking(0.3f));
    // Attached after the start activity is set, so the spies count only what apply causes: nothing
    // for the equal level 0.3, then one level change and no phase change for 0.5.
    QSignalSpy phase(&m.activity, &ActivityViewState::phaseChanged);
    QSignalSpy level(&m.activity, &ActivityViewState::micLevelChanged);
    m.machine.apply(ActivityEvent::userSpeaking(0.3f));
    EXPECT_EQ(level.count(), 0);
    m.machine.apply(ActivityEvent::userSpeaking(0.5f));
    EXPECT_EQ(level.count(), 1);
    EXPECT_EQ(phase.count(), 0);
    EXPECT_EQ(m.flushes.count(), 0);
}

TEST_F(ActivityStateMachineTests, ErrorAbsorbsEverythingUntilAForcedIdle)
{
    Machine m(Activity::error());
    m.machine.apply(ActivityEvent::userSpeaking(0.8f));
    EXPECT_EQ(m.activity.phase(), ActivityPhase::error);
    // Even the warning for rejected events is left out here, unlike the "-" cells of the table.
    EXPECT_TRUE(m.sink->entries().empty());
    m.machine.resetToIdle();
    EXPECT_EQ(m.activity.phase(), ActivityPhase::idle);
    // Leaving error by force counts as entering idle and so asks for a flush, while the next test
    // shows that a reset from idle does not.
    EXPECT_EQ(m.flushes.count(), 1);
    EXPECT_TRUE(m.sink->entries().empty());
}

TEST_F(ActivityStateMachineTests, AForcedIdleWhileIdleOnlyClearsTheTranscript)
{
    Machine m;
    m.conversation.setVisibleUserTranscript("partial");
    QSignalSpy phase(&m.activity, &ActivityViewState::phaseChanged);
    m.machine.resetToIdle();
    EXPECT_EQ(m.conversation.visibleUserTranscript(), std::nullopt);
    EXPECT_EQ(phase.count(), 0);
    EXPECT_EQ(m.flushes.count(), 0);
}
