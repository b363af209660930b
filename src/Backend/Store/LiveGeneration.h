// The live generation: a counter advanced by every connect attempt and every teardown.
// Work started for a live session captures it and acts only while it is unchanged.
// Main thread only.
#pragma once

#include <cstdint>

class LiveGeneration {
public:
    int64_t value() const { return m_value; }
    int64_t advance() { return ++m_value; }

private:
    int64_t m_value = 0;
};
