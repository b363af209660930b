// One launch of the voice engine on the private PulseAudio with the null speaker's monitor mixed
// back into the microphone "test_mic2" through a loopback of a given latency and gain (a real
// speaker-to-microphone path loses 10-20 dB): the model's reply plays, then the user talks over
// it at full level. Shared by the device test and the statistics tool.
#pragma once

#include <optional>

namespace voice_devices {

struct EchoLoopTrial {
    bool replyCut = false;  // a segment opened while only the reply's echo was heard
    std::optional<double> erle25Ms;  // echo heard until the capture was 25 dB under it
    double echoSpeechFraction = 0;  // echo-only frames after the first second that read as speech
    // The user's voice reaching the processed capture → speechStarted, in ms.
    std::optional<double> talkOverMs;
    // The same from the start of the player that speaks for the user (its start-up included).
    std::optional<double> talkOverFromPlayerMs;
};

inline constexpr double kEchoLoopGainDb = -15.0;

// A latency of 0 loads no loop: a headset, whose microphone never hears the reply.
EchoLoopTrial runEchoLoopTrial(int loopLatencyMs, double loopGainDb = kEchoLoopGainDb);

}  // namespace voice_devices
