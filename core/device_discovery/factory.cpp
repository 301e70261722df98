/*
 * Turns a platform value from the UI, or else the host itself, into a platform key and makes the
 * discovery backend for it. get_backend resolves the key first, then chooses between a platform
 * backend and a stub.
 */
#include "core/device_discovery/factory.hpp"

#include <filesystem>

#include "core/device_discovery/platform/backends.hpp"
#include "core/device_discovery/stub.hpp"
#include "core/text.hpp"

namespace tessal::core::device_discovery::factory {

namespace {

// The error_code form makes a path that cannot be examined read as false instead of throwing.
bool regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::string> key_of_value(const PlatformValue& v) {
    // The value member goes before the text form. "PagePlatform.MACOS" is cut after its last dot
    // and becomes "darwin"; "android-tv" becomes "android".
    std::string t = !v.value.empty() ? v.value : v.text_form;
    auto dot = t.rfind('.');
    if (dot != std::string::npos) t = t.substr(dot + 1);
    t = core::text::replace_all(core::text::lower(t), "-", "_");
    if (t == "android" || t == "android_tv") return "android";
    if (t == "ios") return "ios";
    if (t == "windows") return "windows";
    if (t == "linux") return "linux";
    if (t == "macos" || t == "darwin") return "darwin";
    return std::nullopt;
}

}  // namespace

const std::vector<types::DeviceCategory>& IOS_SAMPLE() {
    static const std::vector<types::DeviceCategory> sample = {
        {"bluetooth", "Bluetooth", {"scanner", "scale", "printer"}, {"bluetooth"}},
        {"camera", "Cameras", {"camera"}, {"direct"}},
    };
    return sample;
}

std::string detail::host_platform() { return platform::host_platform(); }

std::string detail::resolve_platform_key_on(const std::optional<PlatformValue>& vexl_platform,
                                            const std::string& build_prop, const std::string& host) {
    // An unrecognised value is no error: the host tests below decide.
    if (vexl_platform)
        if (auto key = key_of_value(*vexl_platform)) return *key;
    // Must precede the host test, because Android runs on a Linux kernel.
    if (regular_file(build_prop)) return "android";
    if (host == "win32") return "windows";
    if (host == "darwin") return "darwin";
    if (host.starts_with("linux")) return "linux";
    return host;
}

std::string resolve_platform_key(const std::optional<PlatformValue>& vexl_platform) {
    return detail::resolve_platform_key_on(vexl_platform, "/system/build.prop", detail::host_platform());
}

std::unique_ptr<PlatformBackend> get_backend(GetBackendOptions options) {
    std::string key = resolve_platform_key(options.vexl_platform);
    if (key == "windows" || key == "linux" || key == "darwin" || key == "android") return platform::make_backend(key);
    if (key == "ios") return std::make_unique<stub::StubBackend>("ios", IOS_SAMPLE());
    // An unknown host identifier ends here, with a stub under its own key.
    return std::make_unique<stub::StubBackend>(key);
}

}  // namespace tessal::core::device_discovery::factory
