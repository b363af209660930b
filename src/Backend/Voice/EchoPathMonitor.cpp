#include "Backend/Voice/EchoPathMonitor.h"
#include "Backend/Voice/VoiceTypes.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// Below this the far end counts as silent (-60 dBFS mean square).
constexpr double kFarActiveEnergy = 1e-6;
// A captured frame opens a segment while the canceller converges only this far above the
// residual it is expected to leave.
constexpr double kDoubleTalkMarginDb = 10.0;
constexpr double kConvergedDb = 20.0;
// A playback ends once its far end has been quiet this long.
constexpr int kPlaybackQuietFrames = 100;
// Frames around the echo delay whose far level can still be heard (direct sound to late reverberation).
constexpr int kWindowBefore = 3;
constexpr int kWindowAfter = 25;
constexpr size_t kEstimateEvery = 10;
constexpr size_t kEstimateFrames = 200;
constexpr double kMinCorrelation = 0.6;
// Once a delay is known, another replaces it only on stronger evidence: talk over the far end
// blurs the envelopes and must not move the canceller's reference.
constexpr double kChangeCorrelation = 0.75;
constexpr int kChangeHits = 3;
// Below this at every lag, over a span with enough far activity, the microphone does not hear the
// far end (a headset, a muted speaker): whatever it picks up is the user.
constexpr double kNoEchoCorrelation = 0.3;
constexpr size_t kNoEchoFarFrames = 25;  // far sound behind every lag for that verdict
constexpr double kAudibleOverFloor = 10.0;  // 10 dB
// A digitally silent input has no floor: below -70 dBFS counts as nothing heard.
constexpr double kQuietestFloor = 1e-7;

double toDb(double energy)
{
    return 10.0 * std::log10(std::max(energy, 1e-12));
}

}  // namespace

void EchoPathMonitor::addFar(std::span<const int16_t> frame)
{
    m_farEnergy[m_farCount % kHistory] = float(meanSquare(frame));
    ++m_farCount;
}

double EchoPathMonitor::farPeak(uint64_t farIndex) const
{
    // Far frames whose sound can be in a capture taken when farIndex frames were known.
    const int64_t known = int64_t(farIndex);
    const int64_t oldest = std::max<int64_t>(0, int64_t(m_farCount) - int64_t(kHistory) + 1);
    int64_t from, to;  // inclusive
    // A delay from the sound server may miss part of the path (a loop it cannot see): only a
    // measured one narrows the window.
    if (m_delayInUse >= 0 && m_delayMeasured) {
        const int64_t lag = m_delayInUse / frameMs;
        from = known - lag - kWindowAfter;
        to = std::min(known - 1, known - lag + kWindowBefore);
    } else {
        from = known - int64_t(kMaxLag);
        to = known - 1;
    }
    from = std::max(from, oldest);
    double peak = 0.0;
    for (int64_t i = from; i <= to; ++i)
        peak = std::max(peak, double(m_farEnergy[size_t(i) % kHistory]));
    return peak;
}

bool EchoPathMonitor::addCapture(std::span<const int16_t> raw, std::span<const int16_t> processed)
{
    const double rawEnergy = meanSquare(raw);
    const double outEnergy = meanSquare(processed);
    m_near[m_nearCount % kHistory] = {float(rawEnergy), m_farCount};
    ++m_nearCount;
    if (m_nearCount % kEstimateEvery == 0)
        estimateDelay();

    // The microphone's noise floor: follows drops at once, rises slowly.
    m_noiseFloor = m_noiseFloor <= 0.0 ? rawEnergy : std::min(rawEnergy, m_noiseFloor * 1.002);

    const double peak = farPeak(m_farCount);
    m_farActive = peak > kFarActiveEnergy;
    if (m_farActive) {
        m_inPlayback = true;
        m_quietFrames = 0;
        ++m_activeFrames;
    } else if (m_inPlayback && ++m_quietFrames >= kPlaybackQuietFrames) {
        m_report = Convergence{m_msTo20dB, m_delayInUse, m_delayMeasured, double(m_activeFrames * frameMs)};
        m_inPlayback = false;
        m_activeFrames = 0;
        m_msTo20dB.reset();
    }
    if (!m_farActive || m_echo == EchoHeard::no)
        return true;

    // Frames with nothing above the floor (the echo has not arrived yet, a pause) teach nothing.
    const bool audible = rawEnergy > std::max(m_noiseFloor, kQuietestFloor) * kAudibleOverFloor;

    const double relative = toDb(outEnergy) - toDb(peak);
    const bool echoLike = relative < m_residualDb + kDoubleTalkMarginDb;
    if (audible && echoLike) {
        // Up faster than down: the check leans to the louder residuals.
        m_residualDb += (relative > m_residualDb ? 0.1 : 0.03) * (relative - m_residualDb);
        const double erle = toDb(rawEnergy) - toDb(outEnergy);
        m_erleDb += 0.1 * (erle - m_erleDb);
    } else if (audible) {
        // Slowly, so a residual that grows for good (the echo path moved) is learnt in the end.
        m_residualDb += 0.01 * (relative - m_residualDb);
    }
    if (!m_msTo20dB && m_erleDb >= kConvergedDb)
        m_msTo20dB = m_activeFrames * frameMs;
    // Kept after convergence too: a residual the canceller leaves can still read as speech, and
    // the user talking stands far above it.
    return !echoLike;
}

void EchoPathMonitor::cancellerRealigned()
{
    m_residualDb = 0.0;
    m_erleDb = 0.0;
}

bool EchoPathMonitor::converged() const
{
    return m_erleDb >= kConvergedDb && m_cancellerErleDb >= kConvergedDb;
}

std::optional<EchoPathMonitor::Convergence> EchoPathMonitor::takeConvergence()
{
    return std::exchange(m_report, std::nullopt);
}

void EchoPathMonitor::estimateDelay()
{
    // Captured frames from before any far frame pair with nothing: a capture that ran for a while
    // before the first reply must not make that reply wait for them to leave the span.
    size_t count = std::min<uint64_t>(m_nearCount, kEstimateFrames);
    while (count > 0 && m_near[(m_nearCount - count) % kHistory].farCount == 0)
        --count;
    // Half a second of capture is enough for a first estimate: a microphone whose stream starts
    // with the first reply must not wait a second longer for its delay (two estimates in a row
    // must agree). Moving a known delay takes twice the evidence: a wrong move costs the echo.
    const bool first = !m_measuredDelayMs;
    if (count < kEstimateFrames / (first ? 4 : 2))
        return;
    const uint64_t oldestFar = m_farCount > kHistory ? m_farCount - kHistory : 0;
    auto level = [](float energy) { return 10.0 * std::log10(std::max(double(energy), 1e-7)); };

    // Enough far activity in the span to tell lags apart (a quarter or half of a second in two).
    size_t activeFar = 0;
    for (size_t j = 0; j < count; ++j) {
        const NearFrame &n = m_near[(m_nearCount - 1 - j) % kHistory];
        if (n.farCount >= 1 && n.farCount - 1 >= oldestFar &&
            m_farEnergy[(n.farCount - 1) % kHistory] > kFarActiveEnergy)
            ++activeFar;
    }
    if (activeFar < count / (first ? 8 : 4))
        return;

    double best = -1.0;
    int bestLag = -1;
    size_t lagsSeen = 0;  // lags with enough pairs to tell
    for (size_t lag = 1; lag <= kMaxLag; ++lag) {
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        size_t n = 0, farActiveAtLag = 0;
        for (size_t j = 0; j < count; ++j) {
            const NearFrame &near = m_near[(m_nearCount - 1 - j) % kHistory];
            if (near.farCount < lag || near.farCount - lag < oldestFar)
                continue;
            const float farEnergy = m_farEnergy[(near.farCount - lag) % kHistory];
            farActiveAtLag += farEnergy > kFarActiveEnergy ? 1 : 0;
            const double x = level(farEnergy);
            const double y = level(near.energy);
            sx += x;
            sy += y;
            sxx += x * x;
            syy += y * y;
            sxy += x * y;
            ++n;
        }
        if (n < count / 2)
            continue;
        lagsSeen += farActiveAtLag >= kNoEchoFarFrames ? 1 : 0;
        const double cov = sxy - sx * sy / double(n);
        const double vx = sxx - sx * sx / double(n);
        const double vy = syy - sy * sy / double(n);
        if (vx <= 1e-9 || vy <= 1e-9)
            continue;
        const double r = cov / std::sqrt(vx * vy);
        if (r > best) {
            best = r;
            bestLag = int(lag);
        }
    }
    // No echo only once every lag could be told, with far sound behind it: early in a reply the
    // echo may still be on its way along a long one.
    if (best >= kMinCorrelation)
        m_echo = EchoHeard::yes;
    else if (best < kNoEchoCorrelation && lagsSeen == kMaxLag)
        m_echo = EchoHeard::no;
    const bool change = m_measuredDelayMs && std::abs(*m_measuredDelayMs - bestLag * frameMs) > frameMs;
    if (bestLag < 0 || best < (change ? kChangeCorrelation : kMinCorrelation)) {
        m_candidateHits = 0;
        return;
    }
    // Two estimates in a row within one frame of each other.
    if (m_candidateLag >= 0 && std::abs(bestLag - m_candidateLag) <= 1)
        ++m_candidateHits;
    else
        m_candidateHits = 1;
    m_candidateLag = bestLag;
    if (m_candidateHits >= (change ? kChangeHits : 2))
        m_measuredDelayMs = bestLag * frameMs;
}
