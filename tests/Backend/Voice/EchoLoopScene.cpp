/*
 * Runs one scripted conversation against the voice engine and reduces its event log to an
 * EchoLoopTrial. The loopback is loaded first, then the controller starts with its log attached,
 * the synthesised reply plays alone for six seconds and a second player speaks for the user.
 * Nothing is judged while audio runs: after the stop, a single pass over the timestamped entries
 * derives the figures, using the moments just before the reply and the user's player start as
 * boundaries. That pass relies on entries being in time order.
 */
#include "EchoLoopScene.h"

#include "Backend/Voice/VoiceController.h"
#include "VoiceDeviceSupport.h"
#include "VoiceFixtures.h"
#include "support/AsyncTestSupport.h"

#include <QByteArray>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace voice_devices {

namespace {

// The speaker's monitor played into the sink behind "test_mic2" for as long as it lives, at a
// gain below full scale.
class SpeakerLoop {
public:
    SpeakerLoop(int latencyMs, double gainDb)
    {
        // The dont_move flags pin both ends, so PulseAudio cannot reroute the loop to another
        // device. pactl prints the new module's index, and atoi turns empty or non-numeric output
        // into 0, which the check below rejects.
        const std::string out = shell("pactl load-module module-loopback source=test_speaker.monitor sink=mic_feed "
                                      "source_dont_move=true sink_dont_move=true latency_msec=" +
                                      std::to_string(latencyMs));
        m_module = std::atoi(out.c_str());
        if (m_module <= 0)
            throw std::runtime_error("module-loopback did not load: " + out);
        // The loop's own stream into the sink, found by its owner module.
        const std::string input = shell("pactl list sink-inputs | awk '/^Sink Input #/ {i = substr($3, 2)} "
                                        "/Owner Module: " +
                                        std::to_string(m_module) + "$/ {print i}'");
        // Decibels become a linear amplitude factor: -15 dB gives 10^(-0.75), written as 0.1778.
        char factor[32];
        std::snprintf(factor, sizeof factor, "%.4f", std::pow(10.0, gainDb / 20.0));
        // "ok" is echoed only if pactl succeeds, so any other output means the volume was not
        // applied.
        if (input.empty() || !shell("pactl set-sink-input-volume " + std::to_string(std::atoi(input.c_str())) + " " +
                                    factor + " && echo ok")
                                   .starts_with("ok"))
            throw std::runtime_error("the loop's volume could not be set");
    }
    ~SpeakerLoop() { shell("pactl unload-module " + std::to_string(m_module)); }

private:
    int m_module = 0;
};

// Two bytes per sample in native byte order; the QByteArray holds its own copy.
QByteArray toBytes(const std::vector<int16_t> &samples)
{
    return QByteArray(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * 2));
}

// Null when the entry holds another event type; otherwise the pointer is valid only as long as the
// entry.
template <typename T> const T *as(const EventLog::Entry &entry)
{
    return std::get_if<T>(&entry.event.value);
}

}  // namespace

EchoLoopTrial runEchoLoopTrial(int loopLatencyMs, double loopGainDb)
{
    using testing_support::runSync;
    using testing_support::spinFor;
    // Declared before the controller so that it is destroyed after it: the loop outlasts the
    // capture that hears it.
    std::optional<SpeakerLoop> loop;
    if (loopLatencyMs > 0)
        loop.emplace(loopLatencyMs, loopGainDb);
    VoiceController controller;
    controller.setAudioDevices("test_mic2", "test_speaker");
    EventLog log(controller);
    runSync(controller.start(RecordingMode::alwaysOn));
    spinFor(1500ms);  // a remapped monitor starts delivering about a second late

    const auto reply = speech("The build finished and all forty two tests passed. I opened the session in your "
                              "project folder, and Codex is now running the migration script.",
                              24000);
    const auto replyAt = Clock::now();
    controller.playAudio(toBytes(reply), [] { });
    // Sets the length of the echo-only stretch from replyAt to userAt that the analysis measures.
    spinFor(6000ms);
    const auto userAt = Clock::now();
    Player user("mic_feed", voice_fixtures::nearSpeech(), 16000);
    log.waitFor([](const VoiceEvent &e) { return std::holds_alternative<VoiceEvent::SpeechStarted>(e.value); }, 3s,
                0);
    spinFor(200ms);
    runSync(controller.stop());

    EchoLoopTrial trial;
    const auto entries = log.entries();
    if (std::getenv("ECHO_LOOP_DEBUG")) {
        double r = 0, p = 0, pr = 0;
        int n = 0, k = 0;
        auto last = replyAt;
        for (const auto &entry : entries) {
            if (const auto *levels = as<VoiceEvent::CaptureLevels>(entry)) {
                r = std::max(r, double(levels->rawLevel));
                p = std::max(p, double(levels->processedLevel));
                ++n;
            } else if (const auto *frame = as<VoiceEvent::InferenceDone>(entry)) {
                pr = std::max(pr, double(frame->probability));
                ++k;
            } else {
                std::printf("%8.0f %s\n", std::chrono::duration<double, std::milli>(entry.at - replyAt).count(),
                            describe(entry.event).c_str());
            }
            // Each row shows peaks, not averages, since the previous row; it closes on the first
            // entry at least 250 ms later, so sparse events stretch it.
            if (entry.at - last >= 250ms) {
                std::printf("%8.0f raw %.3f out %.3f p %.2f (%d levels %d frames)\n",
                            std::chrono::duration<double, std::milli>(entry.at - replyAt).count(), r, p, pr, n, k);
                r = p = pr = 0;
                n = k = 0;
                last = entry.at;
            }
        }
        std::printf("user at %.0f\n", std::chrono::duration<double, std::milli>(userAt - replyAt).count());
    }
    // Echo onset: the first capture after the reply started that stands above the silence.
    std::optional<Clock::time_point> echoAt;
    double raw = 0, processed = 0;
    Clock::time_point windowStart;
    size_t echoFrames = 0, speechFrames = 0;
    float residualPeak = 0;  // the loudest processed level of the last two seconds of echo alone
    std::optional<Clock::time_point> userHeardAt;  // the user's voice in the processed capture
    for (const auto &entry : entries) {
        if (as<VoiceEvent::SpeechStarted>(entry)) {
            if (entry.at < userAt) {
                trial.replyCut = true;
            } else if (!trial.talkOverFromPlayerMs) {
                // Only the first start from userAt on counts. With the player started at 6000 ms,
                // the voice heard at 6180 and the segment opened at 6420, this gives 420 and the
                // figure below 240.
                trial.talkOverFromPlayerMs = std::chrono::duration<double, std::milli>(entry.at - userAt).count();
                // Opened before the level below saw the voice: at once.
                trial.talkOverMs =
                    userHeardAt ? std::chrono::duration<double, std::milli>(entry.at - *userHeardAt).count() : 0.0;
            }
        }
        const auto *levels = as<VoiceEvent::CaptureLevels>(entry);
        // The voice must exceed twice the leftover echo, and at least 0.02: a residual of 0.004
        // gives 0.02, one of 0.03 gives 0.06. The residual is final here, as only entries before
        // userAt raise it.
        if (levels && entry.at >= userAt && !userHeardAt &&
            levels->processedLevel > std::max(0.02f, 2.0f * residualPeak))
            userHeardAt = entry.at;
        // Must follow the talk-over checks, which need the entries this skips.
        if (entry.at < replyAt || entry.at >= userAt)
            continue;
        if (levels) {
            if (entry.at >= userAt - 2s)
                residualPeak = std::max(residualPeak, levels->processedLevel);
            if (!echoAt && levels->rawLevel > 0.01f) {
                echoAt = entry.at;
                windowStart = entry.at;
            }
            // Comes after the residual peak is updated, so that peak is still tracked once the 25
            // dB point is found.
            if (!echoAt || trial.erle25Ms)
                continue;
            // Squared levels add up as energy, so loud moments weigh more than quiet ones.
            raw += double(levels->rawLevel) * levels->rawLevel;
            processed += double(levels->processedLevel) * levels->processedLevel;
            if (entry.at - windowStart >= 200ms) {
                // 25 dB is an energy ratio of about 316. Steady levels of 0.1 raw and 0.005
                // processed give 400, or 26 dB, and pass; 0.006 gives about 24.4 dB and fails. The
                // 1e-12 floor avoids dividing by zero when the output is silent. The window's
                // start is recorded, so success in the first window reads 0 ms.
                if (raw > 0 && 10.0 * std::log10(raw / std::max(processed, 1e-12)) >= 25.0)
                    trial.erle25Ms = std::chrono::duration<double, std::milli>(windowStart - *echoAt).count();
                raw = processed = 0;
                windowStart = entry.at;
            }
        } else if (const auto *frame = as<VoiceEvent::InferenceDone>(entry)) {
            // Frames in the first second after the echo's onset are left out of the fraction.
            if (echoAt && entry.at - *echoAt >= 1s) {
                ++echoFrames;
                speechFrames += frame->probability >= 0.5f ? 1 : 0;
            }
        }
    }
    // Without counted frames, as when no echo was detected, the fraction is 0; 6 speech frames out
    // of 150 give 0.04.
    trial.echoSpeechFraction = echoFrames ? double(speechFrames) / double(echoFrames) : 0.0;
    return trial;
}

}  // namespace voice_devices
