#pragma once
// The discovery backends compiled into this build; the build picks one
// source per host (backends_linux.cpp here).
#include <memory>
#include <string>

#include "core/device_discovery/backend.hpp"

namespace tessal::core::device_discovery::platform {

// A new backend for "windows", "linux", "darwin" or "android"; a key whose
// backend is not part of this build raises tessal::Error (not_found).
std::unique_ptr<PlatformBackend> make_backend(const std::string& key);
// The host platform identifier: "win32", "darwin", "linux", …
std::string host_platform();

}  // namespace tessal::core::device_discovery::platform
