// The sound server's capture and playback streams (capture through Qt Multimedia, playback straight
// on libpulse; PulseAudio or PipeWire), owned by one audio thread that this object starts and
// joins. The data callbacks run on that thread or on the output's own sound-server client thread
// and must only copy: they are handed raw interleaved bytes in the stream's format. Every other
// operation is called on the owner's thread and never waits for the device: opening is awaited,
// closing is queued (the callback stops at once).
#pragma once

#include <QAudioDevice>
#include <QAudioFormat>
#include <QObject>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class AudioStreams : public QObject {
    Q_OBJECT
public:
    // Captured bytes; called on the audio thread.
    using CaptureCallback = std::function<void(const char *data, int64_t bytes)>;
    // Fills up to maxBytes of bytes to play and returns how many; called on the output's thread
    // when the sound server asks (every third to half of the buffer), with the room the stream has.
    using RenderCallback = std::function<int64_t(char *data, int64_t maxBytes)>;
    // What the output must do now; asked on the output's thread before each top-up.
    enum class OutputDemand {
        idle,  // nothing to play: once that has lasted longer than the buffer, the stream is paused
               // (the sound server lets the device idle) until the waker of outputWaker() is called
        sound,  // sound to play now or soon: topped up every half of the buffer
        exact,  // a timeline that others follow sample by sample (an echo canceller's far end):
                // topped up every third of the buffer, never paused
    };
    using ActivityCallback = std::function<OutputDemand()>;
    // The output ran dry while it had to play (demand sound or exact) and the device played
    // silence nobody wrote. silentFrames: how many frames of it, in the output's format, or -1
    // when the stream cannot tell. Called once per underrun on the output's thread; copy only.
    using UnderrunCallback = std::function<void(int64_t silentFrames)>;
    // The output's latency in ms, from a sample written until it is heard, as the sound server
    // reports it: once right after the first top-up, and again whenever the stream's timeline or
    // pace changes. Called on the output's thread; copy only.
    using LatencyCallback = std::function<void(int latencyMs)>;

    explicit AudioStreams(QObject *parent = nullptr);
    ~AudioStreams() override;

    // Opens the input in the device's own preferred format, read once the device is chosen, and
    // returns that format. Replaces an open input. Throws std::runtime_error with the reason.
    QCoro::Task<QAudioFormat> openInput(QAudioDevice device, CaptureCallback callback);
    void closeInput();
    bool isInputOpen() const { return m_inputOpen; }

    // Opens the output in `format` with about `bufferMs` of device buffer. Replaces an open
    // output. Throws std::runtime_error with the reason.
    QCoro::Task<> openOutput(QAudioDevice device, QAudioFormat format, int bufferMs, RenderCallback callback,
                             ActivityCallback active, UnderrunCallback underrun = nullptr,
                             LatencyCallback latency = nullptr);
    void closeOutput();
    // Resumes a paused output; callable from any thread, at any time (also after this object is
    // gone). Cheap when the output runs: call it whenever new sound is ready.
    std::function<void()> outputWaker() const;
    bool isOutputOpen() const { return m_outputOpen; }
    // The output's device buffer in ms as the stream reports it (0 while closed).
    int outputBufferMs() const { return m_outputBufferMs.load(); }

private:
    class Context;
    struct OutputWake;

    QThread m_thread;
    Context *m_context = nullptr;  // lives on m_thread
    bool m_inputOpen = false;
    bool m_outputOpen = false;
    // Raised by every close and open, read by the callbacks: a closed stream delivers nothing more.
    std::shared_ptr<std::atomic<uint64_t>> m_inputGeneration;
    std::shared_ptr<std::atomic<uint64_t>> m_outputGeneration;
    std::atomic<int> m_outputBufferMs{0};
    std::shared_ptr<OutputWake> m_outputWake;
};
