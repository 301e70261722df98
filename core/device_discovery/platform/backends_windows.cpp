#include "core/device_discovery/platform/backends.hpp"

#include "core/device_discovery/platform/windows.hpp"
#include "core/error.hpp"

namespace tessal::core::device_discovery::platform {

// macOS and Android discovery are not part of this build: the not-found error.
std::unique_ptr<PlatformBackend> make_backend(const std::string& key) {
    if (key == "windows") return std::make_unique<windows::WindowsBackend>();
    throw Error("device discovery backend not available in this build: " + key, ErrorKind::not_found);
}

std::string host_platform() { return "win32"; }

}  // namespace tessal::core::device_discovery::platform
