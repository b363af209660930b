// ONNX Runtime plumbing of the wake-word engine: the process-wide environment, session
// options per execution provider, front-end model lookup and a move-only session that runs
// one named float input to one named output. Every failure is a WakeWordError.
// The environment is shared and thread-safe; a WakeWordSession may run from several threads.
#pragma once

#include "Backend/Voice/WakeWordError.h"

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Compute back end for every session of one wake-word model.
enum class ExecutionProvider {
    coreML,  // Core ML with its default options
    coreMLCPUAndGPU,  // Core ML restricted to CPU and GPU
    coreMLCPUOnly,  // Core ML restricted to the CPU
    cpu,  // ONNX Runtime's own CPU kernels
};

namespace WakeWordRuntime {

// The process's one ONNX Runtime environment (OnnxEnvironment::shared), its failure as runtimeFailure.
Ort::Env &sharedEnvironment();

// Session options for the provider. Where a provider does not exist in this ONNX Runtime
// (Core ML on Linux), appending it fails as runtimeFailure so the caller can fall back to cpu.
Ort::SessionOptions makeSessionOptions(ExecutionProvider provider);

// A front-end model file at the resource root: name + "." + extension, or bundledResourceMissing.
std::filesystem::path bundleModelURL(std::string_view name, std::string_view extension);

// The printed form of an ONNX Runtime error inside runtimeFailure texts.
std::string describe(const Ort::Exception &error);

}  // namespace WakeWordRuntime

// One ONNX Runtime session over a model file. Move-only; Run is thread-safe in ONNX Runtime.
class WakeWordSession {
public:
    struct Output {
        std::vector<float> values;
        std::vector<int64_t> shape;
    };

    WakeWordSession(Ort::Env &env, const std::filesystem::path &modelPath, const Ort::SessionOptions &options);
    WakeWordSession(WakeWordSession &&) noexcept = default;
    WakeWordSession &operator=(WakeWordSession &&) noexcept = default;
    WakeWordSession(const WakeWordSession &) = delete;
    WakeWordSession &operator=(const WakeWordSession &) = delete;

    // Copies the input into a fresh float tensor of the given shape, runs with no run options
    // and returns the requested output's shape and (at most maxValues) values.
    Output run(const std::string &inputName, std::span<const float> input, std::span<const int64_t> shape,
               const std::string &outputName, size_t maxValues) const;

private:
    Ort::Session m_session;
    std::vector<std::string> m_outputNames;
};
