// Windows discovery against wine itself: queues added to its spooler with
// known ports and default settings, the COM ports scripts/test-windows maps
// into the prefix, and the monitors user32 reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <map>
#include <stdexcept>

#include "core/device_discovery/factory.hpp"
#include "core/device_discovery/platform/windows.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "platform/display_host.hpp"
// After the project's headers: the GDI part of windows.h defines ERROR.
#include "tests/windows/wine_printer.hpp"

namespace dd = tessal::core::device_discovery;
namespace host = tessal::platform::display_host;
using dd::factory::PlatformValue;
using dd::platform::windows::WindowsBackend;
using dd::types::DiscoveredDevice;
using Json = nlohmann::ordered_json;

namespace {

// With a length of -1 the count n includes the terminator, so "USB001" gives n = 7 and a string of
// 6. The second call writes that terminator onto the string's own closing null. A failed
// conversion, with n = 0, yields an empty string.
std::string utf8(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

// The pointer leads into the caller's vector, so it dies when that vector is reassigned or
// destroyed. Keep the list in a variable for as long as the result is read.
const DiscoveredDevice* find(const std::vector<DiscoveredDevice>& list, const std::string& id) {
    for (const auto& d : list)
        if (d.id == id) return &d;
    return nullptr;
}

// Each call builds a new backend, so a second listing cannot be answered from something the first
// instance remembered.
std::unique_ptr<dd::PlatformBackend> windows_backend() {
    return dd::factory::get_backend({.vexl_platform = PlatformValue("windows")});
}

// Keeps the message text of every record it is handed, in order, so a test can count and compare
// log lines after the run.
struct Capture : tessal::core::logging::Handler {
    std::vector<std::string> lines;
    void emit(const tessal::core::logging::Record& r) override { lines.push_back(r.message); }
};

}  // namespace

TEST(WindowsDiscovery, TheWindowsBuildResolvesToItsOwnBackend) {
    EXPECT_EQ(dd::factory::detail::host_platform(), "win32");
    EXPECT_EQ(dd::factory::resolve_platform_key(), "windows");
    auto here = dd::factory::get_backend();
    EXPECT_NE(dynamic_cast<WindowsBackend*>(here.get()), nullptr);
    auto named = windows_backend();
    EXPECT_NE(dynamic_cast<WindowsBackend*>(named.get()), nullptr);
    // Both backends are still alive at this point, so different addresses prove two objects; a
    // freed one could have had its address reused.
    EXPECT_NE(named.get(), here.get()) << "a new backend on every call";
    auto cats = named->list_categories();
    ASSERT_EQ(cats.size(), 3u);
    EXPECT_EQ(cats[0].id, "printer");
    EXPECT_EQ(cats[1].id, "serial");
    EXPECT_EQ(cats[2].id, "monitor");
    // A known platform whose backend is not built in must throw. It must not fall back to the
    // host, as resolving an unknown name does. If nothing is thrown, FAIL ends the test.
    try {
        dd::factory::get_backend({.vexl_platform = PlatformValue("linux")});
        FAIL() << "the Linux backend is not part of this build";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
    }
}

TEST(WindowsDiscovery, SpoolerQueuesComeWithTheirPortAndDefaultSettings) {
    struct Case {
        std::wstring queue, port;
        // Says which DEVMODE members count. The second row puts 300 into the vertical resolution
        // without its flag, so reading that member unasked would give 300 instead of the expected
        // 180.
        DWORD fields;
        short paper_width, print_quality, y_resolution;
        const wchar_t* form;
        std::string connection;
        Json attributes;
    };
    const std::vector<Case> cases = {
        // Tenths of a millimetre and the vertical resolution.
        {L"TessalFind80", L"IP_192.168.7.20", DM_PAPERWIDTH | DM_YRESOLUTION | DM_PRINTQUALITY, 800, 300, 203, nullptr,
         "network", Json{{"media_width_mm", 80.0}, {"dpi", 203}, {"printable_width_dots", 576}}},
        // No vertical resolution: the print quality gives the dots per inch.
        {L"TessalFind58", L"USB001", DM_PAPERWIDTH | DM_PRINTQUALITY, 580, 180, 300, nullptr, "direct",
         Json{{"media_width_mm", 58.0}, {"dpi", 180}, {"printable_width_dots", 384}}},
        // Only a form name; a negative print quality is no resolution.
        {L"TessalFindForm", L"COM9:", DM_FORMNAME | DM_PRINTQUALITY, 0, DMRES_HIGH, 0, L"Roll Paper 80 x 297 mm",
         "serial", Json{{"media", "Roll Paper 80 x 297 mm"}, {"media_width_mm", 80.0}, {"printable_width_dots", 576}}},
    };
    // Owns the queues. Each exists as long as its WinePrinter does, so the vector must outlive the
    // listing below, and erasing an entry later removes that queue.
    std::vector<std::unique_ptr<tessal::testing::WinePrinter>> printers;
    for (const auto& c : cases) {
        DEVMODEW dm{};
        // DEVMODEW carries its own size and version so that a reader knows which members are
        // present; the rest starts out zeroed.
        dm.dmSize = sizeof dm;
        dm.dmSpecVersion = DM_SPECVERSION;
        dm.dmFields = c.fields;
        dm.dmPaperWidth = c.paper_width;
        dm.dmPrintQuality = c.print_quality;
        dm.dmYResolution = c.y_resolution;
        // Copying at most CCHFORMNAME - 1 characters leaves the last zero of the cleared array in
        // place as terminator.
        if (c.form) wcsncpy(dm.dmFormName, c.form, CCHFORMNAME - 1);
        printers.push_back(std::make_unique<tessal::testing::WinePrinter>(
            c.queue, tessal::testing::WinePrinterOptions{.port = c.port, .devmode = &dm}));
    }

    auto found = windows_backend()->list_devices("printer");
    for (const auto& c : cases) {
        std::string queue = utf8(c.queue.c_str());
        SCOPED_TRACE(queue);
        const auto* d = find(found, queue);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->name, queue);
        EXPECT_EQ(d->category, "printer");
        EXPECT_EQ(d->type_identifiers, std::vector<std::string>{"printer"});
        EXPECT_EQ(d->extras.value("port", ""), utf8(c.port.c_str()));
        EXPECT_EQ(d->extras.value("driver", ""), "Wine PostScript Driver");
        EXPECT_EQ(d->connection, c.connection);
        // The width in dots is in neither the queue nor the DEVMODE; it is derived from the paper
        // width. The form name row goes one step further and takes the 80 mm from the name.
        EXPECT_EQ(d->attributes, c.attributes) << d->attributes.dump();
    }
    for (const auto& d : found) EXPECT_EQ(d.category, "printer") << "only the category asked for";

    // A queue removed is gone at the next listing: nothing is kept.
    printers.erase(printers.begin());
    // Reassigning the list invalidates pointers found in the old one; those were confined to the
    // loop above.
    found = windows_backend()->list_devices("printer");
    EXPECT_EQ(find(found, "TessalFind80"), nullptr);
    EXPECT_NE(find(found, "TessalFind58"), nullptr);
}

TEST(WindowsDiscovery, MappedComPortsAreSerialDevices) {
    const char* pair = std::getenv("TESSAL_WINE_COM_PAIR");
    if (!pair) GTEST_SKIP() << "TESSAL_WINE_COM_PAIR names no COM ports (scripts/test-windows sets it)";
    std::string s(pair);
    auto comma = s.find(',');
    ASSERT_NE(comma, std::string::npos);
    auto found = windows_backend()->list_devices("serial");
    // The variable holds two port names separated by a comma, and everything after the first comma
    // is taken as the second name.
    for (const std::string& com : {s.substr(0, comma), s.substr(comma + 1)}) {
        SCOPED_TRACE(com);
        const auto* d = find(found, com);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->name, com);
        EXPECT_EQ(d->category, "serial");
        EXPECT_EQ(d->type_identifiers, (std::vector<std::string>{"scale", "scanner", "printer"}));
        EXPECT_EQ(d->connection, "serial");
        EXPECT_EQ(d->extras.value("port", ""), com);
    }
    // The scale's choice of devices has the ports, and no monitor.
    auto scales = windows_backend()->devices_for_app_type("scale");
    EXPECT_NE(find(scales, s.substr(0, comma)), nullptr);
    // Requiring serial for each entry excludes printers as well as monitors, although this test
    // prepares no queue of its own.
    for (const auto& d : scales) EXPECT_EQ(d.category, "serial");
}

TEST(WindowsDiscovery, MonitorsAreTheOnesUser32Reports) {
    // The expected values come straight from user32, keyed by device name, so the test holds for
    // any number and layout of monitors.
    std::map<std::string, MONITORINFOEXW> seen;
    EnumDisplayMonitors(
        nullptr, nullptr,
        +[](HMONITOR m, HDC, LPRECT, LPARAM lp) -> BOOL {
            // The larger structure is requested through cbSize; without it GetMonitorInfoW would
            // not fill in szDevice, the key of the map. The callback must be a plain function
            // pointer and cannot capture, hence the map's address travels in the LPARAM.
            MONITORINFOEXW info{};
            info.cbSize = sizeof info;
            if (GetMonitorInfoW(m, &info))
                (*reinterpret_cast<std::map<std::string, MONITORINFOEXW>*>(lp))[utf8(info.szDevice)] = info;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&seen));
    ASSERT_FALSE(seen.empty()) << "wine reports at least one monitor";

    auto found = windows_backend()->list_devices("monitor");
    // Equal counts, together with the lookup of every name below, rule out extra or repeated
    // monitors in the listing.
    EXPECT_EQ(found.size(), seen.size());
    for (const auto& [device, info] : seen) {
        SCOPED_TRACE(device);
        const auto* d = find(found, device);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->name, device);
        EXPECT_EQ(d->category, "monitor");
        EXPECT_EQ(d->type_identifiers, std::vector<std::string>{"display"});
        const RECT& r = info.rcMonitor;
        EXPECT_EQ(d->extras.value("resolution", ""),
                  std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top));
        // A missing key must not look like a valid position. Since 0 is common and negative values
        // occur left of or above the primary monitor, the default is far outside both.
        EXPECT_EQ(d->extras.value("left", -99999), r.left);
        EXPECT_EQ(d->extras.value("top", -99999), r.top);
        EXPECT_EQ(d->extras.value("primary", false), (info.dwFlags & MONITORINFOF_PRIMARY) != 0);
    }
}

namespace {
// A desktop whose monitor listing fails.
struct BrokenDesktop : host::DesktopWindows {
    // While installed, this desktop shows no windows and ignores cover and close requests, so
    // nothing real is touched.
    std::vector<host::TopWindow> top_windows() override { return {}; }
    void cover(std::intptr_t, int, int, int, int) override {}
    void post_close(std::intptr_t) override {}
    std::vector<host::Screen> screens() override { throw std::runtime_error("no monitors today"); }
};
}  // namespace

// Lists every category at once while the monitor part throws. The order matters: the override and
// log handler go in before the listing and come out before the first ASSERT, because a failed
// ASSERT leaves the function at once and would leak them into later tests.
TEST(WindowsDiscovery, OneFailedCategoryLeavesTheOthers) {
    tessal::testing::WinePrinter printer(L"TessalFindStill", {.port = L"LPT1:"});
    BrokenDesktop broken;
    host::set_system_windows_override(&broken, true);
    auto cap = std::make_shared<Capture>();
    auto& logger = tessal::core::logging::get_logger("core.device_discovery.platform.windows");
    // DEBUG lets the message through whatever level it is logged at; the nullopt further down
    // takes the explicit level away again.
    logger.set_level(tessal::core::logging::DEBUG);
    logger.add_handler(cap);
    // A fixed port list makes the serial result independent of the prefix. /dev/ttyS0 must be
    // filtered out, and COM3 must precede COM12, which sorting as text would reverse.
    WindowsBackend backend({.serial_ports = [] { return std::vector<std::string>{"COM3", "/dev/ttyS0", "COM12"}; }});
    auto found = backend.list_devices();
    // The override holds a pointer to a local object, so it has to be withdrawn before this
    // function ends.
    host::set_system_windows_override(nullptr, false);
    logger.remove_handler(cap);
    logger.set_level(std::nullopt);

    const auto* still = find(found, "TessalFindStill");
    std::string logged;
    for (const auto& line : cap->lines) logged += line + "\n";
    ASSERT_NE(still, nullptr) << "logged:\n" << logged;
    EXPECT_EQ(still->connection, "direct");
    std::vector<std::string> serial;
    for (const auto& d : found) {
        EXPECT_NE(d.category, "monitor");
        if (d.category == "serial") serial.push_back(*d.id);
    }
    EXPECT_EQ(serial, (std::vector<std::string>{"COM3", "COM12"})) << "COM names only, by number";
    // Exactly one line means the monitor failure was logged once and the printer and serial parts
    // reported nothing.
    ASSERT_EQ(cap->lines.size(), 1u);
    EXPECT_TRUE(cap->lines[0].starts_with("monitor 枚举失败")) << cap->lines[0];
}
