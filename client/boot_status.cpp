/*
 * Holds the current status and passes each change to the registered listeners, which the map keeps
 * in the order of their ids.
 */
#include "client/boot_status.hpp"

#include <vector>

namespace tessal::client {

void BootStatusNotifier::set(BootStatus status) {
    if (status == value_) return;
    value_ = std::move(status);
    // The functions are copied first, so a listener may call listen or unlisten without breaking
    // the loop.
    std::vector<Listener> fns;
    for (auto& [id, fn] : listeners_) fns.push_back(fn);
    for (auto& fn : fns) fn(value_);
}

int BootStatusNotifier::listen(Listener fn) {
    listeners_[++next_] = std::move(fn);
    return next_;
}

void BootStatusNotifier::unlisten(int id) { listeners_.erase(id); }

}  // namespace tessal::client
