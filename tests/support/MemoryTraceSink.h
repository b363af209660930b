// A trace sink that keeps every record in memory, for tests that check what was traced.
#pragma once

#include "Trace/LiveTrace.h"

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class MemoryTraceSink : public LiveTraceSink {
public:
    void write(const LiveTraceEntry &entry) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(entry);
        }
        if (onWrite)
            onWrite(entry);
    }
    // Called for every record as it is written, outside the sink's lock.
    std::function<void(const LiveTraceEntry &)> onWrite;

    std::vector<LiveTraceEntry> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }
    std::vector<LiveTraceEntry> withMessage(std::string_view message) const
    {
        std::vector<LiveTraceEntry> out;
        for (auto &e : entries())
            if (e.message == message)
                out.push_back(std::move(e));
        return out;
    }
    size_t count(std::string_view message) const { return withMessage(message).size(); }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const auto &e : entries())
            out.push_back(e.message);
        return out;
    }
    // Every record as its JSON text, one per line, for searching.
    std::string allText() const
    {
        std::string out;
        for (const auto &e : entries())
            out += e.toJSON().encode({.sortedKeys = true, .escapeSlashes = false}) + "\n";
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LiveTraceEntry> m_entries;
};

}  // namespace testing_support
