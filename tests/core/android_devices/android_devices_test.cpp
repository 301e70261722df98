/*
 * Checks how an Android device's product model is read, normalised and matched to a Hikvision
 * handheld, and how the matching scan service is registered in a device store. Each test gets a
 * scratch folder with a pretend system root and a shell script in place of getprop, and the fake
 * services point the code under test at both. The fake is installed through a global setter, so it
 * goes in before each test and comes out after it. Registration runs against an in-memory store
 * that keeps each request, so a test can count the calls as well as read the result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/android_devices.hpp"
#include "core/android_devices/product.hpp"
#include "core/logging.hpp"
#include "platform/android/services.hpp"

namespace product = tessal::core::android_devices::product;
namespace hik = tessal::core::android_devices::handheld_scanner::hikvision;
namespace android = tessal::platform::android;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class Scratch {
public:
    Scratch() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tessal-android-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Scratch() { fs::remove_all(path); }
    // Parent folders are made on demand. The default permissions include execute, so a script
    // written here can be run as a tool without further steps.
    void write(const fs::path& rel, const std::string& content, fs::perms perms = fs::perms::owner_all) const {
        fs::create_directories((path / rel).parent_path());
        // The temporary stream closes at the end of this statement, so the content is on file
        // before the permissions change and before anything reads or runs it.
        std::ofstream(path / rel, std::ios::binary) << content;
        fs::permissions(path / rel, perms);
    }
    fs::path path;
};

// Answers from plain vectors. upsert appends without looking for an existing entry, so a caller
// that fails to search first shows up as a second item in upserts.
struct FakeStore : hik::DeviceDirectory {
    std::vector<hik::DeviceEntry> devices;
    std::vector<hik::DeviceRegistration> upserts;
    std::vector<hik::DeviceEntry> list_devices() override { return devices; }
    hik::DeviceEntry upsert(const hik::DeviceRegistration& r) override {
        upserts.push_back(r);
        // Ids follow the list size: with two devices present the new one gets id 3.
        hik::DeviceEntry d{.id = static_cast<std::int64_t>(devices.size()) + 1,
                           .name = r.name,
                           .identifier = r.identifier,
                           .type_identifier = r.type_identifier,
                           .attributes = json(r.attributes),
                           .active = r.active};
        devices.push_back(d);
        return d;
    }
};

class AndroidDevices : public ::testing::Test {
protected:
    void SetUp() override {
        fake = std::make_shared<android::FakeAndroidServices>();
        // Neither path exists yet; a test creates just the sources it wants to be found.
        fake->root = scratch.path / "root";
        fake->getprop = (scratch.path / "getprop").string();
        android::set_services(fake);
    }
    void TearDown() override { android::set_services(nullptr); }
    // A getprop that prints `out`.
    void tool(const std::string& out) const {
        // The text sits inside single quotes in the script, so it must not contain one itself.
        // printf adds no line feed, and a request for another property prints nothing.
        scratch.write("getprop", "#!/bin/sh\n[ \"$1\" = ro.product.model ] && printf '%s' '" + out + "'\n");
    }
    Scratch scratch;
    std::shared_ptr<android::FakeAndroidServices> fake;
};

}  // namespace

TEST_F(AndroidDevices, ProductModelFromBuildPropThenTool) {
    struct Case {
        std::optional<std::string> build_prop;
        std::optional<std::string> tool_out;
        std::string model;
    };
    // A key must start its line and touch the equals sign, so " ro.product.model=B" is passed over
    // and the tool answers. An empty value still counts as found and gives "" although the tool
    // has a model. The value starts after the first equals sign ("a=b"), the first matching line
    // wins, and bytes that are not UTF-8 are dropped, which turns M\xff1 into M1.
    const Case cases[] = {
        {"ro.build.id=X\nro.product.model=MV-IDP5204\n", "TOOL", "MV-IDP5204"},
        {"ro.product.model =A\n ro.product.model=B\n", "TOOL", "TOOL"},
        {"ro.product.model=\n", "TOOL", ""},
        {"ro.product.model=a=b\nro.product.model=second\n", std::nullopt, "a=b"},
        {"x=1\r\nro.product.model=  CRLF  \r\nz=2\r\n", std::nullopt, "CRLF"},
        {"x\xff\xfe=1\nro.product.model=M\xff"
         "1\n",
         std::nullopt, "M1"},
        {std::nullopt, "  Pixel 7\n", "Pixel 7"},
        {std::nullopt, " \n \n", ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Wiping the folder takes away the getprop script of the previous case; otherwise a case
        // without a tool would still get an answer.
        fs::remove_all(scratch.path);
        fs::create_directories(scratch.path);
        if (c.build_prop) scratch.write("root/system/build.prop", *c.build_prop);
        if (c.tool_out) tool(*c.tool_out);
        EXPECT_EQ(product::read_product_model(), c.model) << c.build_prop.value_or("<no file>");
    }

    // A folder in place of the file, or a tool that hangs: the next source, then "".
    fs::create_directories(scratch.path / "root/system/build.prop");
    // The script sleeps for 10 seconds and the test allows 8, so it passes only if the reader
    // gives up on the tool by itself.
    scratch.write("getprop", "#!/bin/sh\nsleep 10\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(product::read_product_model(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
}

TEST_F(AndroidDevices, ModelsAndTheMatchedHandheld) {
    EXPECT_EQ(product::normalize_model(""), "");
    // Outer spaces go, letters become capitals and hyphens become underscores. Inner spaces stay,
    // and é is raised too, so the conversion is not limited to ASCII.
    EXPECT_EQ(product::normalize_model("  mv-idp5204 "), "MV_IDP5204");
    EXPECT_EQ(product::normalize_model("Pixel 7a"), "PIXEL 7A");
    EXPECT_EQ(product::normalize_model("café-x"), "CAFÉ_X");

    hik::HikvisionHandheldScanner scanner;
    struct Case {
        std::string model;
        bool matches;
    };
    // The model is normalised first and then compared from its start: "mv-idp9-anything" becomes
    // MV_IDP9_ANYTHING and matches, while XMV_IDP5204 has the right text in the wrong place and
    // MV-ID5204 lacks the P.
    const Case cases[] = {
        {"MV-IDP5204", true}, {"  mv-idp5204 ", true}, {"MV_IDP5204", true},   {"mv-idp9-anything", true},
        {"", false},          {"   ", false},          {"XMV_IDP5204", false}, {"MV-ID5204", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scanner.matches_model(c.model), c.matches) << c.model;
}

TEST_F(AndroidDevices, BroadcastDeviceTest) {
    struct Case {
        std::string identifier;
        json attributes;
        bool result;
    };
    // Either sign is enough: the identifier, trimmed but compared with its case, or a "kind"
    // attribute with the right text. Attributes may be null, an array, a bare string or hold a
    // number as kind; these must answer false and not throw.
    const Case cases[] = {
        {"  hikvision-pdaservice ", nullptr, true},
        {"HIKVISION-PDASERVICE", nullptr, false},
        {"HIKVISION-PDASERVICE", {{"kind", "pdaservice_broadcast"}}, true},
        {"anything", {{"kind", "pdaservice_broadcast"}}, true},
        {"anything", {{"kind", 1}}, false},
        {"anything", json::array({"kind"}), false},
        {"anything", "pdaservice_broadcast", false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        hik::DeviceEntry d{.identifier = c.identifier, .attributes = c.attributes};
        EXPECT_EQ(hik::is_pdaservice_broadcast_device(&d), c.result) << c.identifier << c.attributes.dump();
    }
    EXPECT_FALSE(hik::is_pdaservice_broadcast_device(static_cast<const hik::DeviceEntry*>(nullptr)));

    // Each call hands out its own value, so changing one must not show in another or in later
    // calls.
    auto a = hik::default_broadcast_parameter();
    auto b = hik::default_broadcast_parameter();
    a.barcode_extra = "changed";
    EXPECT_EQ(b.barcode_extra, "ScanCode");
    EXPECT_EQ(
        hik::default_broadcast_parameter().to_json().dump(),
        R"({"broadcast_action":"com.service.scanner.data","barcode_extra":"ScanCode","ocr_extra":"ScanOcrPhone"})");
}

TEST_F(AndroidDevices, EnsureDeviceRegistersOnce) {
    hik::HikvisionHandheldScanner scanner;
    FakeStore store;
    // Each entry misses by one detail: the first has the wrong type, the second a leading space in
    // its identifier. Neither may be taken for the scan service, so a third entry has to be added.
    store.devices = {{.id = 1, .identifier = "hikvision-pdaservice", .type_identifier = "printer"},
                     {.id = 2, .identifier = " hikvision-pdaservice", .type_identifier = "scanner"}};
    auto d = scanner.ensure_device(store);
    ASSERT_EQ(store.upserts.size(), 1u);
    const auto& r = store.upserts[0];
    EXPECT_EQ(r.name, "Hikvision Scan Service");
    EXPECT_EQ(r.type_identifier, "scanner");
    EXPECT_EQ(r.connection_identifier, "software");
    EXPECT_EQ(r.manufacturer, "Hikvision");
    EXPECT_EQ(r.parameter, json::object());
    // Comparing the dumped text also fixes the key order, which is not alphabetical here.
    EXPECT_EQ(r.attributes.dump(),
              R"({"android_package":"com.hikrobotics.pdaservice","kind":"pdaservice_broadcast","brand":"hikvision"})");
    EXPECT_TRUE(r.active);
    EXPECT_EQ(d.id, 3);

    // Found again (also when inactive): nothing added.
    store.devices[2].active = false;
    auto again = scanner.ensure_device(store);
    EXPECT_EQ(store.upserts.size(), 1u);
    EXPECT_EQ(again.id, 3);
    EXPECT_FALSE(again.active);

    // The package operation registers only on a recognised handheld.
    FakeStore fresh;
    scratch.write("root/system/build.prop", "ro.product.model=Pixel\n");
    EXPECT_TRUE(tessal::core::android_devices::register_matched_android_devices(fresh).empty());
    EXPECT_TRUE(fresh.upserts.empty());
    scratch.write("root/system/build.prop", "ro.product.model=MV-IDP5204\n");
    // Both calls return the one device, but the second finds the entry made by the first, so the
    // upsert count stays at 1.
    EXPECT_EQ(tessal::core::android_devices::register_matched_android_devices(fresh).size(), 1u);
    EXPECT_EQ(tessal::core::android_devices::register_matched_android_devices(fresh).size(), 1u);
    EXPECT_EQ(fresh.upserts.size(), 1u);
}
