// Watches the far end and the capture around the echo canceller, 10 ms frame by frame: finds
// the echo path's delay from the two signals' level envelopes, tells whether a captured frame
// stands clearly above the echo the canceller is expected to leave while it has not converged
// (a double-talk check), and times the canceller's convergence for each playback.
// No lock: the echo-cancellation pipeline calls it under its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class EchoPathMonitor {
public:
    static constexpr int frameMs = 10;
    static constexpr int maxDelayMs = 600;

    // What one playback showed, reported once its far end has gone quiet.
    struct Convergence {
        std::optional<int> msTo20dB;  // far speech until the echo was 20 dB down, if it was
        int delayMs = -1;  // stream delay in use at the end, -1 when the canceller searched
        bool delayMeasured = false;  // from the signals rather than from the sound server
        double farSpeechMs = 0;  // how long the far end was active
    };

    // One far-end frame (the audio as it reaches the canceller).
    void addFar(std::span<const int16_t> frame);
    // One captured frame before and after the canceller; returns true when the frame may open a
    // segment: no far end plays, the microphone does not hear it, or the frame stands clearly
    // above the expected echo residual.
    bool addCapture(std::span<const int16_t> raw, std::span<const int16_t> processed);
    // The canceller's own echo return loss enhancement in dB (from its statistics).
    void setCancellerErle(float erleDb) { m_cancellerErleDb = erleDb; }
    void setDelayInUse(int delayMs, bool measured)
    {
        m_delayInUse = delayMs;
        m_delayMeasured = measured;
    }
    // The far end now reaches the canceller with another hold: its filter no longer fits the echo
    // and the residual it leaves is unknown again until it has converged anew.
    void cancellerRealigned();

    // The echo delay in ms as measured between far-end and capture frames, once confident.
    std::optional<int> measuredDelayMs() const { return m_measuredDelayMs; }
    bool farActive() const { return m_farActive; }
    bool converged() const;
    // Our own running estimate of the echo suppression over echo-only frames, dB.
    double erleDb() const { return m_erleDb; }
    // Set once per playback, when its far end has been quiet for a second; taken by the caller.
    std::optional<Convergence> takeConvergence();

private:
    static constexpr size_t kHistory = 256;  // frames of far and near history (2.56 s)
    static constexpr size_t kMaxLag = size_t(maxDelayMs / frameMs);

    double farPeak(uint64_t farIndex) const;
    void estimateDelay();

    std::vector<float> m_farEnergy = std::vector<float>(kHistory, 0.0f);  // ring by far frame count
    uint64_t m_farCount = 0;
    struct NearFrame {
        float energy = 0.0f;
        uint64_t farCount = 0;  // far frames known when it was captured
    };
    std::vector<NearFrame> m_near = std::vector<NearFrame>(kHistory);
    uint64_t m_nearCount = 0;

    // Whether the microphone hears the far end at all, from the envelopes' correlation; until
    // known, as if it did.
    enum class EchoHeard { unknown, yes, no };
    EchoHeard m_echo = EchoHeard::unknown;
    std::optional<int> m_measuredDelayMs;
    int m_candidateLag = -1;
    int m_candidateHits = 0;

    double m_noiseFloor = 0.0;  // raw capture energy
    // Starts as loud as the far end itself: nothing is known of the room or the canceller yet.
    double m_residualDb = 0.0;  // processed level relative to the far peak on echo-only frames
    double m_erleDb = 0.0;
    float m_cancellerErleDb = -100.0f;
    bool m_farActive = false;
    int m_delayInUse = -1;
    bool m_delayMeasured = false;

    // Playback bookkeeping.
    bool m_inPlayback = false;
    int m_quietFrames = 0;
    int m_activeFrames = 0;
    std::optional<int> m_msTo20dB;
    std::optional<Convergence> m_report;
};
