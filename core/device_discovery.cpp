/*
 * Answers device listings from one cache and asks the platform's backend only when a platform and
 * category pair has no entry. list_devices and clear_cache share the map under one mutex.
 */
#include "core/device_discovery.hpp"

#include <map>
#include <mutex>

namespace tessal::core::device_discovery {

namespace {

std::mutex cache_lock;
// (platform key, category or "") -> devices found.
std::map<std::pair<std::string, std::string>, std::vector<DiscoveredDevice>> cache;

}  // namespace

std::vector<DiscoveredDevice> list_devices(const std::optional<std::string>& category, ListDevicesOptions options) {
    auto key = std::make_pair(factory::resolve_platform_key(options.vexl_platform), category.value_or(""));
    {
        std::lock_guard l(cache_lock);
        if (auto it = cache.find(key); it != cache.end()) return it->second;
    }
    // Enumeration runs outside the lock: it starts programs and may take seconds.
    auto found = factory::get_backend({.vexl_platform = options.vexl_platform})->list_devices(category);
    // Two callers that miss together both enumerate, and the later one overwrites the entry.
    std::lock_guard l(cache_lock);
    cache[key] = found;
    return found;
}

void clear_cache(ClearCacheOptions options) {
    std::string key = factory::resolve_platform_key(options.vexl_platform);
    std::lock_guard l(cache_lock);
    // Only the platform half is compared, so listings of each category go, including the one under
    // "".
    for (auto it = cache.begin(); it != cache.end();) it = it->first.first == key ? cache.erase(it) : std::next(it);
}

}  // namespace tessal::core::device_discovery
