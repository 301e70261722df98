/*
 * Finds printers, serial ports and monitors on a Linux host and describes each as a
 * DiscoveredDevice. list_devices picks the scans by category; a scan asks a command-line tool or
 * libserialport and turns the entries into records. Printers take several steps, since the queue
 * list comes from one command and the options of each queue from others, with the PPD file filling
 * gaps. A failing lpstat or xrandr leaves its list empty instead of raising an error. No scan
 * keeps its result, so each listing runs the tools again.
 */
#include "core/device_discovery/platform/linux.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <libserialport.h>

#include "core/device_discovery/deviceprofile.hpp"
#include "core/device_discovery/hwtags.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "core/xrandr.hpp"

namespace tessal::core::device_discovery::platform::linux_ {

namespace {

constexpr core::logging::ModuleLogger log{"core.device_discovery.platform.linux"};
namespace dp = deviceprofile;
using types::DeviceCategory;
using types::DiscoveredDevice;

// The C locale keeps the command output in the form the parsers read.
process::RunResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return process::run(argv, {.env = {{"LC_ALL", "C"}, {"LANG", "C"}}, .timeout = timeout});
}

// A file that cannot be opened reads as "", so the caller needs no separate check for a queue
// without a PPD.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string server_root() {
    const char* env = std::getenv("CUPS_SERVERROOT");
    // A variable that is set but empty counts as unset.
    return env && *env ? env : "/etc/cups";
}

// stat follows symbolic links, so a link to a character device passes; a path that does not exist
// fails.
bool char_device(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

std::vector<std::string> libserialport_ports() {
    std::vector<std::string> names;
    struct sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK) return names;
    // The array ends with a null entry. The names are copied into strings because
    // sp_free_port_list releases them together with the list.
    for (int i = 0; list[i]; ++i) names.emplace_back(sp_get_port_name(list[i]));
    sp_free_port_list(list);
    return names;
}

// USB facts libserialport knows about a port; nothing for other transports.
void usb_facts(const std::string& path, DiscoveredDevice& d) {
    struct sp_port* port = nullptr;
    // On failure there is no handle to free. After this line every path must reach sp_free_port,
    // and the texts the port returns have to be copied into d before that.
    if (sp_get_port_by_name(path.c_str(), &port) != SP_OK) return;
    if (const char* desc = sp_get_port_description(port); desc && *desc) d.name = desc;
    if (sp_get_port_transport(port) == SP_TRANSPORT_USB) {
        int vid = 0, pid = 0, bus = 0, address = 0;
        if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
            // The result is not checked: bus and address stay 0 on failure, and the tag only needs
            // some number in those two places.
            sp_get_port_usb_bus_address(port, &bus, &address);
            char tag[64];
            // Bus 1, address 5, vendor 4660 and product 171 give "usb:1:5:1234:00ab", from which
            // parse_vid_pid makes "1234:00AB". The padding matters, since the parser accepts only
            // four-digit fields in this form.
            std::snprintf(tag, sizeof tag, "usb:%d:%d:%04x:%04x", bus, address, vid, pid);
            if (auto vp = hwtags::parse_vid_pid(tag); !vp.empty()) d.extras["vid_pid"] = vp;
        }
        if (const char* m = sp_get_port_usb_manufacturer(port); m && *m) d.manufacturer = m;
    }
    sp_free_port(port);
}

}  // namespace

// ---- parsers ----------------------------------------------------------------

namespace {

// "device for NAME: URI" lines of `lpstat -v`.
std::vector<std::pair<std::string, std::string>> parse_lpstat_v(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& raw : core::text::split(text, '\n')) {
        std::string line = core::text::trim(raw);
        const std::string prefix = "device for ";
        if (!line.starts_with(prefix)) continue;
        // The first colon ends the name and later ones belong to the URI: "device for Front:
        // parallel:/dev/lp0" gives "Front" and "parallel:/dev/lp0".
        auto colon = line.find(':', prefix.size());
        if (colon == std::string::npos) continue;
        std::string name = line.substr(prefix.size(), colon - prefix.size());
        if (name.empty()) continue;
        out.emplace_back(name, core::text::trim(line.substr(colon + 1)));
    }
    return out;
}

}  // namespace

std::vector<DiscoveredDevice> detail::parse_xrandr(const std::string& text) {
    std::vector<DiscoveredDevice> out;
    for (const auto& o : core::xrandr::parse_query(text)) {
        // The connector is id and name alike, so the record identifies the output and not the
        // monitor plugged into it.
        DiscoveredDevice d{.id = o.connector,
                           .name = o.connector,
                           .category = "monitor",
                           .type_identifiers = {"display"},
                           .connection = "direct"};
        d.extras["connector"] = o.connector;
        d.extras["resolution"] = std::to_string(o.width) + "x" + std::to_string(o.height);
        d.extras["left"] = o.left;
        d.extras["top"] = o.top;
        d.extras["primary"] = o.primary;
        out.push_back(std::move(d));
    }
    return out;
}

// ---- scans ------------------------------------------------------------------

std::vector<DiscoveredDevice> LinuxBackend::scan_printers() {
    std::vector<DiscoveredDevice> out;
    auto listed = run_tool({"lpstat", "-v"}, std::chrono::seconds(10));
    if (!listed.ok()) {
        // started separates a command that never ran, which passes without a message, from one
        // that ran and failed.
        if (listed.started) log().debug("lpstat -v 失败: %s", core::text::trim(listed.err));
        return out;
    }
    // Paper and resolution are looked up in order: the lpoptions -l listing, then the PPD, then
    // for media alone the plain lpoptions pairs.
    for (const auto& [queue, uri] : parse_lpstat_v(listed.out)) {
        auto caps = dp::parse_lpoptions_l(run_tool({"lpoptions", "-p", queue, "-l"}, std::chrono::seconds(5)).out);
        auto kv = dp::parse_lpoptions_kv(run_tool({"lpoptions", "-p", queue}, std::chrono::seconds(5)).out);
        // Queues without options in lpoptions: the PPD's defaults.
        if (!caps.contains("media") || !caps.contains("dpi")) {
            auto ppd = dp::parse_ppd_defaults(read_text(server_root() + "/ppd/" + queue + ".ppd"));
            // Only missing keys are filled, so what lpoptions reports wins over the PPD.
            for (const char* key : {"media", "dpi"})
                if (!caps.contains(key) && ppd.contains(key)) caps[key] = ppd[key];
        }
        std::optional<std::string> media;
        if (caps.contains("media")) media = caps["media"].get<std::string>();
        else if (auto it = kv.find("media"); it != kv.end() && !it->second.empty()) media = it->second;
        std::optional<std::int64_t> dpi;
        if (caps.contains("dpi")) dpi = caps["dpi"].get<std::int64_t>();

        DiscoveredDevice d{.id = queue,
                           .name = queue,
                           .category = "printer",
                           .type_identifiers = {"printer"},
                           .connection = dp::connection_from_device_uri(uri)};
        d.extras["uri"] = uri;
        d.attributes = dp::build_printer_attributes({.media = media, .dpi = dpi});
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<DiscoveredDevice> LinuxBackend::scan_serial_ports() {
    std::vector<DiscoveredDevice> out;
    // A supplied serial_ports function replaces the library's list, but its paths still have to
    // pass the device check below.
    auto names = options_.serial_ports ? options_.serial_ports() : libserialport_ports();
    for (const auto& path : names) {
        // Only present character devices; opening one could reset the device.
        if (!char_device(path)) continue;
        // "/dev/ttyUSB0" is named "ttyUSB0". Without a slash, npos + 1 wraps to 0 and the whole
        // path is kept. usb_facts runs later, so a port description can replace this name.
        DiscoveredDevice d{.id = path,
                           .name = path.substr(path.rfind('/') + 1),
                           .category = "serial",
                           .type_identifiers = {"scale", "scanner", "printer"},
                           .connection = "serial"};
        d.extras["port"] = path;
        usb_facts(path, d);
        out.push_back(std::move(d));
    }
    return out;
}

std::vector<DiscoveredDevice> scan_monitors() {
    auto r = run_tool({"xrandr", "--query"}, std::chrono::seconds(5));
    if (!r.ok()) return {};
    return detail::parse_xrandr(r.out);
}

// ---- interface --------------------------------------------------------------

std::vector<DeviceCategory> LinuxBackend::list_categories() {
    return {
        {"printer", _("Printers"), {"printer"}, {"direct", "network", "bluetooth"}},
        {"serial", _("Serial ports"), {"scale", "scanner", "printer"}, {"serial"}},
        {"monitor", _("Monitors"), {"display"}, {"direct"}},
    };
}

std::vector<DiscoveredDevice> LinuxBackend::list_devices(const std::optional<std::string>& category_id) {
    std::vector<DiscoveredDevice> out;
    auto add = [&](std::vector<DiscoveredDevice> found) {
        for (auto& d : found) out.push_back(std::move(d));
    };
    // No category and "" both mean all three scans; an unknown one matches none and gives an empty
    // list.
    const std::string c = category_id.value_or("");
    if (c.empty() || c == "printer") add(scan_printers());
    if (c.empty() || c == "serial") add(scan_serial_ports());
    if (c.empty() || c == "monitor") add(scan_monitors());
    return out;
}

std::vector<DiscoveredDevice> LinuxBackend::devices_for_app_type(const std::string& type_identifier) {
    // Filters a full listing and not just one category, because serial ports also carry "printer"
    // among their type identifiers.
    return serving_type(list_devices(), type_identifier);
}

}  // namespace tessal::core::device_discovery::platform::linux_
