// Qt Multimedia's PulseAudio engine disconnects its context at exit without holding its threaded
// main loop's lock, while that loop's thread still runs. Both threads then edit the loop's I/O
// event list and libpulse aborts the process on a failed assertion ("io_events_please_scan"),
// after all of the program's work is done. These wrappers stand in front of libpulse's own
// functions (the executable's definitions come first in symbol lookup), remember which threaded
// loop each context runs on, and take that loop's lock around a disconnect made from another
// thread. The lock is recursive, so a caller that already holds it is unaffected.
#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace {

struct Registry {
    std::mutex mutex;
    std::map<const pa_mainloop_api *, pa_threaded_mainloop *> loopOfApi;
    std::map<const pa_context *, pa_threaded_mainloop *> loopOfContext;
};

Registry &registry()
{
    static auto *instance = new Registry;  // never destroyed: used during static destruction
    return *instance;
}

template <typename Function> Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// Referenced by the link options so the linker always keeps this file.
int torvaneSoundServerShutdownGuard = 0;

pa_mainloop_api *pa_threaded_mainloop_get_api(pa_threaded_mainloop *loop)
{
    static const auto next = real<pa_mainloop_api *(*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_get_api");
    pa_mainloop_api *api = next(loop);
    if (api) {
        std::lock_guard lock(registry().mutex);
        registry().loopOfApi[api] = loop;
    }
    return api;
}

void pa_threaded_mainloop_free(pa_threaded_mainloop *loop)
{
    static const auto next = real<void (*)(pa_threaded_mainloop *)>("pa_threaded_mainloop_free");
    {
        std::lock_guard lock(registry().mutex);
        std::erase_if(registry().loopOfApi, [loop](const auto &entry) { return entry.second == loop; });
        std::erase_if(registry().loopOfContext, [loop](const auto &entry) { return entry.second == loop; });
    }
    next(loop);
}

pa_context *pa_context_new(pa_mainloop_api *api, const char *name)
{
    static const auto next = real<pa_context *(*)(pa_mainloop_api *, const char *)>("pa_context_new");
    pa_context *context = next(api, name);
    if (context) {
        std::lock_guard lock(registry().mutex);
        const auto found = registry().loopOfApi.find(api);
        if (found != registry().loopOfApi.end())
            registry().loopOfContext[context] = found->second;
        else
            registry().loopOfContext.erase(context);  // a plain loop: the caller's own thread runs it
    }
    return context;
}

void pa_context_disconnect(pa_context *context)
{
    static const auto next = real<void (*)(pa_context *)>("pa_context_disconnect");
    pa_threaded_mainloop *loop = nullptr;
    {
        std::lock_guard lock(registry().mutex);
        const auto found = registry().loopOfContext.find(context);
        if (found != registry().loopOfContext.end())
            loop = found->second;
    }
    if (!loop || pa_threaded_mainloop_in_thread(loop)) {
        next(context);
        return;
    }
    pa_threaded_mainloop_lock(loop);
    next(context);
    pa_threaded_mainloop_unlock(loop);
}

}  // extern "C"
