#pragma once
// The Linux web view's rendering workaround for virtual graphics adapters:
// WebKit's DMA-BUF renderer and compositing off and software GL, each only
// when the environment does not set it already. The in-process road runs once
// at start-up before the UI; the launcher script does the same before exec.
#include <filesystem>
#include <optional>
#include <string>

namespace tessal::core::gtkpane {

inline constexpr const char* WEBKIT_DMABUF_ENV = "WEBKIT_DISABLE_DMABUF_RENDERER";
inline constexpr const char* WEBKIT_COMPOSITING_ENV = "WEBKIT_DISABLE_COMPOSITING_MODE";
inline constexpr const char* LIBGL_SOFTWARE_ENV = "LIBGL_ALWAYS_SOFTWARE";
inline constexpr const char* VIRTUAL_GPU_MODULES[] = {"vmwgfx", "vboxvideo", "virtio_gpu", "hyperv_drm"};
inline constexpr const char* VMWARE_PCI_VENDOR = "0x15ad";
inline constexpr const char* LAUNCHER_NAME = "morvane";
inline constexpr const char* BINARY_NAME = "tessal";
inline constexpr const char* APP_ID = "com.tessal.station";

// A virtual graphics adapter: a loaded module folder, or a VMware PCI vendor.
bool is_virtual_gpu();
// Linux only; sets the variables and writes one standard-error line each.
void apply_webkit_dmabuf_workaround();
// The POSIX shell launcher installed beside the executable.
std::string launcher_script();

// Whether an environment value asks for the behaviour ("1", "true", "yes",
// "on", any case); "0", "false", "" and anything else do not.
bool env_true(const std::string& value);

namespace detail {
// Tests: read "/sys" from this folder instead.
void set_sys_root(std::optional<std::filesystem::path> root);
}  // namespace detail

}  // namespace tessal::core::gtkpane
