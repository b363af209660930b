#include "Backend/Voice/OnnxEnvironment.h"

#include <mutex>

namespace OnnxEnvironment {

Ort::Env &shared()
{
    static std::mutex lock;
    static Ort::Env *environment = nullptr;
    std::lock_guard guard(lock);
    if (!environment)
        environment = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "torvane-voice");
    return *environment;
}

}  // namespace OnnxEnvironment
