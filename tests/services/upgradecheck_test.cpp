// The update check's client against a loopback HTTPS server: the request,
// the reply's judging and the platform helpers.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "services/upgradecheck.hpp"
#include "tests/services/update_server.hpp"

namespace uc = tessal::services::upgradecheck;
using nlohmann::json;
using tessal::testing::update::cert;
using tessal::testing::update::check;
using tessal::testing::update::loopback_host;
using tessal::testing::update::newer_reply;
using tessal::testing::update::UpdateServer;

// Checks the exact address text, including the order of the query fields, without sending
// anything.
TEST(UpdateRequest, AddressAndQuery) {
    struct Case {
        uc::CheckForUpdateOptions opt;
        std::string url;
    };
    // The query for rows that leave channel, build, app, region and processor at their defaults.
    // Channel and build are still sent, as stable and 0, while an empty region or processor is
    // left out.
    const std::string q =
        "/zorv/app/release/check?app=tessal&platform=linux&channel=stable&current_version=1.2&current_build=0";
    // Fields are cleaned differently. The processor is trimmed and lower-cased, so "  X64 "
    // becomes x64, and a blank app falls back to tessal. The region must match exactly: "cn" and
    // "global" are sent, but "CN" and " cn" are dropped. Values are form-encoded, so "1 beta&x"
    // becomes 1+beta%26x and cannot start a field of its own.
    std::vector<Case> cases = {
        {{.base_url = "", .platform = "linux", .current_version = "1.2"}, std::string(uc::DEFAULT_UPDATE_SERVER) + q},
        {{.base_url = "upd.example.com//", .platform = "linux", .current_version = "1.2"},
         "https://upd.example.com" + q},
        // Plain http is moved to https: the reply decides what the user downloads.
        {{.base_url = "http://upd.example.com/", .platform = "linux", .current_version = "1.2"},
         "https://upd.example.com" + q},
        {{.base_url = "HTTPS://upd.example.com", .platform = "linux", .current_version = "1.2"},
         "HTTPS://upd.example.com" + q},
        {{.base_url = "https://u.example",
          .platform = "linux",
          .current_version = "1.2",
          .current_build = "17",
          .app = "  ",
          .cpu_arch = "  X64 "},
         "https://u.example/zorv/app/release/"
         "check?app=tessal&platform=linux&channel=stable&current_version=1.2&current_build=17&cpu_arch=x64"},
        {{.base_url = "https://u.example",
          .platform = "",
          .channel = "",
          .current_version = "1 beta&x",
          .current_build = nullptr,
          .region = "cn",
          .cpu_arch = "   "},
         "https://u.example/zorv/app/release/"
         "check?app=tessal&platform=&channel=stable&current_version=1+beta%26x&current_build=0&region=cn"},
        {{.base_url = "https://u.example", .platform = "linux", .current_version = "1.2", .region = "CN"},
         "https://u.example" + q},
        {{.base_url = "https://u.example", .platform = "linux", .current_version = "1.2", .region = " cn"},
         "https://u.example" + q},
        {{.base_url = "https://u.example", .platform = "linux", .current_version = "1.2", .region = "global"},
         "https://u.example" + q + "&region=global"},
    };
    for (const auto& c : cases) EXPECT_EQ(uc::detail::request_url(c.opt), c.url);
}

// Judges reply bodies alone, with no server and no HTTP status involved.
TEST(UpdateReply, Judging) {
    struct Case {
        std::string body;
        bool ok;
        bool available;
        bool force;
        std::string error;
    };
    // Every body that is not a JSON object gets this one text, whether it is empty, HTML, an array
    // or nested too deeply.
    const std::string invalid = "Update check failed (invalid response)";
    // An update counts as available only if the release is an object with a version that is not
    // blank. The force flag is kept even when there is no update. An empty error is no error;
    // otherwise the message is shown, or the error code when the message is empty, as with E42.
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
        // The body is cut to 60 characters because one row is 200000 brackets long. That row must
        // come back as an invalid reply and not exhaust the stack.
        EXPECT_EQ(r.ok(), c.ok) << c.body.substr(0, 60);
        EXPECT_EQ(r.update_available, c.available) << c.body.substr(0, 60);
        EXPECT_EQ(r.force, c.force) << c.body.substr(0, 60);
        EXPECT_EQ(r.error.value_or(""), c.error) << c.body.substr(0, 60);
        if (!c.ok) {
            // A failed check never carries a release, so callers cannot offer one by mistake.
            EXPECT_FALSE(r.latest);
        }
    }
    // A byte that is no UTF-8 inside a text still parses, replaced.
    auto r =
        uc::detail::judge_body("{\"update_available\": 1, \"region\": \"c\xffn\", \"latest\": {\"version\": \"3\"}}");
    ASSERT_TRUE(r.ok());
    // The number 1 is accepted as true here; the field need not be a JSON boolean.
    EXPECT_TRUE(r.update_available);
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. Only the bad byte is
    // replaced, and the letters on both sides stay.
    EXPECT_EQ(r.region, "c\xEF\xBF\xBDn");
    // An escaped half of a UTF-16 pair without its partner is read the same way.
    r = uc::detail::judge_body(R"({"update_available": 1, "region": "c\ud800n", "latest": {"version": "3"}})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.region, "c\xEF\xBF\xBDn");
}

TEST(UpdateReply, ReleaseFields) {
    // Nearly every field arrives in a form that needs cleaning: numbers as text, text as a number,
    // stray spaces and a hash in capitals.
    auto l = uc::detail::parse_latest(json::parse(R"({
        "version": " 2.1.0 ", "build_number": "42", "platform": "linux", "channel": "beta",
        "file_name": "t.deb", "file_size": 12.9, "sha256": "ABCDEF", "download_url": "  https://x/t.deb ",
        "release_notes": " notes ", "min_supported_version": 1, "app": "tessal", "cpu_arch": "x64"})"));
    ASSERT_TRUE(l);
    // Version and link are trimmed, but the notes keep their spaces. The size 12.9 is cut to 12
    // and not rounded, the hash is lower-cased, and the number 1 becomes the text "1".
    EXPECT_EQ(*l, (uc::ReleaseLatest{.version = "2.1.0",
                                     .build_number = 42,
                                     .platform = "linux",
                                     .channel = "beta",
                                     .file_name = "t.deb",
                                     .file_size = 12,
                                     .sha256 = "abcdef",
                                     .download_url = "https://x/t.deb",
                                     .release_notes = " notes ",
                                     .min_supported_version = "1",
                                     .app = "tessal",
                                     .cpu_arch = "x64"}));
    // A JSON number loses its fraction, so 4.9 gives 4, but text must be a whole number as it
    // stands, so "4.2" gives 0. Spaces around the text are allowed, and values of other kinds,
    // such as null or a list, give 0.
    for (auto [v, n] : std::vector<std::pair<json, std::int64_t>>{
             {"4.2", 0}, {"abc", 0}, {4.9, 4}, {true, 1}, {" -3 ", -3}, {nullptr, 0}, {json::array({1}), 0}}) {
        EXPECT_EQ(uc::whole_number(v), n) << v.dump();
    }
}

TEST(UpdateHelpers, PlatformArchAndVersions) {
    // Names are trimmed and lower-cased before the known aliases are looked up. Anything else
    // passes through in that form, which is why "macosx" is not turned into "macos". A missing or
    // blank name means windows.
    for (auto [in, out] : std::vector<std::pair<std::optional<std::string>, std::string>>{{"windows", "windows"},
                                                                                          {" Win32 ", "windows"},
                                                                                          {"Darwin", "macos"},
                                                                                          {"MAC", "macos"},
                                                                                          {"osx", "macos"},
                                                                                          {"android_tv", "android"},
                                                                                          {"macosx", "macosx"},
                                                                                          {" FreeBSD ", "freebsd"},
                                                                                          {std::nullopt, "windows"},
                                                                                          {"", "windows"},
                                                                                          {"   ", "windows"},
                                                                                          {"linux", "linux"},
                                                                                          {"ios", "ios"}}) {
        EXPECT_EQ(uc::platform_for_page(in), out) << in.value_or("<none>");
    }
    // The two mobile platforms have a fixed answer that does not depend on the machine running the
    // test.
    EXPECT_EQ(uc::host_cpu_arch("android"), "arm64");
    EXPECT_EQ(uc::host_cpu_arch("ios"), "arm64");
#ifdef _WIN32
    // The system's own answer: the tests run in a 64-bit prefix.
    EXPECT_EQ(uc::host_cpu_arch(std::nullopt), "x64");
    EXPECT_EQ(uc::host_cpu_arch("windows"), "x64");
#endif
    // Machine names are matched in either case. An unknown name such as i686 is returned
    // unchanged, and an empty one is taken as x64.
    for (auto [m, a] : std::vector<std::pair<std::string, std::string>>{{"AMD64", "x64"},
                                                                        {"x86_64", "x64"},
                                                                        {"ARM64", "arm64"},
                                                                        {"aarch64", "arm64"},
                                                                        {"armv7l", "arm32"},
                                                                        {"riscv", "riscv64"},
                                                                        {"loong64", "loongarch64"},
                                                                        {"i686", "i686"},
                                                                        {"", "x64"}}) {
        EXPECT_EQ(uc::detail::arch_for_machine(m), a) << m;
    }
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(uc::parse_version_tuple("1.4.2"), (V{1, 4, 2}));
    // Each part between dots gives its leading digits, so "10-beta" counts as 10.
    EXPECT_EQ(uc::parse_version_tuple("  2.0.10-beta "), (V{2, 0, 10}));
    // "ver3" has no leading digit and gives 0; the 3 inside it is not searched for.
    EXPECT_EQ(uc::parse_version_tuple("ver3.1"), (V{0, 1}));
    // Empty parts are skipped and do not count as 0. If no part is left, as with "" or ".", the
    // result is a single 0.
    EXPECT_EQ(uc::parse_version_tuple("1..5"), (V{1, 5}));
    EXPECT_EQ(uc::parse_version_tuple(""), (V{0}));
    EXPECT_EQ(uc::parse_version_tuple("."), (V{0}));
    EXPECT_EQ(uc::parse_version_tuple("abc"), (V{0}));
    // A long digit run is clamped, not overflowed.
    EXPECT_EQ(uc::parse_version_tuple("99999999999999999999999.1"), (V{INT64_MAX, 1}));
    // Parts compare as numbers, so 10 beats 9 although "10" sorts before "9" as text. The build
    // number is not looked at while the versions differ.
    EXPECT_TRUE(uc::version_is_newer("1.4.10", 0, "1.4.9", 99));
    // A missing part is not filled with 0: {1, 4, 0} is longer than {1, 4} and therefore newer,
    // whatever the builds are.
    EXPECT_TRUE(uc::version_is_newer("1.4.0", 0, "1.4", 5));
    EXPECT_FALSE(uc::version_is_newer("1.4", 9, "1.4.0", 0));
    // With equal versions the build decides, and "12" as text compares as the number 12.
    EXPECT_TRUE(uc::version_is_newer("2.0", "12", "2.0", 11));
    // Both builds read as 0, and equal is not newer.
    EXPECT_FALSE(uc::version_is_newer("2.0", "abc", "2.0", nullptr));
}

TEST(UpdateCheck, AgainstAnHttpsServer) {
    UpdateServer s;
    s.reply(200, newer_reply());
    auto r = check(s);
    // ASSERT and not EXPECT, because the release is dereferenced below.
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

    // Fields of the wrong type do not spoil the reply. The version 5 is read as text, and an
    // object in place of the build number gives 0.
    s.reply(200,
            R"({"update_available": true, "latest": {"version": 5, "build_number": {"x": 1}, "download_url": [1]}})");
    r = check(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.latest->version, "5");
    EXPECT_EQ(r.latest->build_number, 0);

    // A reply beyond any release description is refused unread.
    s.reply(200, "{\"pad\": \"" + std::string(uc::MAX_REPLY_BYTES + 10, 'x') + "\"}");
    EXPECT_EQ(check(s).error.value_or(""), "Update check failed (invalid response)");

    // The base given as plain http reaches the server over https.
    s.reply(200, R"({"update_available": false})");
    // The port speaks TLS only, so the check can succeed only if the scheme was really changed.
    // The certificate file lets the client accept the loopback server.
    r = uc::check_for_update({.base_url = "http://" + loopback_host() + ":" + std::to_string(s.port()),
                              .platform = "linux",
                              .current_version = "1",
                              .ca_file = cert().crt.string()});
    EXPECT_TRUE(r.ok()) << r.error.value_or("");

    s.delay_ms = 1500;
    auto t0 = std::chrono::steady_clock::now();
    // The server waits 1.5 seconds and the client gives up after half a second. The limit of five
    // seconds below leaves room for a slow machine while still catching a call that hangs.
    r = check(s, 0.5);
    EXPECT_EQ(r.error.value_or(""), "Update check failed (network)");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(UpdateCheck, UnknownCertificateIsANetworkFailure) {
    UpdateServer s;
    s.reply(200, newer_reply());
    // Never a silent success.
    auto r = uc::check_for_update({.base_url = s.base(), .platform = "linux", .current_version = "1"});
    EXPECT_EQ(r.error.value_or(""), "Update check failed (network)");
    EXPECT_FALSE(r.update_available);
}

TEST(UpdateCheck, NoRedirectLeavesHttps) {
    UpdateServer s;
    // Whoever sits on a plain http hop would decide what is installed.
    httplib::Server plain;
    std::atomic<int> plain_hits{0};
    plain.Get("/zorv/app/release/check", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_hits;
        // If this answer were ever used, both flags would be true, so the expectations below would
        // show it.
        res.set_content(json{{"update_available", true},
                             {"force", true},
                             {"latest", {{"version", "9.9.9"}, {"download_url", "https://evil.example/t.exe"}}}}
                            .dump(),
                        "application/json");
    });
    // The port is bound before the thread starts, because the redirect address needs it.
    const int plain_port = plain.bind_to_any_port("127.0.0.1");
    std::thread plain_thread([&] { plain.listen_after_bind(); });
    while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    s.redirect("http://127.0.0.1:" + std::to_string(plain_port) + "/zorv/app/release/check");
    auto r = check(s);
    EXPECT_EQ(r.error.value_or(""), "Update check failed (network)");
    EXPECT_FALSE(r.update_available);
    EXPECT_FALSE(r.force);
    // The redirect is refused before any connection is made, and not merely ignored once the
    // answer has come.
    EXPECT_EQ(plain_hits.load(), 0);

    // Another https server may answer for it.
    UpdateServer mirror;
    mirror.reply(200, newer_reply());
    s.redirect(mirror.base() + "/zorv/app/release/check");
    r = check(s);
    EXPECT_TRUE(r.ok()) << r.error.value_or("");
    EXPECT_TRUE(r.update_available);
    // Shows that the answer came from the second server and not from the first.
    EXPECT_EQ(mirror.count(), 1u);
    // Stopping makes the listening call return, without which the join would wait for ever. The
    // checks above use EXPECT so that a failure still gets here: leaving early would destroy a
    // running thread and end the whole test program.
    plain.stop();
    plain_thread.join();
}
