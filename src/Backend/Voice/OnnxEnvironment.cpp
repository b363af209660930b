#include "Backend/Voice/OnnxEnvironment.h"

#include <mutex>

namespace OnnxEnvironment {

Ort::Env &shared()
{
    static std::mutex lock;
    static Ort::Env *environment = nullptr;
    std::lock_guard guard(lock);
    if (!environment) {
        environment = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "torvane-voice");
        // The runtime otherwise records a device id and reports usage to its vendor's telemetry
        // service: nothing of the user's leaves the machine for it.
        environment->DisableTelemetryEvents();
    }
    return *environment;
}

}  // namespace OnnxEnvironment
