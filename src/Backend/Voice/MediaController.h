// Plays the assistant's voice: takes every audio delta (16-bit mono PCM at 24 kHz), hands it to
// the voice controller, keeps track of the blocks still to be heard, reports started, stopped
// and failed, and runs a watchdog that resets the output when it stops making progress.
// Lives on the main thread; every operation is called there and returns without waiting.
#pragma once

#include "Async/AsyncStream.h"
#include "Backend/Voice/MediaPlaybackEvent.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <set>

class QTimer;
class VoiceController;

class MediaController : public QObject {
    Q_OBJECT
public:
    struct Timing {
        std::chrono::milliseconds watchdogInterval{1500};
        // Output that plays nothing for longer than this while blocks are outstanding is stalled.
        std::chrono::milliseconds stallAfter{10000};
    };

    explicit MediaController(QObject *parent = nullptr);
    MediaController(Timing timing, QObject *parent);
    // Finishes the event stream.
    ~MediaController() override;

    // The one event stream (read by the store).
    AsyncStream<MediaPlaybackEvent> events() const { return m_events; }

    // Plays through this voice controller from now on, at the stored rate.
    void attach(VoiceController *voiceController);
    // Clamped to [0.75, 2.0]; not a number gives 2.0.
    void setPlaybackRate(double rate);
    double playbackRate() const { return m_playbackRate; }

    // Empty data is ignored. The first block of a run yields started.
    void enqueue(QByteArray pcm);
    // Drops what is queued; yields stopped when something was playing.
    void stop();

    bool isPlaying() const { return !m_tokens.empty(); }

private:
    void bufferFinished(uint64_t token);
    void checkWatchdog();
    void markProgress();
    void yield(MediaPlaybackEvent event);

    Timing m_timing;
    AsyncStream<MediaPlaybackEvent> m_events;
    QPointer<VoiceController> m_voiceController;
    double m_playbackRate = 1.0;
    std::set<uint64_t> m_tokens;
    uint64_t m_nextToken = 1;
    std::chrono::steady_clock::time_point m_lastProgressAt;
    uint64_t m_lastPlayedFrames = 0;
    QTimer *m_watchdog = nullptr;
};
