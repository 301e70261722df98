/*
 * Lists print queues, COM ports and monitors on Windows as DiscoveredDevice records. list_devices
 * runs the scans that fit the category one after another and catches what each throws; a caller
 * that uses scan_printers directly has to handle its std::system_error. The printer scan lets the
 * spooler fill one buffer with structures and the strings they point to, and copies out what it
 * keeps before the buffer goes. attributes_of reads paper and resolution from the driver's
 * DEVMODE, checking first that each member is there.
 */
#include "core/device_discovery/platform/windows.hpp"

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <system_error>

#include "core/device_discovery/deviceprofile.hpp"
#include "core/logging.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/display_host.hpp"
#include "platform/windows/comports.hpp"
#include "platform/windows/registry.hpp"

// DEVMODE and the spooler's structures come from the GDI part of windows.h,
// whose ERROR macro would hide the log level: the project's headers come first.
#undef NOGDI
#include <windows.h>
#include <winspool.h>
#undef ERROR

#include "platform/windows/wide.hpp"

namespace tessal::core::device_discovery::platform::windows {

namespace {

constexpr core::logging::ModuleLogger log{"core.device_discovery.platform.windows"};
namespace dp = deviceprofile;
namespace win = ::tessal::platform::windows;
namespace host = ::tessal::platform::display_host;
using types::DeviceCategory;
using types::DiscoveredDevice;

// What one EnumPrintersW answer may take; a larger one is refused.
constexpr DWORD MAX_PRINTER_BYTES = 16u << 20;
// Longest name, port or driver text read from it (UTF-16 units).
constexpr std::size_t MAX_TEXT = 1024;

// A null pointer gives "". wcsnlen stops at cap, so text without a terminator is cut there and not
// read further.
std::string text_of(const wchar_t* w, std::size_t cap = MAX_TEXT) {
    return w ? win::narrow({w, wcsnlen(w, cap)}) : std::string();
}

// A DEVMODE member is read only when the driver's structure reaches it.
template <class T>
bool reaches(const DEVMODEW& dm, std::size_t offset) {
    // The whole member has to lie within dmSize: dmPaperWidth takes 2 bytes at offset 82, so it
    // needs a dmSize of at least 84.
    return dm.dmSize >= offset + sizeof(T);
}
#define DM_HAS(dm, member) reaches<decltype((dm).member)>((dm), offsetof(DEVMODEW, member))

// A value counts only when its dmFields bit is set, the structure reaches it and it is usable. A
// queue without a DEVMODE gets the attributes built from no options.
dp::Json attributes_of(const DEVMODEW* dm) {
    if (!dm) return dp::build_printer_attributes();
    dp::BuildPrinterAttributesOptions o;
    // The paper width is in tenths of a millimetre.
    if ((dm->dmFields & DM_PAPERWIDTH) && DM_HAS(*dm, dmPaperWidth) && dm->dmPaperWidth > 0)
        o.width_mm = dp::win32_paper_width_mm(dp::Json(dm->dmPaperWidth));
    if ((dm->dmFields & DM_FORMNAME) && DM_HAS(*dm, dmFormName)) {
        // The form name is a fixed array that may be filled to the last unit without a terminator,
        // hence its own cap.
        std::string form = text_of(dm->dmFormName, CCHFORMNAME);
        if (!form.empty()) o.media = form;
    }
    // A negative print quality is a draft/high setting, not dots per inch.
    if ((dm->dmFields & DM_YRESOLUTION) && DM_HAS(*dm, dmYResolution) && dm->dmYResolution > 0)
        o.dpi = dm->dmYResolution;
    else if ((dm->dmFields & DM_PRINTQUALITY) && DM_HAS(*dm, dmPrintQuality) && dm->dmPrintQuality > 0)
        o.dpi = dm->dmPrintQuality;
    return dp::build_printer_attributes(o);
}
#undef DM_HAS

// Takes the code as an argument because a later system call could change what GetLastError
// returns.
std::system_error spooler_error(DWORD code) {
    return std::system_error(static_cast<int>(code), std::system_category(), "EnumPrintersW");
}

}  // namespace

// ---- scans ------------------------------------------------------------------

std::vector<DiscoveredDevice> WindowsBackend::scan_printers() {
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    std::vector<BYTE> buf;
    DWORD needed = 0, count = 0;
    // The size query first; a queue added between the calls makes it grow again.
    for (int attempt = 0;; ++attempt) {
        // The first pass offers no buffer and learns the size through needed. With nothing to list
        // it can succeed at once, leaving count at 0.
        if (EnumPrintersW(flags, nullptr, 2, buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()),
                          &needed, &count))
            break;
        DWORD err = GetLastError();
        // Attempts 0, 1 and 2 may enlarge the buffer; if the fourth call fails too, its error is
        // thrown, even when the buffer was merely too small again.
        if (err != ERROR_INSUFFICIENT_BUFFER || attempt >= 3) throw spooler_error(err);
        if (needed > MAX_PRINTER_BYTES) throw spooler_error(ERROR_NOT_ENOUGH_MEMORY);
        buf.assign(needed, 0);
    }
    // The loop below indexes the buffer by count, so a count whose structures would not fit in it
    // is treated as no printers.
    if (static_cast<std::size_t>(count) * sizeof(PRINTER_INFO_2W) > buf.size()) count = 0;

    std::vector<DiscoveredDevice> out;
    // The string pointers inside the structures lead back into buf, so buf must stay unchanged
    // until the loop has copied them.
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
        const PRINTER_INFO_2W& p = info[i];
        std::string queue = text_of(p.pPrinterName);
        if (queue.empty()) continue;
        std::string port = text_of(p.pPortName);
        DiscoveredDevice d{.id = queue,
                           .name = queue,
                           .category = "printer",
                           .type_identifiers = {"printer"},
                           .connection = dp::connection_from_win_port(port)};
        d.extras["port"] = port;
        if (std::string driver = text_of(p.pDriverName); !driver.empty()) d.extras["driver"] = driver;
        d.attributes = attributes_of(p.pDevMode);
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<DiscoveredDevice> WindowsBackend::scan_serial_ports() {
    // With a supplied serial_ports function the registry is left out, so the names come from that
    // function alone.
    auto names = win::list_com_ports({
        .enumerate = options_.serial_ports ? options_.serial_ports : win::dos_com_devices,
        .registry = options_.serial_ports ? nullptr : win::system_registry(),
        .on_enumerate_error =
            [] { log().debug("串口枚举失败: %s", core::logging::Logger::describe_current_exception()); },
    });
    std::vector<DiscoveredDevice> out;
    for (const auto& name : names) {
        // Applies to supplied names as well, so a name that is_com_name refuses is dropped without
        // a message.
        if (!win::is_com_name(name)) continue;
        DiscoveredDevice d{.id = name,
                           .name = name,
                           .category = "serial",
                           .type_identifiers = {"scale", "scanner", "printer"},
                           .connection = "serial"};
        d.extras["port"] = name;
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<DiscoveredDevice> WindowsBackend::scan_monitors() {
    std::vector<DiscoveredDevice> out;
    auto* desktop = host::system_windows();
    if (!desktop) return out;
    for (const auto& s : desktop->screens()) {
        // The device name is preferred and the screen's name is the fallback; a screen with
        // neither has no usable id and is skipped.
        const std::string& id = s.device.empty() ? s.name : s.device;
        if (id.empty()) continue;
        DiscoveredDevice d{
            .id = id, .name = id, .category = "monitor", .type_identifiers = {"display"}, .connection = "direct"};
        d.extras["resolution"] = std::to_string(s.width) + "x" + std::to_string(s.height);
        d.extras["left"] = s.left;
        d.extras["top"] = s.top;
        d.extras["primary"] = s.primary;
        // Added only when it says more than the id already does.
        if (!s.name.empty() && s.name != id) d.extras["description"] = s.name;
        out.push_back(std::move(d));
    }
    return out;
}

// ---- interface --------------------------------------------------------------

std::vector<DeviceCategory> WindowsBackend::list_categories() {
    return {
        {"printer", _("Printers"), {"printer"}, {"direct", "network", "bluetooth", "serial", "software"}},
        {"serial", _("Serial ports"), {"scale", "scanner", "printer"}, {"serial"}},
        {"monitor", _("Monitors"), {"display"}, {"direct"}},
    };
}

std::vector<DiscoveredDevice> WindowsBackend::list_devices(const std::optional<std::string>& category_id) {
    std::vector<DiscoveredDevice> out;
    const std::string c = category_id.value_or("");
    auto add = [&](const char* category, auto scan) {
        // An empty category lets all three scans run; an unknown one stops each of them here and
        // the list stays empty.
        if (!c.empty() && c != category) return;
        try {
            // The scan returns its complete list before the first record is moved, so one that
            // throws adds nothing and leaves earlier results in place.
            for (auto& d : (this->*scan)()) out.push_back(std::move(d));
        } catch (...) {
            log().debug("%s 枚举失败: %s", category, core::logging::Logger::describe_current_exception());
        }
    };
    add("printer", &WindowsBackend::scan_printers);
    add("serial", &WindowsBackend::scan_serial_ports);
    add("monitor", &WindowsBackend::scan_monitors);
    return out;
}

std::vector<DiscoveredDevice> WindowsBackend::devices_for_app_type(const std::string& type_identifier) {
    // Goes through list_devices, so a failing category is left out here too instead of throwing.
    return serving_type(list_devices(), type_identifier);
}

}  // namespace tessal::core::device_discovery::platform::windows
