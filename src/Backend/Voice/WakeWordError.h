// The wake-word engine's error: a case with its payload and a fixed English description
// that always begins "Sorvent: ". Plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class WakeWordError : public std::exception {
public:
    enum class Kind {
        bundledResourceMissing,
        classifierNotFound,
        modelOutputMissing,
        unexpectedOutputShape,
        audioOutOfRange,
        unsupportedSampleRate,
        resamplingFailed,
        runtimeFailure,
    };

    static WakeWordError bundledResourceMissing(std::string name);
    static WakeWordError classifierNotFound(const std::filesystem::path &url);
    static WakeWordError modelOutputMissing(std::string key);
    static WakeWordError unexpectedOutputShape(std::string expected, std::vector<int64_t> actual);
    static WakeWordError audioOutOfRange(int64_t samples);
    static WakeWordError unsupportedSampleRate(uint32_t rate);
    // underlying: the printed description of the cause, when there is one.
    static WakeWordError resamplingFailed(std::optional<std::string> underlying);
    static WakeWordError runtimeFailure(std::string underlying);

    Kind kind() const { return m_kind; }
    const std::string &description() const { return m_description; }
    const char *what() const noexcept override { return m_description.c_str(); }

private:
    WakeWordError(Kind kind, std::string description) : m_kind(kind), m_description(std::move(description)) { }

    Kind m_kind;
    std::string m_description;
};
