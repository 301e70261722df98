/*
 * Hands out a fresh LinuxBackend for the key "linux" and answers other keys with a not_found
 * error, so callers must be ready for the throw.
 */
#include "core/device_discovery/platform/backends.hpp"

#include "core/device_discovery/platform/linux.hpp"
#include "core/error.hpp"

namespace tessal::core::device_discovery::platform {

std::unique_ptr<PlatformBackend> make_backend(const std::string& key) {
    if (key == "linux") return std::make_unique<linux_::LinuxBackend>();
    throw Error("device discovery backend not available in this build: " + key, ErrorKind::not_found);
}

std::string host_platform() { return "linux"; }

}  // namespace tessal::core::device_discovery::platform
