// The echo path monitor on its own: the delay found from the two level envelopes, and the frames
// it lets open a segment while the far end plays.
#include "Backend/Voice/EchoPathMonitor.h"

#include "Backend/Voice/VoiceFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace voice_fixtures;

namespace {

constexpr size_t kFrame = 160;

// Far speech and a microphone that hears it after a delay, 15 dB down, over a quiet floor, with
// the user's voice mixed in where asked. The processed side has the echo `removedDb` down (0: a
// canceller that has learnt nothing yet) and the user's voice whole.
class Line {
public:
    // The capture runs for leadIn samples (a second by default) before the far end starts speaking;
    // an output that idles until then gives no far frames (idleOutput) rather than silent ones.
    explicit Line(double removedDb = 30.0, size_t leadIn = 16000, bool idleOutput = false, double echoGain = 0.18)
        : m_echoGain(echoGain), m_far(leadIn, 0), m_near(nearSpeech()), m_noise(whiteNoise(16000 * 60, -70.0, 7)),
          m_left(std::pow(10.0, -removedDb / 20.0)), m_leadIn(leadIn), m_idleOutput(idleOutput)
    {
        const auto speech = farSpeech();
        m_far.insert(m_far.end(), speech.begin(), speech.end());
    }

    // One 10 ms step: far frame in, then the captured frame; returns whether it may open.
    bool step(EchoPathMonitor &monitor, int delayMs, bool userTalks = false)
    {
        const size_t at = m_step * kFrame;
        std::vector<int16_t> far(kFrame), raw(kFrame), processed(kFrame);
        for (size_t i = 0; i < kFrame; ++i) {
            const size_t n = at + i;
            far[i] = m_far[n % m_far.size()];
            const size_t shift = size_t(delayMs) * 16;
            const double echo = n >= shift ? m_echoGain * m_far[(n - shift) % m_far.size()] : 0.0;
            const double user = userTalks ? double(m_near[m_userAt++ % m_near.size()]) : 0.0;
            const double noise = m_noise[n % m_noise.size()];
            raw[i] = int16_t(std::clamp(echo + user + noise, -32768.0, 32767.0));
            processed[i] = int16_t(std::clamp(echo * m_left + user + noise, -32768.0, 32767.0));
        }
        ++m_step;
        if (!m_idleOutput || at >= m_leadIn)
            monitor.addFar(far);
        return monitor.addCapture(raw, processed);
    }

private:
    double m_echoGain;
    std::vector<int16_t> m_far, m_near, m_noise;
    double m_left;
    size_t m_leadIn;
    bool m_idleOutput;
    size_t m_step = 0;
    size_t m_userAt = 0;
};

}  // namespace

TEST(EchoPathMonitor, FindsTheEchoDelayFromTheLevelEnvelopes)
{
    // With the capture running for a second before the reply, with an output that plays silence
    // or that idles until the reply, and with the capture starting with the reply (a sound
    // server that starts a microphone's stream late, the first reply after launch).
    struct LeadIn {
        int ms;
        bool idleOutput;
    };
    for (const LeadIn lead : {LeadIn{1000, false}, LeadIn{1000, true}, LeadIn{0, false}}) {
        const int leadInMs = lead.ms;
        for (int delayMs : {40, 130, 250, 400, 550}) {
            SCOPED_TRACE(testing::Message() << delayMs << " ms, lead-in " << leadInMs << " ms"
                                            << (lead.idleOutput ? " from an idle output" : ""));
            EchoPathMonitor monitor;
            Line line(30.0, size_t(leadInMs) * 16, lead.idleOutput);
            int steps = -leadInMs / 10;  // from the far end's first sound
            while (!monitor.measuredDelayMs() && steps < 400) {
                line.step(monitor, delayMs);
                ++steps;
            }
            ASSERT_TRUE(monitor.measuredDelayMs());
            EXPECT_NEAR(*monitor.measuredDelayMs(), delayMs, 20);
            // Soon after the echo's onset (the canceller waits for it); half a second of capture
            // paired with far frames is needed before a first estimate.
            EXPECT_LE(steps * 10, delayMs + (leadInMs > 0 && !lead.idleOutput ? 300 : 700));
        }
    }
}

TEST(EchoPathMonitor, EchoAloneDoesNotOpenButTheUserTalkingOverItDoes)
{
    // A canceller that has not converged (the echo passes whole) and one that has.
    for (double removedDb : {0.0, 30.0}) {
        SCOPED_TRACE(removedDb);
        EchoPathMonitor monitor;
        Line line(removedDb);
        // A lone frame cannot open a segment (the voice worker needs two of a detector frame's
        // nearly four); two in a row could.
        int pairsOpened = 0;
        bool lastOpen = false;
        for (int i = 0; i < 400; ++i) {
            // Frames before any far sound may open.
            const bool open = line.step(monitor, 250) && monitor.farActive();
            pairsOpened += open && lastOpen ? 1 : 0;
            lastOpen = open;
        }
        EXPECT_EQ(pairsOpened, 0);
        // The user's first 300 ms over the reply.
        int userOpened = 0;
        for (int i = 0; i < 30; ++i)
            userOpened += line.step(monitor, 250, true) ? 1 : 0;
        EXPECT_GE(userOpened, 10);
    }
}

TEST(EchoPathMonitor, TheUserOpensWhereTheMicrophoneDoesNotHearTheFarEnd)
{
    // A headset: the far end plays, the microphone hears only the user, reply after reply.
    EchoPathMonitor monitor;
    Line line(0.0, 16000, false, 0.0);
    for (int reply = 0; reply < 3; ++reply) {
        SCOPED_TRACE(reply);
        for (int i = 0; i < 200; ++i)
            line.step(monitor, 250);
        int userOpened = 0;
        for (int i = 0; i < 100; ++i)
            userOpened += line.step(monitor, 250, true) ? 1 : 0;
        EXPECT_GE(userOpened, 60);
    }
}
