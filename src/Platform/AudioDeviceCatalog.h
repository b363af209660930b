// The audio devices of the desktop, asked afresh on every call (nothing is cached, so a device
// plugged in shows in the next call). Call on the main thread (Qt Multimedia's device list).
#pragma once

#include "Platform/AudioDevice.h"

#include <QAudioDevice>

#include <optional>
#include <vector>

namespace AudioDeviceCatalog {

// Stands for the desktop's default device in the settings; no device has this id.
inline constexpr const char *systemDefaultId = "__system_default__";

// Every device with an id, sorted by name (locale-aware, case-insensitive, stable).
std::vector<AudioDevice> devices();
// Those with at least one input (output) channel, in the order of devices().
std::vector<AudioDevice> inputDevices();
std::vector<AudioDevice> outputDevices();

// The input (output) device whose id is exactly `id`, or nothing.
std::optional<QAudioDevice> inputDevice(const QString &id);
std::optional<QAudioDevice> outputDevice(const QString &id);

// The sort devices() applies, for lists gathered elsewhere.
void sortByName(std::vector<AudioDevice> &devices);

}  // namespace AudioDeviceCatalog
