// Twenty launches per output delay of the echo loop (EchoLoopScene), with the figures per delay:
// replies cut by their own echo, time until the echo is 25 dB down, echo-only frames read as
// speech, and how often and how fast the user talking over the reply opens a segment.
// Run: tools/with-test-services.sh build/test/bin/EchoLoopStats, with ECHO_LOOP_LAUNCHES (20) and
// ECHO_LOOP_DELAYS ("60,250,400") to change what runs.
#include "EchoLoopScene.h"
#include "VoiceDeviceSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace voice_devices;

// Sets no expectation on the figures: once the services are available, the printed lines are the
// result, and the test passes whatever the trials return.
TEST(EchoLoopStats, TwentyLaunchesPerDelay)
{
    if (!available())
        GTEST_SKIP() << "needs the private PulseAudio of tools/with-test-services.sh";
    const char *env = std::getenv("ECHO_LOOP_LAUNCHES");
    // Text that is no number reads as 0 and is raised to 1, so the divisions by launches further
    // down never meet zero.
    const int launches = env ? std::max(1, std::atoi(env)) : 20;
    std::vector<int> delays;
    // atoi stops at the comma, so "60,250,400" yields 60, then d moves one past the comma to 250,
    // then to 400. An unset variable is a null pointer and skips the loop.
    for (const char *d = std::getenv("ECHO_LOOP_DELAYS"); d && *d; d = std::strchr(d, ',') ? std::strchr(d, ',') + 1 : "") {
        if (const int ms = std::atoi(d); ms > 0)
            delays.push_back(ms);
    }
    // Reached for an unset variable and also for a list in which no entry is a positive number.
    if (delays.empty())
        delays = {60, 250, 400};
    for (int latencyMs : delays) {
        int cut = 0, erleMissing = 0, detected = 0;
        std::vector<double> erle, talkOver, fromPlayer;
        double speech = 0, worstSpeech = 0;
        for (int i = 0; i < launches; ++i) {
            const EchoLoopTrial t = runEchoLoopTrial(latencyMs);
            cut += t.replyCut ? 1 : 0;
            // Launches that never reached 25 dB are only counted, so the median and worst times
            // describe just those that did.
            if (t.erle25Ms)
                erle.push_back(*t.erle25Ms);
            else
                ++erleMissing;
            speech += t.echoSpeechFraction;
            worstSpeech = std::max(worstSpeech, t.echoSpeechFraction);
            if (t.talkOverMs) {
                talkOver.push_back(*t.talkOverMs);
                fromPlayer.push_back(t.talkOverFromPlayerMs.value_or(-1));
                // Set against launches in the summary, so a launch in which the user opened
                // nothing counts as a miss.
                detected += *t.talkOverMs <= 300.0 ? 1 : 0;
            }
            // A time of -1 means that the trial had no such value.
            std::printf("  %d ms #%d: cut %d, 25 dB %.0f ms, echo speech %.1f %%, talk-over %.0f ms (%.0f ms from "
                        "the player's start)\n",
                        latencyMs, i + 1, int(t.replyCut), t.erle25Ms.value_or(-1), 100 * t.echoSpeechFraction,
                        t.talkOverMs.value_or(-1), t.talkOverFromPlayerMs.value_or(-1));
        }
        std::sort(erle.begin(), erle.end());
        std::sort(talkOver.begin(), talkOver.end());
        std::sort(fromPlayer.begin(), fromPlayer.end());
        // Needs sorted input and takes the upper middle for an even count: index 10 of 20 values.
        auto median = [](const std::vector<double> &v) { return v.empty() ? -1.0 : v[v.size() / 2]; };
        auto worst = [](const std::vector<double> &v) { return v.empty() ? -1.0 : v.back(); };
        std::printf("loop %d ms at %.0f dB over %d launches: replies cut %d; 25 dB after median %.0f ms, worst %.0f ms, "
                    "never %d; echo-only frames read as speech mean %.2f %%, worst %.2f %%; talk-over within 300 ms "
                    "%d/%d, median %.0f ms, worst %.0f ms (from the player's start median %.0f ms, worst %.0f ms)\n",
                    latencyMs, kEchoLoopGainDb, launches, cut, median(erle), worst(erle), erleMissing,
                    100 * speech / launches, 100 * worstSpeech, detected, launches, median(talkOver),
                    worst(talkOver), median(fromPlayer), worst(fromPlayer));
        // Shows this delay's figures before the next launches begin, even when the output goes to
        // a pipe.
        std::fflush(stdout);
    }
}
