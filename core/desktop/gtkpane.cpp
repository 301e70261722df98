/*
 * Detects a virtual graphics adapter through sysfs and switches WebKit and GL to software-friendly
 * settings through environment variables. The same decision exists twice, once as C++ for the
 * running process and once as generated shell text, and both draw on the same module, vendor and
 * variable constants. Variables that already exist keep their value.
 */
#include "core/desktop/gtkpane.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/text.hpp"
#include "platform/system.hpp"

namespace tessal::core::gtkpane {

namespace fs = std::filesystem;

namespace {

// Guards sys_root_override, which tests may change.
std::mutex root_mu;
std::optional<fs::path> sys_root_override;

// Pass a relative path: joining an absolute one would discard the root.
fs::path sys_path(const std::string& rel) {
    std::lock_guard lk(root_mu);
    return sys_root_override ? *sys_root_override / rel : fs::path("/sys") / rel;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

using core::text::lower;

const char* reason_of(std::string_view name) {
    if (name == WEBKIT_DMABUF_ENV) return "虚拟显卡，避免 WebView 空白";
    if (name == WEBKIT_COMPOSITING_ENV) return "虚拟显卡，避免合成错位";
    return "虚拟显卡，减轻鼠标下透底白块";
}

}  // namespace

bool env_true(const std::string& value) {
    const std::string v = lower(core::text::trim(value));
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

namespace {

// The file's text stripped at both ends, or "" on any file-system error.
std::string read_strip(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return "";
    return core::text::trim(ss.str());
}

void set_env_if_unset(const std::string& name, const std::string& reason) {
    // A variable set to an empty string also counts as set and is left alone.
    if (std::getenv(name.c_str())) return;
    ::setenv(name.c_str(), "1", 0);
    std::fprintf(stderr, "%s=1（%s）\n", name.c_str(), reason.c_str());
    std::fflush(stderr);
}

}  // namespace

void detail::set_sys_root(std::optional<fs::path> root) {
    std::lock_guard lk(root_mu);
    sys_root_override = std::move(root);
}

// The module folders are tried first as the cheaper test; the PCI scan then reads the vendor file
// of each device until one matches. A missing folder or a failed listing means no virtual adapter.
bool is_virtual_gpu() {
    for (const char* m : VIRTUAL_GPU_MODULES)
        if (is_dir(sys_path(std::string("module/") + m))) return true;
    const fs::path pci = sys_path("bus/pci/devices");
    if (!is_dir(pci)) return false;
    std::error_code ec;
    fs::directory_iterator it(pci, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        if (lower(read_strip(it->path() / "vendor")) == VMWARE_PCI_VENDOR) return true;
    }
    return false;
}

// Must run before WebKit or GL reads these variables and before other threads use the environment,
// since setenv changes it for the whole process. With the first variable unset, the adapter test
// decides.
void apply_webkit_dmabuf_workaround() {
    if (platform::system_name() != "Linux") return;
    if (const char* present = std::getenv(WEBKIT_DMABUF_ENV)) {
        // The user's own choice: a false value keeps the hardware path on
        // whatever the adapter, a true one asks for the whole workaround.
        if (!env_true(present)) return;
    } else {
        if (!is_virtual_gpu()) return;
        set_env_if_unset(WEBKIT_DMABUF_ENV, reason_of(WEBKIT_DMABUF_ENV));
    }
    set_env_if_unset(WEBKIT_COMPOSITING_ENV, reason_of(WEBKIT_COMPOSITING_ENV));
    set_env_if_unset(LIBGL_SOFTWARE_ENV, reason_of(LIBGL_SOFTWARE_ENV));
}

// The module tests are joined with "||", so one existing folder is enough. The raw strings use the
// delimiter x because the shell text itself contains a closing parenthesis followed by a quote.
std::string launcher_script() {
    std::string tests;
    for (const char* m : VIRTUAL_GPU_MODULES) {
        if (!tests.empty()) tests += " || ";
        tests += std::string("[ -d /sys/module/") + m + " ]";
    }
    std::string s;
    auto line = [&s](const std::string& l) { s += l + "\n"; };
    line("#!/bin/sh");
    line(R"x(here="$(cd "$(dirname "$0")" && pwd)")x");
    line(std::string(R"x(bin="$here/)x") + BINARY_NAME + "\"");
    // The ":-" form also replaces an empty value, unlike the "+x" test used for the variables
    // below.
    line(R"x(export GDK_BACKEND="${GDK_BACKEND:-x11}")x");
    line("webkit_virtual_gpu() {");
    line("  if " + tests + "; then");
    line("    return 0");
    line("  fi");
    line("  for f in /sys/bus/pci/devices/*/vendor; do");
    line(R"x(    [ -f "$f" ] || continue)x");
    line(std::string(R"x(    [ "$(tr -d '[:space:]' < "$f")" = ")x") + VMWARE_PCI_VENDOR + "\" ] && return 0");
    line("  done");
    line("  return 1");
    line("}");
    line("if webkit_virtual_gpu; then");
    for (const char* v : {WEBKIT_DMABUF_ENV, WEBKIT_COMPOSITING_ENV, LIBGL_SOFTWARE_ENV}) {
        // "${NAME+x}" expands to x even for an empty value, so an empty setting is kept, as with
        // getenv in the process.
        line(std::string("  if [ -z \"${") + v + "+x}\" ]; then");
        line(std::string("    export ") + v + "=1");
        line("  fi");
    }
    line("fi");
    // exec replaces the shell, so signals and the exit status belong to the program itself.
    line(R"x(exec "$bin" "$@")x");
    return s;
}

}  // namespace tessal::core::gtkpane
