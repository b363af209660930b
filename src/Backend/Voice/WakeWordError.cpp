/*
 * Each factory pairs its Kind with a finished English sentence. The payload survives only inside
 * that text, so a handler can branch on kind() but has no separate access to the name, rate or
 * shape.
 */
#include "Backend/Voice/WakeWordError.h"

WakeWordError WakeWordError::bundledResourceMissing(std::string name)
{
    return {Kind::bundledResourceMissing, "Sorvent: bundled resource '" + name + "' is missing."};
}

WakeWordError WakeWordError::classifierNotFound(const std::filesystem::path &url)
{
    return {Kind::classifierNotFound, "Sorvent: classifier not found at " + url.string() + "."};
}

WakeWordError WakeWordError::modelOutputMissing(std::string key)
{
    return {Kind::modelOutputMissing, "Sorvent: ONNX model output missing '" + key + "'."};
}

WakeWordError WakeWordError::unexpectedOutputShape(std::string expected, std::vector<int64_t> actual)
{
    // A shape of 1, 1, 197, 32 prints as "[1, 1, 197, 32]" and an empty one as "[]", since the
    // separator goes before every element but the first.
    std::string shape = "[";
    for (size_t i = 0; i < actual.size(); ++i)
        shape += (i ? ", " : "") + std::to_string(actual[i]);
    shape += "]";
    return {Kind::unexpectedOutputShape,
            "Sorvent: unexpected output shape (expected " + expected + ", got " + shape + ")."};
}

WakeWordError WakeWordError::audioOutOfRange(int64_t samples)
{
    return {Kind::audioOutOfRange,
            "Sorvent: audio chunk must resample to 1\u20133 s at 16 kHz (got " + std::to_string(samples) +
                " samples)."};
}

WakeWordError WakeWordError::unsupportedSampleRate(uint32_t rate)
{
    return {Kind::unsupportedSampleRate,
            "Sorvent: sample rate " + std::to_string(rate) + " Hz cannot be resampled to 16 kHz."};
}

WakeWordError WakeWordError::resamplingFailed(std::optional<std::string> underlying)
{
    // AudioResampler passes nullopt when its input buffer cannot be allocated; a description that
    // is present but empty would still print the brackets.
    if (!underlying)
        return {Kind::resamplingFailed, "Sorvent: resampling failed."};
    return {Kind::resamplingFailed, "Sorvent: resampling failed (" + *underlying + ")."};
}

WakeWordError WakeWordError::runtimeFailure(std::string underlying)
{
    return {Kind::runtimeFailure, "Sorvent: ONNX Runtime error (" + underlying + ")."};
}
