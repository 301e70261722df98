// The Linux discovery backend against real peers: a private cupsd with a
// PPD queue, a raw capture queue and a socket queue; a pty pair; Xvfb.
#include "core/device_discovery/platform/linux.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/device_discovery.hpp"
#include "core/device_discovery/deviceprofile.hpp"
#include "core/process.hpp"
#include "core/tempfile.hpp"
#include "tests/fixtures/cupsd.hpp"
#include "tests/fixtures/pty_pair.hpp"

namespace dd = tessal::core::device_discovery;
namespace process = tessal::core::process;
using dd::platform::linux_::LinuxBackend;
using dd::types::DiscoveredDevice;

namespace {

// The page sizes are in points, 72 to the inch: 227 points are about 80 mm and 164 about 58 mm.
// The expected attributes rest on the names RP80x297 and RP58x210 and on the default resolution,
// so renaming a size changes the results below. The raw string needs its PPD delimiter because the
// text itself contains a bracket followed by a quote.
const char* RECEIPT_PPD = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TSTRCPT.PPD"
*Manufacturer: "Test"
*Product: "(Receipt)"
*ModelName: "Test Receipt"
*ShortNickName: "Test Receipt"
*NickName: "Test Receipt"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsFilter: "application/vnd.cups-raw 0 -"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: RP80x297
*PageSize RP80x297/80mm: "<</PageSize[227 842]>>setpagedevice"
*PageSize RP58x210/58mm: "<</PageSize[164 595]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: RP80x297
*PageRegion RP80x297/80mm: "<</PageSize[227 842]>>setpagedevice"
*PageRegion RP58x210/58mm: "<</PageSize[164 595]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: RP80x297
*ImageableArea RP80x297/80mm: "0 0 227 842"
*ImageableArea RP58x210/58mm: "0 0 164 595"
*DefaultPaperDimension: RP80x297
*PaperDimension RP80x297/80mm: "227 842"
*PaperDimension RP58x210/58mm: "164 595"
*OpenUI *Resolution/Output Resolution: PickOne
*OrderDependency: 20 AnySetup *Resolution
*DefaultResolution: 203dpi
*Resolution 180dpi/180 DPI: "<</HWResolution[180 180]>>setpagedevice"
*Resolution 203dpi/203 DPI: "<</HWResolution[203 203]>>setpagedevice"
*CloseUI: *Resolution
)PPD";

const DiscoveredDevice* find(const std::vector<DiscoveredDevice>& v, const std::string& id) {
    for (const auto& d : v)
        if (d.id == id) return &d;
    return nullptr;
}

// Runs lpadmin with the private server's environment. ASSERT works here because the function
// returns void, but a failure leaves just this helper and the calling test carries on.
void lpadmin(const tessal::tests::PrivateCupsd& cupsd, std::vector<std::string> args) {
    args.insert(args.begin(), "lpadmin");
    auto r = process::run(args, {.env = cupsd.client_env()});
    ASSERT_TRUE(r.ok()) << r.err << r.out;
}

}  // namespace

// Gives each test its own print server with three queues: one with a PPD, one raw and one on a
// socket. A queue added or changed by one test is therefore not seen by the next.
class CupsDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        cupsd = std::make_unique<tessal::tests::PrivateCupsd>();
        // The backend takes no environment from the test, so the process itself must point at the
        // private server before anything is listed.
        cupsd->apply_client_env();
        // lpadmin reads this file in the next step, so it has to be written first.
        ppd.write(RECEIPT_PPD);
        // Placed after -p, the -E option enables the queue and makes it accept jobs, which a later
        // test reads back as printer-is-accepting-jobs.
        lpadmin(*cupsd, {"-p", "rcpt80", "-E", "-v", "capture:" + (cupsd->root() / "capture" / "rcpt80").string(), "-P",
                         ppd.path().string()});
        cupsd->add_capture_queue("rawq");
        cupsd->add_socket_queue("kitchen", "127.0.0.1:9");
    }
    std::unique_ptr<tessal::tests::PrivateCupsd> cupsd;
    tessal::core::TempFile ppd{".ppd"};
};

TEST_F(CupsDiscovery, QueuesWithTheirCapabilitiesAndConnections) {
    LinuxBackend backend;
    auto found = backend.scan_printers();
    ASSERT_EQ(found.size(), 3u);

    const auto* rcpt = find(found, "rcpt80");
    ASSERT_NE(rcpt, nullptr);
    EXPECT_EQ(rcpt->category, "printer");
    EXPECT_EQ(rcpt->type_identifiers, std::vector<std::string>{"printer"});
    // Media and dpi are the queue's defaults, 80.0 is read from the media name, and 576 follows
    // from 80 mm at 203 dpi.
    EXPECT_EQ(rcpt->attributes.dump(),
              R"({"media":"RP80x297","media_width_mm":80.0,"dpi":203,"printable_width_dots":576})");
    EXPECT_EQ(dd::deviceprofile::resolve_paper_dots(std::nullopt, rcpt->attributes), 576);

    const auto* kitchen = find(found, "kitchen");
    ASSERT_NE(kitchen, nullptr);
    EXPECT_EQ(kitchen->connection, "network");
    EXPECT_EQ(kitchen->extras["uri"], "socket://127.0.0.1:9");
    // A queue without a PPD has no defaults to report, and the attributes are then an empty
    // object, not null.
    EXPECT_EQ(kitchen->attributes, dd::deviceprofile::Json::object());
    EXPECT_EQ(find(found, "rawq")->connection, "");  // a scheme we do not classify

    // A changed default reaches the attributes through lpoptions.
    lpadmin(*cupsd, {"-p", "rcpt80", "-o", "PageSize=RP58x210", "-o", "Resolution=180dpi"});
    // The new list is stored in found before find runs, so the pointer stays valid. The pointers
    // taken from the old list, kitchen among them, must not be used after this.
    rcpt = find(found = backend.scan_printers(), "rcpt80");
    ASSERT_NE(rcpt, nullptr);
    EXPECT_EQ(rcpt->attributes.dump(),
              R"({"media":"RP58x210","media_width_mm":58.0,"dpi":180,"printable_width_dots":384})");
}

// Feeds the parsers what the real tools and server produce, where deviceprofile_test.cpp uses
// short hand-written texts. The listing and the stored PPD must agree on media and dpi.
TEST_F(CupsDiscovery, RealOptionListingAndStoredPpdParse) {
    auto l = process::run({"lpoptions", "-p", "rcpt80", "-l"}, {.env = cupsd->client_env()});
    ASSERT_TRUE(l.ok()) << l.err;
    EXPECT_EQ(dd::deviceprofile::parse_lpoptions_l(l.out).dump(), R"({"media":"RP80x297","dpi":203})") << l.out;
    auto kv = process::run({"lpoptions", "-p", "rcpt80"}, {.env = cupsd->client_env()});
    ASSERT_TRUE(kv.ok()) << kv.err;
    auto options = dd::deviceprofile::parse_lpoptions_kv(kv.out);
    // Indexing the map adds an empty entry for a missing key, so an absent option fails the
    // comparison instead of throwing.
    EXPECT_EQ(options["printer-is-accepting-jobs"], "true") << kv.out;
    EXPECT_EQ(options["device-uri"], "capture:" + (cupsd->root() / "capture" / "rcpt80").string());

    // This is the server's own copy of the PPD, not the temporary file the queue was created from.
    std::ifstream stored(cupsd->root() / "ppd" / "rcpt80.ppd");
    ASSERT_TRUE(stored.good());
    std::string text((std::istreambuf_iterator<char>(stored)), {});
    EXPECT_EQ(dd::deviceprofile::parse_ppd_defaults(text).dump(), R"({"media":"RP80x297","dpi":203})");
}

// The package-level functions share a cache across the whole process, unlike a backend object. It
// is cleared at the start so that earlier findings cannot leak in, and at the end so that these
// queues do not reach other tests.
TEST_F(CupsDiscovery, PackageKeepsFindingsUntilTheCacheIsCleared) {
    const dd::factory::PlatformValue linux_value("linux");
    dd::clear_cache({.vexl_platform = linux_value});
    auto first = dd::list_devices("printer", {.vexl_platform = linux_value});
    EXPECT_EQ(first.size(), 3u);
    cupsd->add_capture_queue("late");
    // The fourth queue already exists here, so getting the old three back shows that the answer
    // came from the cache.
    EXPECT_EQ(dd::list_devices("printer", {.vexl_platform = linux_value}), first);
    dd::clear_cache({.vexl_platform = linux_value});
    auto again = dd::list_devices("printer", {.vexl_platform = linux_value});
    EXPECT_EQ(again.size(), 4u);
    EXPECT_NE(find(again, "late"), nullptr);
    dd::clear_cache({.vexl_platform = linux_value});
}

TEST(SerialDiscovery, PresentPortsOnly) {
    tessal::tests::PtyPair pty;
    tessal::core::TempFile plain;
    // Offers three candidates: a live terminal, a path that does not exist and an ordinary file.
    // Just the terminal may be listed, so existing on disk is not enough.
    LinuxBackend backend({.serial_ports = [&] {
        return std::vector<std::string>{pty.slave_path(), "/dev/tessal-no-such-port", plain.path().string()};
    }});
    auto found = backend.list_devices("serial");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, pty.slave_path());
    EXPECT_EQ(found[0].connection, "serial");
    EXPECT_EQ(found[0].extras["port"], pty.slave_path());
    // Without USB ids the key is left out altogether, not stored as an empty text.
    EXPECT_FALSE(found[0].extras.contains("vid_pid"));
    EXPECT_EQ(found[0].type_identifiers, (std::vector<std::string>{"scale", "scanner", "printer"}));
    // Listing does not open the port: nothing reaches the device side.
    EXPECT_EQ(pty.read(1, std::chrono::milliseconds(50)), "");
    auto scales = backend.devices_for_app_type("scale");
    EXPECT_NE(find(scales, pty.slave_path()), nullptr);
    // The list is a temporary, which is fine here because the pointer is compared and never
    // followed.
    EXPECT_EQ(find(backend.devices_for_app_type("display"), pty.slave_path()), nullptr);
}

// An output counts when it is connected and has a geometry. DP-1 is disconnected and DP-2 has no
// mode set, so three of the five remain. The word primary moves the geometry one place along, and
// the -800 offset shows that positions may be negative.
TEST(MonitorDiscovery, XrandrOutputs) {
    const char* text =
        "Screen 0: minimum 320 x 200, current 3840 x 1080, maximum 16384 x 16384\n"
        "eDP-1 connected 1920x1080+0+0 (normal left inverted right x axis y axis) 344mm x 193mm\n"
        "   1920x1080     60.01*+\n"
        "HDMI-1 connected primary 1920x1080+1920+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
        "DP-1 disconnected (normal left inverted right x axis y axis)\n"
        "DP-2 connected (normal left inverted right x axis y axis)\n"
        "VGA-1 connected 800x600+-800+0 0mm x 0mm\n";
    auto found = dd::platform::linux_::detail::parse_xrandr(text);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].extras.dump(),
              R"({"connector":"eDP-1","resolution":"1920x1080","left":0,"top":0,"primary":false})");
    EXPECT_EQ(found[1].extras.dump(),
              R"({"connector":"HDMI-1","resolution":"1920x1080","left":1920,"top":0,"primary":true})");
    EXPECT_EQ(found[2].extras["left"], -800);
    EXPECT_EQ(found[1].id, "HDMI-1");
    EXPECT_EQ(found[1].type_identifiers, std::vector<std::string>{"display"});
}

TEST(MonitorDiscovery, RealXServer) {
    if (!process::which("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    int display = 0;
    std::optional<int> pid;
    // Starting at 40 to 439, depending on the process id, keeps parallel runs apart. Displays
    // whose socket exists are skipped, and the loop ends with the first server that can be
    // started.
    for (int n = 40 + ::getpid() % 400; !pid && n < 1000; n += 7) {
        if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
        pid = process::spawn({"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x720x24", "-nolisten", "tcp"});
        display = n;
    }
    ASSERT_TRUE(pid);
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(display);
    // A started process is not yet a ready server. The socket's appearance is the signal, awaited
    // for up to 200 * 20 ms = 4 seconds.
    for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    auto found = LinuxBackend().list_devices("monitor");
    // The server is stopped before the results are checked, because a failed ASSERT would return
    // early and leave it running.
    process::terminate(*pid);
    ::unsetenv("DISPLAY");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].extras["resolution"], "1280x720");
    EXPECT_EQ(found[0].connection, "direct");
    // No X server: no monitors, no failure.
    EXPECT_TRUE(LinuxBackend().list_devices("monitor").empty());
}
