// A preallocated single-producer/single-consumer ring of samples. The producer and the consumer
// may be two different threads; neither ever blocks, allocates or takes a lock, so an audio
// callback can use either end. Positions count every sample ever written or read.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

template <typename T> class SpscRing {
public:
    // Rounded up to a power of two.
    explicit SpscRing(size_t capacity)
        : m_buffer(std::bit_ceil(std::max<size_t>(capacity, 2))), m_mask(m_buffer.size() - 1)
    {
    }
    SpscRing(const SpscRing &) = delete;
    SpscRing &operator=(const SpscRing &) = delete;

    size_t capacity() const { return m_buffer.size(); }

    // Producer: writes what fits and returns how many samples that was.
    size_t write(std::span<const T> samples)
    {
        const uint64_t head = m_head.load(std::memory_order_relaxed);
        const uint64_t tail = m_tail.load(std::memory_order_acquire);
        const size_t room = capacity() - size_t(head - tail);
        const size_t count = std::min(room, samples.size());
        for (size_t i = 0; i < count; ++i)
            m_buffer[size_t(head + i) & m_mask] = samples[i];
        m_head.store(head + count, std::memory_order_release);
        return count;
    }
    size_t freeSpace() const
    {
        return capacity() - size_t(m_head.load(std::memory_order_relaxed) - m_tail.load(std::memory_order_acquire));
    }
    uint64_t writePosition() const { return m_head.load(std::memory_order_acquire); }
    // Producer: the consumer skips everything written before this call.
    void discardWritten() { m_discardBefore.store(m_head.load(std::memory_order_relaxed), std::memory_order_release); }

    // Consumer: reads up to out.size() samples and returns how many were read.
    size_t read(std::span<T> out)
    {
        uint64_t tail = m_tail.load(std::memory_order_relaxed);
        const uint64_t discard = m_discardBefore.load(std::memory_order_acquire);
        const uint64_t head = m_head.load(std::memory_order_acquire);
        if (discard > tail)
            tail = std::min(discard, head);
        const size_t count = std::min(size_t(head - tail), out.size());
        for (size_t i = 0; i < count; ++i)
            out[i] = m_buffer[size_t(tail + i) & m_mask];
        m_tail.store(tail + count, std::memory_order_release);
        return count;
    }
    // Consumer: drops everything readable now.
    void clear() { m_tail.store(m_head.load(std::memory_order_acquire), std::memory_order_release); }
    size_t available() const
    {
        return size_t(m_head.load(std::memory_order_acquire) - m_tail.load(std::memory_order_acquire));
    }
    uint64_t readPosition() const { return m_tail.load(std::memory_order_acquire); }

private:
    std::vector<T> m_buffer;
    size_t m_mask;
    alignas(64) std::atomic<uint64_t> m_head{0};
    alignas(64) std::atomic<uint64_t> m_tail{0};
    alignas(64) std::atomic<uint64_t> m_discardBefore{0};
};
