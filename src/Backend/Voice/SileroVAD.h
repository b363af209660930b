// Speech probability per 36 ms frame of 16 kHz mono audio, from the recurrent Silero
// voice-activity model run by ONNX Runtime. Consecutive calls must see consecutive frames
// of one stream; reset() starts a new stream. Thread-safe: predict and reset exclude each other.
#pragma once

#include "Backend/Voice/VoiceTypes.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

struct SileroVADDecision {
    float probability = 0.0f;
    int64_t frameIndex = 0;  // among the frames predicted since creation or the last reset
    int64_t sampleOffset = 0;  // frameIndex x 576

    bool operator==(const SileroVADDecision &) const = default;
};

class SileroVAD {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int frameSamples = 576;
    static constexpr const char *modelName = "silero-vad-unified-v6.0.0";

    // The model among the application's resources. Throws AudioError.
    SileroVAD();
    // Loads and validates the model and allocates the tensors. Throws AudioError.
    explicit SileroVAD(const std::filesystem::path &modelPath);

    SileroVAD(const SileroVAD &) = delete;
    SileroVAD &operator=(const SileroVAD &) = delete;

    // Exactly 576 samples. Throws AudioError; a failure leaves state and counters unchanged.
    SileroVADDecision predict(std::span<const int16_t> samples);
    // Zero state and counters; never fails.
    void reset();
    // The frame index the next decision will report.
    int64_t nextFrameIndex();

private:
    Ort::Value makeZeroState() const;

    Ort::Session m_session{nullptr};
    Ort::MemoryInfo m_memoryInfo{nullptr};
    std::vector<float> m_audioInput;  // allocated once, refilled in place for every frame
    int64_t m_sampleRateValue = sampleRate;
    // The run's inputs in the order of the model's input names: the frame (over m_audioInput),
    // the recurrent state and the sample rate. The state is the model's hidden and cell state,
    // stacked as the export keeps them; one frame's output state becomes the next frame's input
    // without a copy.
    std::array<Ort::Value, 3> m_inputs{Ort::Value(nullptr), Ort::Value(nullptr), Ort::Value(nullptr)};
    int64_t m_frameIndex = 0;
    int64_t m_sampleOffset = 0;
    std::mutex m_lock;
};
