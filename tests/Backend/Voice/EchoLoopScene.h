// One launch of the voice engine on the private PulseAudio with the null speaker's monitor mixed
// back into the microphone "test_mic2" through a loopback of a given latency: the model's reply
// plays, then the user talks over it. Shared by the device test and the statistics tool.
#pragma once

#include <optional>

namespace voice_devices {

struct EchoLoopTrial {
    bool replyCut = false;  // a segment opened while only the reply's echo was heard
    std::optional<double> erle25Ms;  // echo heard until the capture was 25 dB under it
    double echoSpeechFraction = 0;  // echo-only frames after the first second that read as speech
    std::optional<double> talkOverMs;  // user starts talking → speechStarted (from the player's start)
};

EchoLoopTrial runEchoLoopTrial(int loopLatencyMs);

}  // namespace voice_devices
