#include "Backend/Voice/SileroVAD.h"

#include "Backend/Voice/ModelLocator.h"
#include "Backend/Voice/OnnxEnvironment.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>

namespace {

// The exported model's tensors. Their roles: "input" is the frame (the detector's audio
// input), "state" holds the hidden state [0] and the cell state [1] (each [1, 128]), "sr" is
// the sample rate; "output" is the speech probability and "stateN" the next state.
namespace Tensors {
constexpr const char *audioInput = "input";
constexpr const char *state = "state";
constexpr const char *sampleRate = "sr";
constexpr const char *probability = "output";
constexpr const char *nextState = "stateN";
constexpr std::array<int64_t, 3> stateShape{2, 1, 128};
constexpr std::array<const char *, 3> inputNames{audioInput, state, sampleRate};
constexpr std::array<const char *, 2> outputNames{probability, nextState};
enum InputIndex { audioInputIndex, stateIndex, sampleRateIndex };
}  // namespace Tensors

std::string joinedMissing(const std::set<std::string> &required, const std::set<std::string> &present)
{
    std::string out;
    for (const auto &name : required) {  // a std::set iterates in ascending order
        if (present.count(name))
            continue;
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

template <typename NameAt> std::set<std::string> names(size_t count, NameAt nameAt)
{
    std::set<std::string> out;
    Ort::AllocatorWithDefaultOptions allocator;
    for (size_t i = 0; i < count; ++i)
        out.insert(nameAt(i, allocator).get());
    return out;
}

}  // namespace

SileroVAD::SileroVAD() : SileroVAD(locateONNXModel(modelName))
{
}

SileroVAD::SileroVAD(const std::filesystem::path &modelPath)
{
    Ort::SessionOptions options{nullptr};
    try {
        options = Ort::SessionOptions();
        // One frame is a small graph: a thread pool would only spin cores awake between frames.
        options.SetIntraOpNumThreads(1);
        options.SetInterOpNumThreads(1);
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        OnnxEnvironment::shared();
    } catch (const Ort::Exception &error) {
        throw AudioError::model(std::string("Failed to prepare Silero VAD model: ") + error.what());
    }

    try {
        m_session = Ort::Session(OnnxEnvironment::shared(), modelPath.c_str(), options);
    } catch (const Ort::Exception &error) {
        throw AudioError::model(std::string("Failed to load Silero VAD model: ") + error.what());
    }

    std::set<std::string> inputs, outputs;
    try {
        inputs = names(m_session.GetInputCount(),
                       [&](size_t i, OrtAllocator *a) { return m_session.GetInputNameAllocated(i, a); });
        outputs = names(m_session.GetOutputCount(),
                        [&](size_t i, OrtAllocator *a) { return m_session.GetOutputNameAllocated(i, a); });
    } catch (const Ort::Exception &error) {
        throw AudioError::model(std::string("Failed to load Silero VAD model: ") + error.what());
    }
    const auto missingInputs = joinedMissing({Tensors::audioInput, Tensors::state, Tensors::sampleRate}, inputs);
    if (!missingInputs.empty())
        throw AudioError::model("Silero VAD model is missing required inputs: " + missingInputs);
    const auto missingOutputs = joinedMissing({Tensors::probability, Tensors::nextState}, outputs);
    if (!missingOutputs.empty())
        throw AudioError::model("Silero VAD model is missing required outputs: " + missingOutputs);

    try {
        m_memoryInfo = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        m_inputs[Tensors::stateIndex] = makeZeroState();
        m_audioInput.assign(frameSamples, 0.0f);
        const std::array<int64_t, 2> inputShape{1, frameSamples};
        m_inputs[Tensors::audioInputIndex] = Ort::Value::CreateTensor<float>(
            m_memoryInfo, m_audioInput.data(), m_audioInput.size(), inputShape.data(), inputShape.size());
        m_inputs[Tensors::sampleRateIndex] =
            Ort::Value::CreateTensor<int64_t>(m_memoryInfo, &m_sampleRateValue, 1, nullptr, 0);
    } catch (const Ort::Exception &error) {
        throw AudioError::model(std::string("Failed to allocate Silero VAD tensors: ") + error.what());
    } catch (const std::bad_alloc &error) {
        throw AudioError::model(std::string("Failed to allocate Silero VAD tensors: ") + error.what());
    }
}

Ort::Value SileroVAD::makeZeroState() const
{
    Ort::AllocatorWithDefaultOptions allocator;
    Ort::Value state =
        Ort::Value::CreateTensor<float>(allocator, Tensors::stateShape.data(), Tensors::stateShape.size());
    float *data = state.GetTensorMutableData<float>();
    std::fill_n(data, state.GetTensorTypeAndShapeInfo().GetElementCount(), 0.0f);
    return state;
}

SileroVADDecision SileroVAD::predict(std::span<const int16_t> samples)
{
    if (samples.size() != size_t(frameSamples))
        throw AudioError::invalidAudio("Silero VAD expects exactly " + std::to_string(frameSamples) + " samples.");

    std::lock_guard guard(m_lock);
    std::transform(samples.begin(), samples.end(), m_audioInput.begin(),
                   [](int16_t s) { return float(s) * (1.0f / 32768.0f); });

    std::vector<Ort::Value> outputs;
    try {
        outputs = m_session.Run(Ort::RunOptions{nullptr}, Tensors::inputNames.data(), m_inputs.data(), m_inputs.size(),
                                Tensors::outputNames.data(), Tensors::outputNames.size());
    } catch (const Ort::Exception &error) {
        throw AudioError::model(std::string("Silero VAD inference failed: ") + error.what());
    }

    auto isTensor = [](const Ort::Value &v) { return v && v.IsTensor(); };
    if (outputs.size() < 1 || !isTensor(outputs[0]) ||
        outputs[0].GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        outputs[0].GetTensorTypeAndShapeInfo().GetElementCount() == 0)
        throw AudioError::model("Silero VAD output `vad_output` was missing or empty.");
    // The export keeps both recurrent states in one tensor, so one check covers both.
    if (outputs.size() < 2 || !isTensor(outputs[1]) ||
        outputs[1].GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw AudioError::model("Silero VAD output `new_hidden_state` was missing.");

    const float probability = outputs[0].GetTensorData<float>()[0];
    m_inputs[Tensors::stateIndex] = std::move(outputs[1]);
    const SileroVADDecision decision{probability, m_frameIndex, m_sampleOffset};
    m_frameIndex += 1;
    m_sampleOffset += frameSamples;
    return decision;
}

void SileroVAD::reset()
{
    std::lock_guard guard(m_lock);
    try {
        m_inputs[Tensors::stateIndex] = makeZeroState();
    } catch (const Ort::Exception &) {
        // Keep the old state: a reset never fails.
    } catch (const std::bad_alloc &) {
    }
    m_frameIndex = 0;
    m_sampleOffset = 0;
}

int64_t SileroVAD::nextFrameIndex()
{
    std::lock_guard guard(m_lock);
    return m_frameIndex;
}
