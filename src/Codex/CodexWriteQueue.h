// Lines waiting for the writer of the app-server child's standard input.
// Thread-safe; internal to the Codex client (and its tests).
#pragma once

#include "Codex/CodexToolError.h"
#include "Async/OneShot.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

// Lines waiting for the standard-input writer. Without a child (tests) nothing consumes them.
struct CodexWriteQueue {
    struct Item {
        std::string bytes;
        OneShot<> written;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> items;
    bool finished = false;
    std::optional<std::string> failure;

    bool push(Item item)
    {
        {
            std::lock_guard lock(mutex);
            if (finished)
                return false;
            items.push_back(std::move(item));
        }
        wake.notify_one();
        return true;
    }

    // Blocks; nothing once finished and drained.
    std::optional<Item> pop()
    {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !items.empty() || finished; });
        if (items.empty())
            return std::nullopt;
        Item item = std::move(items.front());
        items.pop_front();
        return item;
    }

    // Queued lines are still written after finish().
    void finish()
    {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        wake.notify_all();
    }

    // The pipe broke: nothing more is written.
    void fail(const std::string &error)
    {
        std::deque<Item> dropped;
        {
            std::lock_guard lock(mutex);
            finished = true;
            failure = error;
            dropped.swap(items);
        }
        wake.notify_all();
        for (auto &item : dropped)
            item.written.trySetError(std::make_exception_ptr(CodexToolError::appServerUnavailable(error)));
    }
};
