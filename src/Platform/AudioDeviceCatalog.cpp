/*
 * Joins Qt Multimedia's separate input and output lists into one list of plain values, matched by
 * id and sorted by name. The per-direction lists are filtered from that joined list, so a device
 * found in both keeps both channel counts. Lookup by id bypasses it and searches Qt's own list for
 * one direction, returning the QAudioDevice itself.
 */
#include "Platform/AudioDeviceCatalog.h"

#include <QCollator>
#include <QMediaDevices>

#include <algorithm>

namespace {

AudioDevice toAudioDevice(const QAudioDevice &device, bool input)
{
    // Sets the channel count of one direction only; the other stays 0 unless devices() merges in a
    // match.
    AudioDevice result;
    result.id = QString::fromUtf8(device.id());
    result.name = device.description().isEmpty() ? result.id : device.description();
    (input ? result.inputChannels : result.outputChannels) = std::max(0, device.maximumChannelCount());
    return result;
}

std::optional<QAudioDevice> find(const QList<QAudioDevice> &devices, const QString &id)
{
    // Undoes the fromUtf8 of toAudioDevice, so ids compare as exact bytes.
    const QByteArray wanted = id.toUtf8();
    for (const QAudioDevice &device : devices) {
        if (device.id() == wanted)
            return device;
    }
    return std::nullopt;
}

}  // namespace

namespace AudioDeviceCatalog {

void sortByName(std::vector<AudioDevice> &devices)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Devices whose names compare equal keep their earlier order, which in devices() puts inputs
    // before outputs.
    std::stable_sort(devices.begin(), devices.end(),
                     [&](const AudioDevice &a, const AudioDevice &b) { return collator.compare(a.name, b.name) < 0; });
}

std::vector<AudioDevice> devices()
{
    // PulseAudio and PipeWire list sources and sinks apart; a device name names one of them.
    std::vector<AudioDevice> result;
    for (const QAudioDevice &device : QMediaDevices::audioInputs()) {
        if (!device.id().isEmpty())
            result.push_back(toAudioDevice(device, true));
    }
    for (const QAudioDevice &device : QMediaDevices::audioOutputs()) {
        if (device.id().isEmpty())
            continue;
        AudioDevice output = toAudioDevice(device, false);
        // An input entry with 1 channel and an output of the same id with 2 become one entry with
        // 1 and 2.
        auto same = std::find_if(result.begin(), result.end(), [&](const AudioDevice &d) { return d.id == output.id; });
        if (same != result.end())
            same->outputChannels = output.outputChannels;
        else
            result.push_back(std::move(output));
    }
    sortByName(result);
    return result;
}

std::vector<AudioDevice> inputDevices()
{
    std::vector<AudioDevice> all = devices();
    // A device reporting no input channels is dropped here though devices() still lists it.
    std::erase_if(all, [](const AudioDevice &d) { return d.inputChannels <= 0; });
    return all;
}

std::vector<AudioDevice> outputDevices()
{
    std::vector<AudioDevice> all = devices();
    std::erase_if(all, [](const AudioDevice &d) { return d.outputChannels <= 0; });
    return all;
}

std::optional<QAudioDevice> inputDevice(const QString &id)
{
    return find(QMediaDevices::audioInputs(), id);
}

std::optional<QAudioDevice> outputDevice(const QString &id)
{
    return find(QMediaDevices::audioOutputs(), id);
}

}  // namespace AudioDeviceCatalog
