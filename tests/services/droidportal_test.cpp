/*
 * Tests the choice between the system WebView and Gecko, which rests on the major version the
 * device reports. The gate coroutine obtains that version and stores it in the caller's optional;
 * use_gecko_webview then decides from the page's platform and the stored value. A stored value
 * ends the gate early, so a test that wants the service asked passes an empty optional. Failed
 * calls are logged and stored as 0, which selects Gecko.
 */
#include "services/droidportal.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/logging.hpp"

namespace dp = tessal::services::droidportal;
namespace android = tessal::platform::android;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct PortalCapture : tessal::core::logging::Handler {
    std::vector<std::string> lines;
    void emit(const tessal::core::logging::Record& r) override { lines.push_back(r.message); }
};

class Droidportal : public ::testing::Test {
protected:
    void SetUp() override {
        dp::detail::reset();
        fake = std::make_shared<android::FakeAndroidServices>();
        android::set_services(fake);
        logger.set_level(tessal::core::logging::INFO);
        logger.add_handler(cap);
    }
    void TearDown() override {
        logger.remove_handler(cap);
        android::set_services(nullptr);
        dp::detail::reset();
    }
    // Runs the coroutine to its end on a private io_context. The run call returns once no work is
    // left, so the future is ready at get, which also rethrows an exception. The references to
    // page and major stay valid because the coroutine finishes within this call.
    int gate(android::PageHost& page, std::optional<int>& major, dp::EnsureDroidportalOptions opts = {}) {
        asio::io_context io;
        auto f = asio::co_spawn(io, dp::ensure_droidportal(page, major, opts), asio::use_future);
        io.run();
        return f.get();
    }
    std::shared_ptr<android::FakeAndroidServices> fake;
    std::shared_ptr<PortalCapture> cap = std::make_shared<PortalCapture>();
    tessal::core::logging::Logger& logger = tessal::core::logging::get_logger("services.droidportal");
};

}  // namespace

TEST_F(Droidportal, AnswersByReportedMajor) {
    struct Case {
        json info;
        int stored;
        bool gecko;
        std::string gate_text;
    };
    // 110 is the first major that keeps the system WebView, while 109 goes to Gecko. The text 121
    // is read as a number; zero, null and a missing key all become 0.
    const Case cases[] = {
        {{{"package", "com.google.android.webview"}, {"versionName", "109.0.1"}, {"major", 109}}, 109, true, "gecko"},
        {{{"package", "p"}, {"versionName", "110.0"}, {"major", 110}}, 110, false, "system"},
        {{{"major", "121"}}, 121, false, "system"},
        {{{"major", 0}}, 0, true, "gecko"},
        {{{"major", nullptr}}, 0, true, "gecko"},
        {json::object(), 0, true, "gecko"},
    };
    for (const auto& c : cases) {
        dp::detail::reset();
        cap->lines.clear();
        android::FakePage page;
        std::optional<int> major;
        EXPECT_TRUE(dp::use_gecko_webview(page, major));  // before the gate has run
        fake->webview->info = c.info;
        EXPECT_EQ(gate(page, major), c.stored) << c.info.dump();
        EXPECT_EQ(major, c.stored);
        EXPECT_EQ(dp::use_gecko_webview(page, major), c.gecko);
        ASSERT_FALSE(cap->lines.empty());
        auto& line = cap->lines.back();
        // Six is the length of the marker with its leading space, so a line ending in "major=0
        // gate=gecko" yields "gecko".
        EXPECT_EQ(line.substr(line.rfind(" gate=") + 6), c.gate_text) << line;
    }
    EXPECT_EQ(cap->lines.back(), "System WebView package=None version=None major=0 gate=gecko");
}

TEST_F(Droidportal, PlatformStoredValueAndMissingExtension) {
    android::FakePage desktop(android::PagePlatform::other);
    std::optional<int> major;
    // A major of 5 would mean Gecko on Android, but here the platform decides alone.
    EXPECT_FALSE(dp::use_gecko_webview(desktop, std::optional<int>(5)));
    EXPECT_EQ(gate(desktop, major), 999);
    EXPECT_EQ(major, 999);
    EXPECT_EQ(fake->webview->calls, 0);

    android::FakePage tv(android::PagePlatform::android_tv);
    std::optional<int> stored = 120;
    // A stored value is returned as it is, before a WebView service is even made.
    EXPECT_EQ(gate(tv, stored), 120);
    EXPECT_EQ(fake->webviews_made, 0);

    fake->webview_extension = false;
    std::optional<int> none;
    // A missing extension yields 110, the lowest major that passes, so the system WebView is used.
    EXPECT_EQ(gate(tv, none), 110);
    EXPECT_FALSE(dp::use_gecko_webview(tv, none));
    EXPECT_EQ(fake->webviews_made, 0);
    EXPECT_EQ(cap->lines.back(), "无 vexl-webview-android-gecko，假定系统 WebView 可用");
}

TEST_F(Droidportal, FailuresGoToGecko) {
    android::FakePage page;
    fake->webview->behaviour = [](auto done) { done(nullptr, std::make_exception_ptr(std::runtime_error("boom"))); };
    std::optional<int> major;
    EXPECT_EQ(gate(page, major), 0);
    EXPECT_EQ(cap->lines.back(), "WebView get_info 失败: boom → 走 Gecko");
    // The service is mounted before the call fails, at the cost of one page update.
    EXPECT_EQ(page.service_count(), 1u);
    EXPECT_EQ(page.updates(), 1);
    EXPECT_EQ(gate(page, major), 0);  // stored: not asked again
    EXPECT_EQ(fake->webview->calls, 1);

    // A service that never answers is given up after the time-out.
    dp::detail::reset();
    // Dropping the callback leaves the call pending, so the time-out has to end it.
    fake->webview->behaviour = [](auto) {};
    std::optional<int> hung;
    EXPECT_EQ(gate(page, hung, {.info_timeout = 200ms}), 0);
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(cap->lines.back(), "WebView get_info 失败: no answer within 0.2s → 走 Gecko");

    // No list of services: no mounting, the call is still made; a failed mount goes on.
    for (bool with_services : {false, true}) {
        dp::detail::reset();
        fake->webview->behaviour = nullptr;
        fake->webview->info = {{"major", 130}};
        android::FakePage p(android::PagePlatform::android, with_services);
        p.fail_update = with_services;
        std::optional<int> m;
        EXPECT_EQ(gate(p, m), 130);
        EXPECT_EQ(p.updates(), 0);
    }
    // Looked for among all lines, since it need not be the last one logged in its round.
    EXPECT_NE(std::find(cap->lines.begin(), cap->lines.end(), "挂载 AndroidWebViewInfo 失败"), cap->lines.end());

    // A result that is no map counts as a failed call.
    dp::detail::reset();
    fake->webview->info = json::array({1});
    std::optional<int> odd;
    EXPECT_EQ(gate(page, odd), 0);
}
