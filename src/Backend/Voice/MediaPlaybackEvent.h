// What the assistant playback controller reports: playback started, stopped, or failed (a text
// for the log; the bookkeeping is already consistent again). Plain value.
#pragma once

#include <string>
#include <variant>

struct MediaPlaybackEvent {
    struct Started {
        bool operator==(const Started &) const = default;
    };
    struct Stopped {
        bool operator==(const Stopped &) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed &) const = default;
    };

    std::variant<Started, Stopped, Failed> value;

    bool operator==(const MediaPlaybackEvent &) const = default;
};
