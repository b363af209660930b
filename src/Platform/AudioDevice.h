// One audio device as the voice settings show it. The id is the sound server's device name
// (PulseAudio/PipeWire), which stays the same across restarts and reconnections; the name is its
// description. Plain value.
#pragma once

#include <QString>

struct AudioDevice {
    QString id;
    QString name;  // the id when the device has no description
    int inputChannels = 0;
    int outputChannels = 0;

    bool operator==(const AudioDevice &) const = default;
};
