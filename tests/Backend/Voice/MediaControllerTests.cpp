// The assistant playback controller over a real voice controller and the null speaker.
#include "Backend/Voice/AudioEngineCoordinator.h"
#include "Backend/Voice/MediaController.h"
#include "Backend/Voice/VoiceController.h"
#include "VoiceDeviceSupport.h"
#include "support/AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;
using namespace voice_devices;
using testing_support::spinFor;
using testing_support::spinUntil;

namespace {

QByteArray pcm(double seconds)
{
    const auto samples = tone(220.0, seconds, 24000);
    return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * 2));
}

std::string describe(const MediaPlaybackEvent &event)
{
    if (std::holds_alternative<MediaPlaybackEvent::Started>(event.value))
        return "started";
    if (std::holds_alternative<MediaPlaybackEvent::Stopped>(event.value))
        return "stopped";
    return "failed(" + std::get<MediaPlaybackEvent::Failed>(event.value).message + ")";
}

class PlaybackLog {
public:
    explicit PlaybackLog(MediaController &media) { pump(media.events(), m_events); }
    std::vector<std::string> events() const { return *m_events; }
    bool waitForCount(size_t count, std::chrono::milliseconds timeout)
    {
        return spinUntil([&] { return m_events->size() >= count; }, timeout);
    }

private:
    static QCoro::Task<> pump(AsyncStream<MediaPlaybackEvent> stream, std::shared_ptr<std::vector<std::string>> out)
    {
        while (true) {
            std::optional<MediaPlaybackEvent> event = co_await stream.next();
            if (!event)
                break;
            out->push_back(describe(*event));
        }
    }
    std::shared_ptr<std::vector<std::string>> m_events = std::make_shared<std::vector<std::string>>();
};

class MediaPlayback : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!available())
            GTEST_SKIP() << "needs the private PulseAudio of tools/with-test-services.sh";
        voice.setAudioDevices("test_mic", "test_speaker");
        // The output's first opening can take seconds on a loaded machine; the tests time what follows.
        bool warm = false;
        voice.playAudio(pcm(0.05), [&] { warm = true; });
        ASSERT_TRUE(spinUntil([&] { return warm; }, 20s));
    }
    // A finished stream resumes its reader through the event loop: let the logs' readers end.
    void TearDown() override { QCoreApplication::sendPostedEvents(); }
    VoiceController voice;
};

TEST_F(MediaPlayback, RatesAreClampedAndReachTheEngine)
{
    struct Case {
        double rate;
        double stored;
    };
    const Case cases[] = {{0.5, 0.75}, {3.0, 2.0}, {1.25, 1.25}, {std::numeric_limits<double>::quiet_NaN(), 2.0}};
    for (const Case c : cases) {
        MediaController media;
        media.setPlaybackRate(c.rate);
        EXPECT_EQ(media.playbackRate(), c.stored) << c.rate;
        media.attach(&voice);  // the stored rate goes to the engine on attach
        EXPECT_FLOAT_EQ(voice.audio().playbackRate(), float(c.stored)) << c.rate;
    }
}

TEST_F(MediaPlayback, EventsFollowTheRunsOfBlocks)
{
    {  // three blocks heard in turn: one run
        MediaController media;
        media.attach(&voice);
        PlaybackLog log(media);
        media.enqueue({});
        for (int i = 0; i < 3; ++i)
            media.enqueue(pcm(0.2));
        ASSERT_TRUE(log.waitForCount(2, 15s));
        spinFor(100ms);
        EXPECT_EQ(log.events(), (std::vector<std::string>{"started", "stopped"}));
        EXPECT_FALSE(media.isPlaying());
    }
    {  // stopped while playing: the dropped blocks' completions change nothing
        MediaController media;
        media.attach(&voice);
        PlaybackLog log(media);
        media.enqueue(pcm(1.0));
        media.enqueue(pcm(1.0));
        spinFor(200ms);
        media.stop();
        media.stop();  // idle: nothing more
        spinFor(500ms);
        EXPECT_EQ(log.events(), (std::vector<std::string>{"started", "stopped"}));
    }
    {  // no voice controller
        MediaController media;
        PlaybackLog log(media);
        media.enqueue(pcm(0.1));
        spinFor(20ms);
        EXPECT_EQ(log.events(),
                  (std::vector<std::string>{"started", "stopped",
                                            "failed(Audio playback failed: voice controller is not attached)"}));
    }
}

TEST_F(MediaPlayback, ALongBlockStillPlayingIsNoStall)
{
    // Opening the output may take a while on a loaded machine: the stall limit leaves room for it,
    // and the block lasts well beyond the limit.
    MediaController media(MediaController::Timing{200ms, 2000ms}, nullptr);
    media.attach(&voice);
    PlaybackLog log(media);
    const auto start = std::chrono::steady_clock::now();
    media.enqueue(pcm(6.0));
    ASSERT_TRUE(log.waitForCount(2, 20s));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(log.events(), (std::vector<std::string>{"started", "stopped"}));
    EXPECT_GT(elapsed, 5.8);
}

TEST_F(MediaPlayback, OutputThatStopsPlayingIsResetAsStalled)
{
    MediaController media(MediaController::Timing{200ms, 2000ms}, nullptr);
    media.attach(&voice);
    PlaybackLog log(media);
    media.enqueue(pcm(0.2));
    ASSERT_TRUE(log.waitForCount(2, 15s));
    // A suspended sink stops taking audio: nothing more is played.
    shell("pactl suspend-sink test_speaker 1");
    spinFor(300ms);
    media.enqueue(pcm(6.0));
    const bool reported = log.waitForCount(5, 8s);
    shell("pactl suspend-sink test_speaker 0");
    ASSERT_TRUE(reported);
    EXPECT_EQ(log.events(),
              (std::vector<std::string>{"started", "stopped", "started",
                                        "failed(Audio playback stalled; output engine was reset)", "stopped"}));
    // After the reset the output opens again and plays.
    media.enqueue(pcm(0.2));
    EXPECT_TRUE(log.waitForCount(7, 20s));
}

}  // namespace
