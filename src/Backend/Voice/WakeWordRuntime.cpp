/*
 * Wraps ONNX Runtime for the wake-word stages: a shared environment, session options per provider,
 * a lookup for bundled models, and a session that maps one float input to one float output. A
 * caller gets the environment and options first and builds a WakeWordSession from them. The
 * session remembers the model's output names, so run can check a requested name before any
 * inference. ONNX Runtime exceptions caught here are rethrown as WakeWordError.
 */
#include "Backend/Voice/WakeWordRuntime.h"

#include "Backend/Voice/OnnxEnvironment.h"
#include "Platform/AppResources.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace WakeWordRuntime {

Ort::Env &sharedEnvironment()
{
    try {
        return OnnxEnvironment::shared();
    } catch (const Ort::Exception &error) {
        throw WakeWordError::runtimeFailure(describe(error));
    }
}

Ort::SessionOptions makeSessionOptions(ExecutionProvider provider)
{
    try {
        Ort::SessionOptions options;
        // The detector scores a 2 s window many times a second while idle: one thread keeps
        // ONNX Runtime's spinning pool from holding cores awake for a small model.
        options.SetIntraOpNumThreads(1);
        options.SetInterOpNumThreads(1);
        // The CPU kernels are ONNX Runtime's default, so the cpu case needs no provider appended.
        if (provider == ExecutionProvider::cpu)
            return options;
        // For plain coreML the map stays empty, which leaves the choice of compute units to the
        // provider.
        std::unordered_map<std::string, std::string> coreML;
        if (provider == ExecutionProvider::coreMLCPUAndGPU)
            coreML.emplace("MLComputeUnits", "CPUAndGPU");
        else if (provider == ExecutionProvider::coreMLCPUOnly)
            coreML.emplace("MLComputeUnits", "CPUOnly");
        options.AppendExecutionProvider("CoreML", coreML);
        return options;
    } catch (const Ort::Exception &error) {
        throw WakeWordError::runtimeFailure(describe(error));
    }
}

std::filesystem::path bundleModelURL(std::string_view name, std::string_view extension)
{
    const std::string file = std::string(name) + "." + std::string(extension);
    if (auto found = AppResources::find(file))
        return *found;
    throw WakeWordError::bundledResourceMissing(file);
}

std::string describe(const Ort::Exception &error)
{
    return std::string(error.what()) + " (code " + std::to_string(int(error.GetOrtErrorCode())) + ")";
}

}  // namespace WakeWordRuntime

// The function-level try also covers the member initializer, so a model that fails to load
// surfaces as runtimeFailure, just like a failure while reading the output names.
WakeWordSession::WakeWordSession(Ort::Env &env, const std::filesystem::path &modelPath,
                                 const Ort::SessionOptions &options)
try : m_session(env, modelPath.c_str(), options) {
    Ort::AllocatorWithDefaultOptions allocator;
    // GetOutputNameAllocated returns an owning pointer that dies with this statement; emplace_back
    // copies the text into a std::string before that.
    for (size_t i = 0; i < m_session.GetOutputCount(); ++i)
        m_outputNames.emplace_back(m_session.GetOutputNameAllocated(i, allocator).get());
} catch (const Ort::Exception &error) {
    throw WakeWordError::runtimeFailure(WakeWordRuntime::describe(error));
}

WakeWordSession::Output WakeWordSession::run(const std::string &inputName, std::span<const float> input,
                                             std::span<const int64_t> shape, const std::string &outputName,
                                             size_t maxValues) const
{
    // An unknown name is reported as modelOutputMissing here; left to Run, it would come back as a
    // general runtimeFailure.
    if (std::find(m_outputNames.begin(), m_outputNames.end(), outputName) == m_outputNames.end())
        throw WakeWordError::modelOutputMissing(outputName);

    // CreateTensor wraps this memory without copying it and wants a non-const pointer, so the
    // buffer is a private copy that must outlive session.Run.
    std::vector<float> buffer;
    try {
        buffer.assign(input.begin(), input.end());
    } catch (const std::bad_alloc &) {
        throw WakeWordError::runtimeFailure("Sorvent error -1: could not allocate the input tensor buffer");
    }

    try {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value tensor =
            Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), shape.data(), shape.size());
        const char *inputNames[] = {inputName.c_str()};
        const char *outputNames[] = {outputName.c_str()};
        // Run is const and thread-safe; the C++ wrapper only lacks the const qualifier.
        auto &session = const_cast<Ort::Session &>(m_session);
        auto results = session.Run(Ort::RunOptions{nullptr}, inputNames, &tensor, 1, outputNames, 1);
        if (results.empty() || !results[0] || !results[0].IsTensor())
            throw WakeWordError::modelOutputMissing(outputName);

        const auto info = results[0].GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            throw WakeWordError::runtimeFailure("output '" + outputName + "' holds elements of type " +
                                                std::to_string(int(info.GetElementType())) + ", not float");
        Output output;
        // The shape stays the model's full one even when maxValues cuts the values short: an
        // output of shape (1, 4) read with maxValues 1 gives that shape and one value.
        output.shape = info.GetShape();
        const size_t count = std::min(info.GetElementCount(), maxValues);
        const float *data = results[0].GetTensorData<float>();
        output.values.assign(data, data + count);
        return output;
    } catch (const Ort::Exception &error) {
        throw WakeWordError::runtimeFailure(WakeWordRuntime::describe(error));
    }
}
