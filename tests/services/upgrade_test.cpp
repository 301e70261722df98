// The update check against a loopback HTTPS server, its schedule, and the
// dialog the user sees.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "services/upgradecheck.hpp"
#include "services/upgradeclock.hpp"
#include "tests/fixtures/fake_app.hpp"

namespace uc = tessal::services::upgradecheck;
namespace clk = tessal::services::upgradeclock;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A self-signed certificate for 127.0.0.1, made once per test program.
struct Cert {
    fs::path dir, crt, key;
    Cert() {
        dir = fs::temp_directory_path() / ("tessal-upgrade-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        crt = dir / "cert.pem";
        key = dir / "key.pem";
        auto r = tessal::core::process::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                             "-keyout", key.string(), "-out", crt.string()},
                                            {.timeout = std::chrono::seconds(60)});
        if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
    }
    ~Cert() { fs::remove_all(dir); }
};

const Cert& cert() {
    static Cert c;
    return c;
}

// The update server: answers every check with `reply` (status, body) and
// records the query strings it was asked.
class UpdateServer {
public:
    UpdateServer() : srv_(cert().crt.c_str(), cert().key.c_str()) {
        srv_.Get("/zorv/app/release/check", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mu_);
                queries_.push_back(req);
            }
            if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
            std::lock_guard lock(mu_);
            if (!location_.empty()) {
                res.status = 302;
                res.set_header("Location", location_);
                return;
            }
            res.status = status_;
            res.set_content(body_, "application/json");
        });
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
    }
    ~UpdateServer() {
        srv_.stop();
        thread_.join();
    }
    void reply(int status, std::string body) {
        std::lock_guard lock(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    // Every check is answered 302 to location ("" answers again).
    void redirect(std::string location) {
        std::lock_guard lock(mu_);
        location_ = std::move(location);
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::size_t count() const {
        std::lock_guard lock(mu_);
        return queries_.size();
    }
    httplib::Request last() const {
        std::lock_guard lock(mu_);
        return queries_.back();
    }
    std::atomic<int> delay_ms{0};

private:
    httplib::SSLServer srv_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<httplib::Request> queries_;
    int status_ = 200;
    std::string body_ = "{}";
    std::string location_{};
};

std::string newer_reply(std::string url = "https://dl.example.com/tessal-2.0.0.exe") {
    return json{{"update_available", true},
                {"latest",
                 {{"version", "2.0.0"}, {"build_number", 7}, {"download_url", url}, {"release_notes", "<p>Faster&nbsp;printing</p>"}}}}
        .dump();
}

uc::UpdateCheckResult check(const UpdateServer& s, double timeout = 8.0) {
    return uc::check_for_update({.base_url = s.base(), .platform = "linux", .current_version = "1.0.0",
                                 .timeout = timeout, .ca_file = cert().crt.string()});
}

}  // namespace

TEST(UpdateRequest, AddressAndQuery) {
    struct Case {
        uc::CheckForUpdateOptions opt;
        std::string url;
    };
    const std::string q = "/zorv/app/release/check?app=tessal&platform=linux&channel=stable&current_version=1.2&current_build=0";
    std::vector<Case> cases = {
        {{.base_url = "", .platform = "linux", .current_version = "1.2"}, std::string(uc::DEFAULT_UPDATE_SERVER) + q},
        {{.base_url = "upd.example.com//", .platform = "linux", .current_version = "1.2"}, "https://upd.example.com" + q},
        // Plain http is moved to https: the reply decides what the user downloads.
        {{.base_url = "http://upd.example.com/", .platform = "linux", .current_version = "1.2"}, "https://upd.example.com" + q},
        {{.base_url = "HTTPS://upd.example.com", .platform = "linux", .current_version = "1.2"}, "HTTPS://upd.example.com" + q},
        {{.base_url = "https://u.example", .platform = "linux", .current_version = "1.2", .current_build = "17",
          .app = "  ", .cpu_arch = "  X64 "},
         "https://u.example/zorv/app/release/check?app=tessal&platform=linux&channel=stable&current_version=1.2&current_build=17&cpu_arch=x64"},
        {{.base_url = "https://u.example", .platform = "", .channel = "", .current_version = "1 beta&x",
          .current_build = nullptr, .region = "cn", .cpu_arch = "   "},
         "https://u.example/zorv/app/release/check?app=tessal&platform=&channel=stable&current_version=1+beta%26x&current_build=0&region=cn"},
        {{.base_url = "https://u.example", .platform = "linux", .current_version = "1.2", .region = "CN"}, "https://u.example" + q},
        {{.base_url = "https://u.example", .platform = "linux", .current_version = "1.2", .region = " cn"}, "https://u.example" + q},
        {{.base_url = "https://u.example", .platform = "linux", .current_version = "1.2", .region = "global"},
         "https://u.example" + q + "&region=global"},
    };
    for (const auto& c : cases) EXPECT_EQ(uc::detail::request_url(c.opt), c.url);
}

TEST(UpdateReply, Judging) {
    struct Case {
        std::string body;
        bool ok;
        bool available;
        bool force;
        std::string error;
    };
    const std::string invalid = "Update check failed (invalid response)";
    std::vector<Case> cases = {
        {newer_reply(), true, true, false, ""},
        {R"({"update_available": false, "force": true})", true, false, true, ""},
        {R"({"update_available": true})", true, false, false, ""},
        {R"({"update_available": true, "latest": {"version": "   "}})", true, false, false, ""},
        {R"({"update_available": true, "latest": "2.0"})", true, false, false, ""},
        {R"({"error": "", "message": "fine"})", true, false, false, ""},
        {R"({"error": "E42", "message": ""})", false, false, false, "E42"},
        {R"({"error": true, "message": "Unknown app"})", false, false, false, "Unknown app"},
        {"[1, 2]", false, false, false, invalid},
        {"", false, false, false, invalid},
        {"<html>busy</html>", false, false, false, invalid},
        {std::string(100000, '[') + std::string(100000, ']'), false, false, false, invalid},
    };
    for (const auto& c : cases) {
        auto r = uc::detail::judge_body(c.body);
        EXPECT_EQ(r.ok(), c.ok) << c.body.substr(0, 60);
        EXPECT_EQ(r.update_available, c.available) << c.body.substr(0, 60);
        EXPECT_EQ(r.force, c.force) << c.body.substr(0, 60);
        EXPECT_EQ(r.error.value_or(""), c.error) << c.body.substr(0, 60);
        if (!c.ok) {
            EXPECT_FALSE(r.latest);
        }
    }
    // A byte that is no UTF-8 inside a text still parses, replaced.
    auto r = uc::detail::judge_body("{\"update_available\": 1, \"region\": \"c\xffn\", \"latest\": {\"version\": \"3\"}}");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.update_available);
    EXPECT_EQ(r.region, "c\xEF\xBF\xBDn");
}

TEST(UpdateReply, ReleaseFields) {
    auto l = uc::detail::parse_latest(json::parse(R"({
        "version": " 2.1.0 ", "build_number": "42", "platform": "linux", "channel": "beta",
        "file_name": "t.deb", "file_size": 12.9, "sha256": "ABCDEF", "download_url": "  https://x/t.deb ",
        "release_notes": " notes ", "min_supported_version": 1, "app": "tessal", "cpu_arch": "x64"})"));
    ASSERT_TRUE(l);
    EXPECT_EQ(*l, (uc::ReleaseLatest{.version = "2.1.0", .build_number = 42, .platform = "linux", .channel = "beta",
                                     .file_name = "t.deb", .file_size = 12, .sha256 = "abcdef",
                                     .download_url = "https://x/t.deb", .release_notes = " notes ",
                                     .min_supported_version = "1", .app = "tessal", .cpu_arch = "x64"}));
    for (auto [v, n] : std::vector<std::pair<json, std::int64_t>>{
             {"4.2", 0}, {"abc", 0}, {4.9, 4}, {true, 1}, {" -3 ", -3}, {nullptr, 0}, {json::array({1}), 0}}) {
        EXPECT_EQ(uc::whole_number(v), n) << v.dump();
    }
}

TEST(UpdateHelpers, PlatformArchAndVersions) {
    for (auto [in, out] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {"windows", "windows"}, {" Win32 ", "windows"}, {"Darwin", "macos"}, {"MAC", "macos"}, {"osx", "macos"},
             {"android_tv", "android"}, {"macosx", "macosx"}, {" FreeBSD ", "freebsd"}, {std::nullopt, "windows"},
             {"", "windows"}, {"   ", "windows"}, {"linux", "linux"}, {"ios", "ios"}}) {
        EXPECT_EQ(uc::platform_for_page(in), out) << in.value_or("<none>");
    }
    EXPECT_EQ(uc::host_cpu_arch("android"), "arm64");
    EXPECT_EQ(uc::host_cpu_arch("ios"), "arm64");
    for (auto [m, a] : std::vector<std::pair<std::string, std::string>>{
             {"AMD64", "x64"}, {"x86_64", "x64"}, {"ARM64", "arm64"}, {"aarch64", "arm64"}, {"armv7l", "arm32"},
             {"riscv", "riscv64"}, {"loong64", "loongarch64"}, {"i686", "i686"}, {"", "x64"}}) {
        EXPECT_EQ(uc::detail::arch_for_machine(m), a) << m;
    }
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(uc::parse_version_tuple("1.4.2"), (V{1, 4, 2}));
    EXPECT_EQ(uc::parse_version_tuple("  2.0.10-beta "), (V{2, 0, 10}));
    EXPECT_EQ(uc::parse_version_tuple("ver3.1"), (V{0, 1}));
    EXPECT_EQ(uc::parse_version_tuple("1..5"), (V{1, 5}));
    EXPECT_EQ(uc::parse_version_tuple(""), (V{0}));
    EXPECT_EQ(uc::parse_version_tuple("."), (V{0}));
    EXPECT_EQ(uc::parse_version_tuple("abc"), (V{0}));
    // A long digit run is clamped, not overflowed.
    EXPECT_EQ(uc::parse_version_tuple("99999999999999999999999.1"), (V{INT64_MAX, 1}));
    EXPECT_TRUE(uc::version_is_newer("1.4.10", 0, "1.4.9", 99));
    EXPECT_TRUE(uc::version_is_newer("1.4.0", 0, "1.4", 5));
    EXPECT_FALSE(uc::version_is_newer("1.4", 9, "1.4.0", 0));
    EXPECT_TRUE(uc::version_is_newer("2.0", "12", "2.0", 11));
    EXPECT_FALSE(uc::version_is_newer("2.0", "abc", "2.0", nullptr));
}

TEST(UpdateCheck, AgainstAnHttpsServer) {
    UpdateServer s;
    s.reply(200, newer_reply());
    auto r = check(s);
    ASSERT_TRUE(r.ok()) << r.error.value_or("");
    EXPECT_TRUE(r.update_available);
    EXPECT_EQ(r.latest->version, "2.0.0");
    EXPECT_EQ(s.last().get_header_value("User-Agent"), "ZORV-Pelmar/update-check");
    EXPECT_EQ(s.last().get_param_value("current_version"), "1.0.0");

    // Equal or older: the server says so; the client does not judge.
    s.reply(200, R"({"update_available": false})");
    r = check(s);
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.update_available);

    s.reply(404, "nope");
    r = check(s);
    EXPECT_EQ(r.error.value_or(""), "Update check failed (HTTP 404)");

    s.reply(200, R"({"update_available": true, "latest": {"version": 5, "build_number": {"x": 1}, "download_url": [1]}})");
    r = check(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.latest->version, "5");
    EXPECT_EQ(r.latest->build_number, 0);

    // A reply beyond any release description is refused unread.
    s.reply(200, "{\"pad\": \"" + std::string(uc::MAX_REPLY_BYTES + 10, 'x') + "\"}");
    EXPECT_EQ(check(s).error.value_or(""), "Update check failed (invalid response)");

    // The base given as plain http reaches the server over https.
    s.reply(200, R"({"update_available": false})");
    r = uc::check_for_update({.base_url = "http://127.0.0.1:" + std::to_string(s.port()), .platform = "linux",
                              .current_version = "1", .ca_file = cert().crt.string()});
    EXPECT_TRUE(r.ok()) << r.error.value_or("");

    // An unknown certificate is a network failure, never a silent success.
    r = uc::check_for_update({.base_url = s.base(), .platform = "linux", .current_version = "1"});
    EXPECT_EQ(r.error.value_or(""), "Update check failed (network)");

    s.delay_ms = 1500;
    auto t0 = std::chrono::steady_clock::now();
    r = check(s, 0.5);
    EXPECT_EQ(r.error.value_or(""), "Update check failed (network)");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(UpdateCheck, NoRedirectLeavesHttps) {
    UpdateServer s;
    // Whoever sits on a plain http hop would decide what is installed.
    httplib::Server plain;
    std::atomic<int> plain_hits{0};
    plain.Get("/zorv/app/release/check", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_hits;
        res.set_content(json{{"update_available", true}, {"force", true},
                             {"latest", {{"version", "9.9.9"}, {"download_url", "https://evil.example/t.exe"}}}}
                            .dump(),
                        "application/json");
    });
    const int plain_port = plain.bind_to_any_port("127.0.0.1");
    std::thread plain_thread([&] { plain.listen_after_bind(); });
    while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    s.redirect("http://127.0.0.1:" + std::to_string(plain_port) + "/zorv/app/release/check");
    auto r = check(s);
    EXPECT_EQ(r.error.value_or(""), "Update check failed (network)");
    EXPECT_FALSE(r.update_available);
    EXPECT_FALSE(r.force);
    EXPECT_EQ(plain_hits.load(), 0);

    // Another https server may answer for it.
    UpdateServer mirror;
    mirror.reply(200, newer_reply());
    s.redirect(mirror.base() + "/zorv/app/release/check");
    r = check(s);
    ASSERT_TRUE(r.ok()) << r.error.value_or("");
    EXPECT_TRUE(r.update_available);
    EXPECT_EQ(mirror.count(), 1u);
    plain.stop();
    plain_thread.join();
}

TEST(UpgradePlan, PerPlatformAndScheme) {
    struct Case {
        std::string platform, url;
        clk::UpgradePlan plan;
    };
    const std::string ios_store = "https://apps.apple.com/app/tessal/id1";
    const std::string play = "https://PLAY.google.com/store/apps/details?id=tessal";
    std::vector<Case> cases = {
        {"ios", ios_store, {"Open App Store", "Please update from the App Store.", true, ios_store}},
        {"ios", "https://dl.example.com/t.ipa", {"", "iOS updates are only available from the App Store.", false, ""}},
        {"ios", "", {"", "iOS updates are only available from the App Store.", false, ""}},
        // "\\" ends the authority: the browser would open evil.example.
        {"ios", "https://evil.example\\@apps.apple.com/x", {"", "iOS updates are only available from the App Store.", false, ""}},
        {"ios", "https://x@apps.apple.com@evil.example/x", {"", "iOS updates are only available from the App Store.", false, ""}},
        {"android", play, {"Open Play Store", "", true, play}},
        {"android", "market://details?id=tessal", {"Open Play Store", "", true, "market://details?id=tessal"}},
        {"android", "https://dl.example.com/t.apk",
         {"Download APK", "After download, install the APK. You may need to allow installs from unknown sources.", true,
          "https://dl.example.com/t.apk"}},
        // A store name in the path is not the store.
        {"android", "https://evil.example/play.google.com/t.apk",
         {"Download APK", "After download, install the APK. You may need to allow installs from unknown sources.", true,
          "https://evil.example/play.google.com/t.apk"}},
        {"android", "", {"", "No download link is available for this Android build.", false, ""}},
        {"windows", "https://dl.example.com/t.exe", {"Download", "", true, "https://dl.example.com/t.exe"}},
        {"linux", "", {"", "No download link is available for this platform.", false, ""}},
        // Only https links are handed to the system.
        {"windows", "http://dl.example.com/t.exe",
         {"", "The download link was not offered because it is not an https address.", false, ""}},
        {"android", "HTTP://dl.example.com/t.apk",
         {"", "The download link was not offered because it is not an https address.", false, ""}},
        {"linux", "file:///tmp/t.sh", {"", "No download link is available for this platform.", false, ""}},
        {"windows", "market://details?id=x", {"", "No download link is available for this platform.", false, ""}},
    };
    for (const auto& c : cases) {
        std::optional<uc::ReleaseLatest> l = uc::ReleaseLatest{.version = "2", .download_url = c.url};
        EXPECT_EQ(clk::upgrade_plan(c.platform, l), c.plan) << c.platform << " " << c.url;
    }
    EXPECT_FALSE(clk::detail::url_matches("https://apps.apple.com.evil.example/x", clk::detail::IOS_STORE_HINTS));
    EXPECT_TRUE(clk::detail::url_matches("https://user@itunes.apple.com:443/x", clk::detail::IOS_STORE_HINTS));
    EXPECT_FALSE(clk::detail::url_matches("https://x.example/", {}));
}

TEST(UpgradePlan, NotesText) {
    EXPECT_EQ(clk::detail::strip_html("<p>&nbsp;</p><br/>"), "");
    EXPECT_EQ(clk::detail::strip_html("fast<b>er</b>"), "fast er");
    EXPECT_EQ(clk::detail::strip_html("a < b"), "a < b");
    EXPECT_EQ(clk::detail::strip_html("x <> y"), "x <> y");
    EXPECT_EQ(clk::detail::strip_html("a < b <> c"), "a   c");
}

namespace {

struct Scheduled : ::testing::Test {
    UpdateServer server;
    double clock = 1000.0;
    std::unique_ptr<tessal::testing::FakeApp> app;

    void SetUp() override {
        clk::detail::reset_state();
        started = clk::detail::finished_runs();
        clk::detail::set_clock([this] { return clock; });
        clk::detail::set_ca_file(cert().crt.string());
        app = std::make_unique<tessal::testing::FakeApp>(tessal::testing::FakeAppOptions{
            .settings = {{"update_server_url", server.base()}, {"update_check_interval_hours", "2"}}});
        server.reply(200, R"({"update_available": false})");
    }
    void TearDown() override {
        app.reset();
        clk::detail::set_clock(nullptr);
        clk::detail::set_ca_file("");
        clk::detail::reset_state();
    }
    unsigned started = 0;
    // Waits until every worker started so far has ended and its hand-off has run.
    void settle() {
        ASSERT_TRUE(app->client().run_until([this] { return clk::detail::finished_runs() >= started; },
                                            std::chrono::seconds(15)));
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
    automatic();
    settle();
    EXPECT_EQ(server.count(), 1u);
    clock += 2 * 3600 - 1;  // one second short of the interval
    automatic();
    settle();
    EXPECT_EQ(server.count(), 1u);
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
    automatic();
    settle();
    EXPECT_EQ(server.count(), 4u);
    EXPECT_TRUE(app->snacks().empty());
}

TEST_F(Scheduled, DisabledAutomaticButManualChecks) {
    app->settings.set_param("update_check_enabled", "False");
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
    ASSERT_TRUE(app->client().run_until([] { return clk::detail::check_in_flight(); }));
    manual();  // returns at once
    automatic();
    settle();
    EXPECT_EQ(server.count(), 1u);
    EXPECT_EQ(app->snacks(),
              (std::vector<std::string>{"Checking for updates\u2026", "Checking for updates\u2026", "You are up to date"}));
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
    for (const auto& c : std::vector<Case>{{"", 12.0}, {"abc", 12.0}, {"0", 1.0}, {"0.5", 1.0}, {"nan", 1.0},
                                           {" 24 ", 24.0}, {"Infinity", INFINITY}}) {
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
    c.run_until([&] { return !c.launched_urls().empty(); });
    EXPECT_EQ(c.launched_urls(), (std::vector<std::string>{"https://dl.example.com/tessal-2.0.0.exe"}));
    EXPECT_FALSE(c.dialog());

    // "Later" only closes.
    clock += 10 * 3600;
    automatic();
    settle();
    c.click(c.find_text("Later"));
    EXPECT_FALSE(c.dialog());
    EXPECT_EQ(c.launched_urls().size(), 1u);
}

TEST_F(Scheduled, ForcedDialogs) {
    auto& c = app->client();
    uc::UpdateCheckResult forced{.update_available = true, .force = true,
                                 .latest = uc::ReleaseLatest{.version = "3.0", .download_url = "https://d.example/t"}};
    clk::detail::apply_result(*app, forced, {.manual = false, .platform = "linux"});
    c.run_until_idle();
    c.find_text("Update required");
    EXPECT_FALSE(c.maybe_text("Later"));
    c.click(c.find_text("Download"));
    c.run_until([&] { return !c.launched_urls().empty(); });
    EXPECT_EQ(c.launched_urls().size(), 1u);

    // No usable link: one "OK" that only closes.
    forced.latest->download_url = "http://d.example/t";
    clk::detail::apply_result(*app, forced, {.manual = false, .platform = "linux"});
    c.run_until_idle();
    c.find_text("A new version is available: 3.0\nThe download link was not offered because it is not an https address.");
    EXPECT_FALSE(c.maybe_text("Download"));
    c.click(c.find_text("OK"));
    EXPECT_FALSE(c.dialog());
    EXPECT_EQ(c.launched_urls().size(), 1u);

    // 600 characters of notes show their first 500.
    uc::UpdateCheckResult longnotes{.update_available = true,
                                    .latest = uc::ReleaseLatest{.version = "3.1", .release_notes = std::string(600, 'n')}};
    clk::detail::apply_result(*app, longnotes, {.manual = true, .platform = "linux"});
    c.run_until_idle();
    c.find_text("A new version is available: 3.1\nNo download link is available for this platform.\n" +
                std::string(500, 'n'));
}
