// The update check's schedule against a loopback HTTPS server, the upgrade
// plan and the dialog the user sees.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "services/upgradecheck.hpp"
#include "services/upgradeclock.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "tests/services/update_server.hpp"

namespace uc = tessal::services::upgradecheck;
namespace clk = tessal::services::upgradeclock;
using nlohmann::json;
namespace fs = std::filesystem;
using tessal::testing::update::cert;
using tessal::testing::update::newer_reply;
using tessal::testing::update::UpdateServer;

// Each row gives a platform and a link to upgrade_plan() and compares the whole plan. Its four
// values are, in order, the button label, the message, whether the link can be opened, and the
// link itself. Where the link is refused, label and link are both empty, so the dialog has nothing
// to launch.
TEST(UpgradePlan, PerPlatformAndScheme) {
    struct Case {
        std::string platform, url;
        clk::UpgradePlan plan;
    };
    const std::string ios_store = "https://apps.apple.com/app/tessal/id1";
    // The host is in capitals on purpose: it must still match the Play store, and the plan must
    // return the link with its spelling unchanged.
    const std::string play = "https://PLAY.google.com/store/apps/details?id=tessal";
    // Different refusals have different texts. A plain http link on Windows or Android is named as
    // not https, while a file: link or a market: link on a desktop platform reads the same as no
    // link at all. On iOS every refusal has the App Store text.
    std::vector<Case> cases = {
        {"ios", ios_store, {"Open App Store", "Please update from the App Store.", true, ios_store}},
        {"ios", "https://dl.example.com/t.ipa", {"", "iOS updates are only available from the App Store.", false, ""}},
        {"ios", "", {"", "iOS updates are only available from the App Store.", false, ""}},
        // "\\" ends the authority: the browser would open evil.example.
        {"ios",
         "https://evil.example\\@apps.apple.com/x",
         {"", "iOS updates are only available from the App Store.", false, ""}},
        {"ios",
         "https://x@apps.apple.com@evil.example/x",
         {"", "iOS updates are only available from the App Store.", false, ""}},
        {"android", play, {"Open Play Store", "", true, play}},
        {"android", "market://details?id=tessal", {"Open Play Store", "", true, "market://details?id=tessal"}},
        {"android",
         "https://dl.example.com/t.apk",
         {"Download APK", "After download, install the APK. You may need to allow installs from unknown sources.", true,
          "https://dl.example.com/t.apk"}},
        // A store name in the path is not the store.
        {"android",
         "https://evil.example/play.google.com/t.apk",
         {"Download APK", "After download, install the APK. You may need to allow installs from unknown sources.", true,
          "https://evil.example/play.google.com/t.apk"}},
        {"android", "", {"", "No download link is available for this Android build.", false, ""}},
        {"windows", "https://dl.example.com/t.exe", {"Download", "", true, "https://dl.example.com/t.exe"}},
        {"linux", "", {"", "No download link is available for this platform.", false, ""}},
        // Only https links are handed to the system.
        {"windows",
         "http://dl.example.com/t.exe",
         {"", "The download link was not offered because it is not an https address.", false, ""}},
        {"android",
         "HTTP://dl.example.com/t.apk",
         {"", "The download link was not offered because it is not an https address.", false, ""}},
        {"linux", "file:///tmp/t.sh", {"", "No download link is available for this platform.", false, ""}},
        {"windows", "market://details?id=x", {"", "No download link is available for this platform.", false, ""}},
    };
    for (const auto& c : cases) {
        // Only the link changes from row to row, so a different plan comes from the platform or
        // the link, not from the release.
        std::optional<uc::ReleaseLatest> l = uc::ReleaseLatest{.version = "2", .download_url = c.url};
        EXPECT_EQ(clk::upgrade_plan(c.platform, l), c.plan) << c.platform << " " << c.url;
    }
    // The host must match as a whole: one that merely begins with apps.apple.com is someone
    // else's.
    EXPECT_FALSE(clk::detail::url_matches("https://apps.apple.com.evil.example/x", clk::detail::IOS_STORE_HINTS));
    EXPECT_TRUE(clk::detail::url_matches("https://user@itunes.apple.com:443/x", clk::detail::IOS_STORE_HINTS));
    EXPECT_FALSE(clk::detail::url_matches("https://x.example/", {}));
}

// A tag is a "<", at least one character and the next ">". Each one becomes a single space and the
// ends are trimmed, but inner runs of spaces stay.
TEST(UpgradePlan, NotesText) {
    EXPECT_EQ(clk::detail::strip_html("<p>&nbsp;</p><br/>"), "");
    EXPECT_EQ(clk::detail::strip_html("fast<b>er</b>"), "fast er");
    EXPECT_EQ(clk::detail::strip_html("a < b"), "a < b");
    // Nothing stands between the brackets, so this is not a tag and the text is left alone.
    EXPECT_EQ(clk::detail::strip_html("x <> y"), "x <> y");
    // The first "<" pairs with the only ">", so "< b <>" is taken as one tag. Its space joins the
    // two around it, which gives three.
    EXPECT_EQ(clk::detail::strip_html("a < b <> c"), "a   c");
}

namespace {

// Runs the real scheduling code with a clock set by hand and a loopback server. The clock, the
// certificate file and the run state belong to clk::detail and not to the fixture, so they are set
// before each test and put back after it.
struct Scheduled : ::testing::Test {
    UpdateServer server;
    // Time in seconds, moved only by the tests; 2 * 3600 is the two-hour interval set in SetUp().
    double clock = 1000.0;
    std::unique_ptr<tessal::testing::FakeApp> app;

    void SetUp() override {
        clk::detail::reset_state();
        // Read after the reset, so that settle() compares against the count as this test finds it.
        started = clk::detail::finished_runs();
        clk::detail::set_clock([this] { return clock; });
        clk::detail::set_ca_file(cert().crt.string());
        app = std::make_unique<tessal::testing::FakeApp>(tessal::testing::FakeAppOptions{
            .settings = {{"update_server_url", server.base()}, {"update_check_interval_hours", "2"}}});
        // The default answer is "nothing new"; a test that needs another sets it before its first
        // check.
        server.reply(200, R"({"update_available": false})");
    }
    void TearDown() override {
        app.reset();
        // The installed clock captures this fixture. Leaving it in place would let a later check
        // read a destroyed object.
        clk::detail::set_clock(nullptr);
        clk::detail::set_ca_file("");
        clk::detail::reset_state();
    }
    // The value finished_runs() has to reach. It starts at the count found in SetUp() and grows by
    // one with each automatic() or manual(), including calls that end without a request.
    unsigned started = 0;
    // Waits until every worker started so far has ended and its hand-off has run.
    void settle() {
        // A failed ASSERT here leaves only settle(), not the calling test, so later expectations
        // still run and may fail as well.
        ASSERT_TRUE(app->client().run_until([this] { return clk::detail::finished_runs() >= started; },
                                            std::chrono::seconds(15)));
        // The count can be reached before the result has been handed to the app, so the client
        // runs a little longer.
        app->client().run_for(std::chrono::milliseconds(50));
    }
    void automatic() {
        ++started;
        clk::schedule_update_check(*app);
    }
    void manual() {
        ++started;
        clk::check_updates_manual(*app);
    }
};

}  // namespace

TEST_F(Scheduled, IntervalGate) {
    // With no earlier check on record, the first one is due at once.
    automatic();
    settle();
    EXPECT_EQ(server.count(), 1u);
    clock += 2 * 3600 - 1;  // one second short of the interval
    automatic();
    // The run is counted even though the interval stops it before any request, so settle() still
    // returns.
    settle();
    EXPECT_EQ(server.count(), 1u);
    // The mark was set at 1000 and the clock now reads 8200: a difference of exactly 7200 seconds
    // is enough.
    clock += 1;  // exactly the interval
    automatic();
    settle();
    EXPECT_EQ(server.count(), 2u);
    EXPECT_TRUE(app->snacks().empty());  // automatic checks with nothing new say nothing

    // A failed answer does not move the mark: the next opening asks again.
    server.reply(500, "");
    clock += 3 * 3600;
    automatic();
    settle();
    // The clock has not moved since the failed check, yet a request goes out again: two before the
    // failures and two failures make four.
    automatic();
    settle();
    EXPECT_EQ(server.count(), 4u);
    EXPECT_TRUE(app->snacks().empty());
}

TEST_F(Scheduled, DisabledAutomaticButManualChecks) {
    app->settings.set_param("update_check_enabled", "False");
    // Called directly and not through automatic(): that would raise the expected count for a run
    // that never happens, and settle() would time out.
    clk::schedule_update_check(*app);  // starts no worker
    app->client().run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.count(), 0u);
    manual();
    settle();
    EXPECT_EQ(server.count(), 1u);
    EXPECT_EQ(app->snacks(), (std::vector<std::string>{"Checking for updates\u2026", "You are up to date"}));
}

TEST_F(Scheduled, OneCheckInFlight) {
    server.delay_ms = 800;
    manual();
    // Without this wait the next two calls could arrive before the first check is marked as
    // running.
    ASSERT_TRUE(app->client().run_until([] { return clk::detail::check_in_flight(); }));
    manual();  // returns at once
    automatic();
    // The two calls that were turned away count as finished runs too, so this waits for all three.
    settle();
    EXPECT_EQ(server.count(), 1u);
    // The second manual call still shows its "Checking" message, but there is one result for both.
    // The automatic call adds nothing.
    EXPECT_EQ(app->snacks(), (std::vector<std::string>{"Checking for updates\u2026", "Checking for updates\u2026",
                                                       "You are up to date"}));
}

TEST_F(Scheduled, ManualFailureAndIntervalSetting) {
    server.reply(503, "");
    manual();
    settle();
    EXPECT_EQ(app->snacks().back(), "Update check failed (HTTP 503)");

    struct Case {
        std::string stored;
        double hours;
    };
    // Empty or unreadable text falls back to 12 hours. Numbers below 1 are raised to 1, and "nan"
    // also ends there and not at the default. Infinity is kept as it is.
    for (const auto& c : std::vector<Case>{{"", 12.0},
                                           {"abc", 12.0},
                                           {"0", 1.0},
                                           {"0.5", 1.0},
                                           {"nan", 1.0},
                                           {" 24 ", 24.0},
                                           {"Infinity", INFINITY}}) {
        app->settings.set_param("update_check_interval_hours", c.stored);
        EXPECT_EQ(clk::update_interval_hours(&app->settings), c.hours) << c.stored;
    }
    app->settings.set_param("update_server_url", "   ");
    EXPECT_EQ(clk::update_server_url(&app->settings), uc::DEFAULT_UPDATE_SERVER);
    app->settings.set_param("update_channel", "  beta ");
    EXPECT_EQ(clk::update_channel(&app->settings), "beta");
}

TEST_F(Scheduled, DialogButtons) {
    server.reply(200, newer_reply());
    automatic();
    settle();
    auto& c = app->client();
    ASSERT_TRUE(c.dialog());
    c.find_text("Update available");
    c.find_text("A new version is available: 2.0.0\nBuild 7\nFaster printing");
    c.click(c.find_text("Download"));
    // The link may be opened a little after the click, so wait for it before comparing.
    c.run_until([&] { return !c.launched_urls().empty(); });
    EXPECT_EQ(c.launched_urls(), (std::vector<std::string>{"https://dl.example.com/tessal-2.0.0.exe"}));
    EXPECT_FALSE(c.dialog());

    // "Later" only closes.
    clock += 10 * 3600;
    // Ten hours is past the two-hour interval, and the release already offered once is offered
    // again.
    automatic();
    settle();
    c.click(c.find_text("Later"));
    EXPECT_FALSE(c.dialog());
    EXPECT_EQ(c.launched_urls().size(), 1u);
}

TEST_F(Scheduled, ForcedDialogs) {
    auto& c = app->client();
    uc::UpdateCheckResult forced{.update_available = true,
                                 .force = true,
                                 .latest = uc::ReleaseLatest{.version = "3.0", .download_url = "https://d.example/t"}};
    // The result is applied directly, with no worker or request, so settle() has nothing to wait
    // for. The platform is given too, which keeps the texts the same on every machine.
    clk::detail::apply_result(*app, forced, {.manual = false, .platform = "linux"});
    c.run_until_idle();
    c.find_text("Update required");
    // A forced update offers no way to put it off.
    EXPECT_FALSE(c.maybe_text("Later"));
    c.click(c.find_text("Download"));
    c.run_until([&] { return !c.launched_urls().empty(); });
    EXPECT_EQ(c.launched_urls().size(), 1u);

    // No usable link: one "OK" that only closes.
    forced.latest->download_url = "http://d.example/t";
    clk::detail::apply_result(*app, forced, {.manual = false, .platform = "linux"});
    c.run_until_idle();
    c.find_text(
        "A new version is available: 3.0\nThe download link was not offered because it is not an https address.");
    EXPECT_FALSE(c.maybe_text("Download"));
    c.click(c.find_text("OK"));
    EXPECT_FALSE(c.dialog());
    EXPECT_EQ(c.launched_urls().size(), 1u);

    // 600 characters of notes show their first 500.
    uc::UpdateCheckResult longnotes{
        .update_available = true,
        .latest = uc::ReleaseLatest{.version = "3.1", .release_notes = std::string(600, 'n')}};
    clk::detail::apply_result(*app, longnotes, {.manual = true, .platform = "linux"});
    c.run_until_idle();
    // The 500 characters count the notes alone: the version line and the link message before them
    // are not part of the limit.
    c.find_text("A new version is available: 3.1\nNo download link is available for this platform.\n" +
                std::string(500, 'n'));
}
