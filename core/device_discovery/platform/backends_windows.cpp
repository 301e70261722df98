#include "core/device_discovery/platform/backends.hpp"

#include "core/error.hpp"

namespace tessal::core::device_discovery::platform {

// The Windows discovery backend (spooler queues, COM ports, monitors) is not
// part of this build yet: callers get the not-found error and fall back.
std::unique_ptr<PlatformBackend> make_backend(const std::string& key) {
    throw Error("device discovery backend not available in this build: " + key, ErrorKind::not_found);
}

std::string host_platform() { return "win32"; }

}  // namespace tessal::core::device_discovery::platform
