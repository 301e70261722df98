/*
 * Checks how USB vendor and product ids are extracted from hardware id texts, how a platform key
 * is chosen, and which backend the factory builds for it. The key comes from a given value if that
 * is recognised, and otherwise from a marker file and the host name. The factory turns the key
 * into a new backend on every call or throws not_found when that backend is not built in. These
 * expectations hold for a Linux build.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/device_discovery/factory.hpp"
#include "core/device_discovery/hwtags.hpp"
#include "core/device_discovery/platform/linux.hpp"
#include "core/device_discovery/stub.hpp"
#include "core/error.hpp"
#include "core/tempfile.hpp"

namespace dd = tessal::core::device_discovery;
using dd::factory::PlatformValue;

TEST(UsbIds, VendorAndProductPairs) {
    // Ids come out as four upper-case hex digits: "abc" is padded to 0ABC, and 000204b8 keeps its
    // last four, 04B8. VID and PID must share a line. The usb: form takes its last two parts and
    // needs further parts before them, so usb:1a86:7523 is refused. When both forms occur, the VID
    // and PID pair wins.
    struct Case {
        const char* text;
        const char* expect;
    } cases[] = {
        {"USB\\VID_0483&PID_5740\\6&2D", "0483:5740"},
        {"prefix vid_04b8_pid_0e15 suffix", "04B8:0E15"},
        {"VID_abc&PID_1", "0ABC:0001"},
        {"HID\\VID&000204b8_PID&0202", "04B8:0202"},
        {"VID&0483 PID&5740", "0483:5740"},
        {"VID_0483\nPID_5740", ""},
        {"VID_0483\nusb:1:2:1a86:7523", ""},  // the first part is not "usb"
        {"VIDx0483 PID_5740", ""},
        {"VID_ PID_5740", ""},
        {"usb:1a86:7523", ""},
        {"usb:1:2:1a86:7523", "1A86:7523"},
        {"USB:a::b:c:1A86:7523", "1A86:7523"},
        {"usb:1:2:1a86:752", ""},
        {"usb:1:2:1a86:75g3", ""},
        {"usb:1:2:1a86:7523:", ""},
        {"serial:1:2:1a86:7523", ""},
        {"VID_1111&PID_2222 usb:1:2:3333:4444", "1111:2222"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dd::hwtags::parse_vid_pid(c.text), c.expect) << c.text;

    // Long hardware ids are read in one pass.
    std::string many_vids;
    // None of the 10,000 VID entries has a PID. Searching the rest of the 60,000 characters again
    // for each would take about 300 million steps.
    for (int i = 0; i < 10'000; ++i) many_vids += "VID_1 ";
    EXPECT_EQ(dd::hwtags::parse_vid_pid(many_vids), "");
    // A line without a pair does not end the search; the pair on the next line is still found.
    EXPECT_EQ(dd::hwtags::parse_vid_pid(many_vids + "\nVID_2&PID_3"), "0002:0003");
    EXPECT_EQ(
        dd::hwtags::parse_vid_pid("VID_" + std::string(30'000, 'a') + "&" + std::string(30'000, 'x') + "PID_1234"),
        "AAAA:1234");
}

TEST(PlatformKey, ValuesAndHostDetection) {
    tessal::core::TempFile build_prop;
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the marker is looked up.
    std::ofstream(build_prop.path()) << "ro.product=x\n";
    const std::string none = "/nonexistent/build.prop";
    // A recognised value beats everything, even an existing marker file. An empty or unknown value
    // such as fuchsia falls through to detection, where the marker file means android and
    // otherwise the host name decides. win32 becomes windows and linux2 becomes linux, while a
    // name like freebsd14 is passed on unchanged. A value may carry two texts, and one recognised
    // text is enough.
    struct Case {
        std::optional<PlatformValue> value;
        std::string build_prop;
        std::string host;
        std::string expect;
    } cases[] = {
        {std::nullopt, build_prop.path().string(), "linux", "android"},
        {std::nullopt, "/tmp", "linux", "linux"},  // a folder is not the marker
        {std::nullopt, none, "win32", "windows"},
        {std::nullopt, none, "darwin", "darwin"},
        {std::nullopt, none, "linux2", "linux"},
        {std::nullopt, none, "freebsd14", "freebsd14"},
        {PlatformValue("PagePlatform.MACOS"), none, "linux", "darwin"},
        {PlatformValue("PagePlatform.ANDROID_TV"), none, "linux", "android"},
        {PlatformValue("android-tv"), none, "linux", "android"},
        {PlatformValue("Windows"), build_prop.path().string(), "linux", "windows"},
        {PlatformValue("ios"), none, "linux", "ios"},
        {PlatformValue("fuchsia"), none, "darwin", "darwin"},
        {PlatformValue(""), none, "win32", "windows"},
        {PlatformValue("", "PagePlatform.LINUX"), none, "darwin", "linux"},
        {PlatformValue("macos", "PagePlatform.WEIRD"), none, "linux", "darwin"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dd::factory::detail::resolve_platform_key_on(c.value, c.build_prop, c.host), c.expect)
            << (c.value ? c.value->text_form : "<none>") << " on " << c.host;
}

TEST(DiscoveryBackends, FactoryGivesFreshBackends) {
    auto ios = dd::factory::get_backend({.vexl_platform = PlatformValue("ios")});
    auto* stub = dynamic_cast<dd::stub::StubBackend*>(ios.get());
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->platform, "ios");
    auto cats = ios->list_categories();
    ASSERT_EQ(cats.size(), 2u);
    EXPECT_EQ(cats[0],
              (dd::types::DeviceCategory{"bluetooth", "Bluetooth", {"scanner", "scale", "printer"}, {"bluetooth"}}));
    EXPECT_EQ(cats[1], (dd::types::DeviceCategory{"camera", "Cameras", {"camera"}, {"direct"}}));
    // Clearing the returned list must not empty the backend's own, so the second call has to
    // report both categories again.
    cats.clear();
    EXPECT_EQ(ios->list_categories().size(), 2u);
    // The stub describes what the platform could offer but finds no devices, whether asked for
    // everything, one category or an app type.
    EXPECT_TRUE(ios->list_devices().empty());
    EXPECT_TRUE(ios->list_devices("camera").empty());
    EXPECT_TRUE(ios->devices_for_app_type("scanner").empty());
    auto other = dd::factory::get_backend({.vexl_platform = PlatformValue("ios")});
    EXPECT_NE(other.get(), ios.get());

    // A stub for an unlisted platform is valid and simply has no categories; it does not throw.
    dd::stub::StubBackend unknown("plan9");
    EXPECT_TRUE(unknown.list_categories().empty());

    auto here = dd::factory::get_backend({.vexl_platform = PlatformValue("linux")});
    EXPECT_NE(dynamic_cast<dd::platform::linux_::LinuxBackend*>(here.get()), nullptr);
    try {
        dd::factory::get_backend({.vexl_platform = PlatformValue("windows")});
        FAIL() << "a backend that is not built in";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::not_found);
    }
}
