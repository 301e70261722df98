#pragma once
// Which platform the station runs on, and the discovery backend for it.
#include <memory>
#include <optional>
#include <string>

#include "core/device_discovery/backend.hpp"
#include "core/device_discovery/types.hpp"

namespace tessal::core::device_discovery::factory {

// The UI layer's platform value: plain text, or an enumeration member with
// its platform name in `value` and its text form ("PagePlatform.MACOS").
struct PlatformValue {
    std::string value;
    std::string text_form;
    PlatformValue(const char* text) : text_form(text ? text : "") {}
    PlatformValue(std::string text) : text_form(std::move(text)) {}
    PlatformValue(std::string value_member, std::string text)
        : value(std::move(value_member)), text_form(std::move(text)) {}
};

// The fixed categories of the iOS stub backend.
const std::vector<types::DeviceCategory>& IOS_SAMPLE();

// "windows", "linux", "darwin", "android", "ios" or the host's own identifier.
std::string resolve_platform_key(const std::optional<PlatformValue>& vexl_platform = std::nullopt);

struct GetBackendOptions {
    std::optional<PlatformValue> vexl_platform = std::nullopt;
};
// A new backend on every call. A platform backend that is not part of this
// build (Windows, macOS and Android discovery on a Linux build) is a
// tessal::Error (not_found); there is no fall-back to the stub.
std::unique_ptr<PlatformBackend> get_backend(GetBackendOptions options = {});

namespace detail {
// The host tests made explicit: the build.prop file that marks Android and
// the host platform identifier ("win32", "darwin", "linux…").
std::string resolve_platform_key_on(const std::optional<PlatformValue>& vexl_platform, const std::string& build_prop,
                                    const std::string& host_platform);
std::string host_platform();
}  // namespace detail

}  // namespace tessal::core::device_discovery::factory
