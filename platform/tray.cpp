/*
 * Holds the process-wide tray back end and answers which AppIndicator namespace can be loaded. The
 * back end and the test override share one mutex. The probe runs afresh on each call that finds no
 * override, and outside the lock, so loading libraries does not hold up backend().
 */
#include "platform/tray.hpp"

#include <mutex>

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace tessal::platform::tray {

namespace {
std::mutex mu;
std::shared_ptr<Backend> current;
// Outer empty means probe; outer set with an empty inner value means answer "no namespace".
std::optional<std::optional<std::string>> ns_override;
}  // namespace

std::shared_ptr<Backend> backend() {
    std::lock_guard lk(mu);
    // The caller gets its own share, so a back end replaced meanwhile lives until that share goes.
    return current;
}

void set_backend(std::shared_ptr<Backend> b) {
    std::lock_guard lk(mu);
    current = std::move(b);
}

void set_appindicator_namespace_override(std::optional<std::optional<std::string>> ns) {
    std::lock_guard lk(mu);
    ns_override = std::move(ns);
}

std::optional<std::string> appindicator_namespace() {
    {
        std::lock_guard lk(mu);
        if (ns_override) return *ns_override;
    }
#if defined(__linux__)
    // The introspection layer is optional: without it there is no namespace.
    void* gi = ::dlopen("libgirepository-1.0.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!gi) return std::nullopt;
    using RequireFn = void* (*)(void*, const char*, const char*, int, void**);
    using IsRegisteredFn = int (*)(void*, const char*, const char*);
    using FreeErrorFn = void (*)(void*);
    auto require = reinterpret_cast<RequireFn>(::dlsym(gi, "g_irepository_require"));
    auto registered = reinterpret_cast<IsRegisteredFn>(::dlsym(gi, "g_irepository_is_registered"));
    auto free_error = reinterpret_cast<FreeErrorFn>(::dlsym(RTLD_DEFAULT, "g_error_free"));
    // Both entry points are needed; a missing one counts as no namespace.
    if (!require || !registered) return std::nullopt;
    for (const char* ns : {"AyatanaAppIndicator3", "AppIndicator3"}) {
        void* err = nullptr;
        // The null first argument selects the default repository, and the same one is asked again
        // below.
        void* typelib = require(nullptr, ns, "0.1", 0, &err);
        // GLib is not linked here: its free function comes from the process.
        if (err && free_error) free_error(err);
        // The first hit wins, so AppIndicator3 is tried only after AyatanaAppIndicator3 has
        // failed.
        if (typelib && registered(nullptr, ns, "0.1")) return std::string(ns);
    }
    // The layer stays loaded: its repository is process-wide.
    return std::nullopt;
#else
    return std::nullopt;
#endif
}

}  // namespace tessal::platform::tray
