// The bridge against real peers: curl, and headless Chromium making
// cross-origin fetches from pages served on other loopback ports.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/process.hpp"
#include "services/webportal.hpp"
#include "tests/fixtures/chromium.hpp"
#include "tests/services/webportal_support.hpp"

namespace wp = tessal::services::webportal;
namespace proc = tessal::core::process;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace chromium = tessal::tests::chromium;
using Bridge = webportal_test::ServedBridge;

namespace {

// Records each call that the bridge lets through. The callback and the test body take the same
// mutex, so they may run on different threads.
struct Calls {
    std::mutex mu;
    // The second value holds both the arguments and the callback id; the id is null when the
    // caller sent none.
    std::vector<std::pair<std::string, json>> seen;  // method, callbackId
    // The callback keeps a pointer to this object, so it must outlive the bridge. The tests
    // declare it first for that reason.
    wp::OnVevivi cb() {
        return [this](const std::string& m, const json& args, const std::optional<json>& id) {
            std::lock_guard l(mu);
            seen.emplace_back(m, json{{"args", args}, {"id", id ? *id : json()}});
        };
    }
    std::vector<std::pair<std::string, json>> snapshot() {
        // Returns a copy, so the test can read it without holding the lock.
        std::lock_guard l(mu);
        return seen;
    }
};

// The page runs the station's start-up script, makes its calls and reports the
// outcome of each.
std::string page_html(int bridge_port, std::size_t oversize) {
    const std::string port = std::to_string(bridge_port);
    // Each call is awaited before the next starts, so the recorded order is fixed. A fetch that
    // throws is turned into the text "failed" and the error's name, so one blocked call does not
    // keep the others from being reported. The filler alone is as long as the given size, which
    // puts the whole body above it.
    return "<!doctype html><html><head><meta charset=utf-8><script>" + wp::boot_js_for_port(bridge_port) + "\n" +
           wp::boot_js_for_port(bridge_port) +  // run twice, as the shell does
           "\nwindow.__VEXL_VEVIVI_PORT=" + port + ";" + R"(
async function outcome(p) {
  try { const r = await p; return r.status + ' ' + (await r.text()); } catch (e) { return 'failed ' + e.name; }
}
async function run() {
  const b = window.__dazoVeviviHttp;
  const out = {};
  out.call = await outcome(b.post('print_receipt', {copies: 2}, 'cb-7'));
  // A page's own script, without the station's: the port from the page variable, no token.
  const plain = 'http://127.0.0.1:' + window.__VEXL_VEVIVI_PORT + '/dazo_vevivi';
  out.plain = await outcome(fetch(plain, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                          body: JSON.stringify({method: 'plain', callbackId: 'cb-8'})}));
  out.big = await outcome(fetch(b.url, {method: 'POST', headers: {'Content-Type': 'application/json'},
                                        body: JSON.stringify({method: 'big', args: {x: 'y'.repeat()" +
           std::to_string(oversize) + R"()}})}));
  )" + chromium::report_js("JSON.stringify(out)") +
           R"(
}
window.addEventListener('load', run);
</script></head><body></body></html>)";
}

}  // namespace

TEST(WebportalBrowser, CrossOriginFetchFromTheShellPageOnly) {
    if (!chromium::available()) GTEST_SKIP() << "chromium is not installed";
    chromium::Scratch scratch("webportal-e2e");
    Calls calls;
    // The page server's port is the allowed origin; bind it first.
    chromium::PageServer shell_page, other_site;
    Bridge bridge(calls.cb(), shell_page.origin());
    std::string html = page_html(bridge.server->port(), wp::VEVIVI_MAX_BODY + 1);
    // Both servers give out the same page, so only its origin can explain a different outcome.
    shell_page.serve("/page", html);
    other_site.serve("/page", html);

    // Each browser run gets a directory of its own, so nothing is carried over from one to the
    // other.
    json shell = chromium::run(shell_page, "/page", scratch.path / "a").result;
    EXPECT_EQ(shell.value("call", ""), "200 {\"ok\":true}") << shell.dump();
    EXPECT_EQ(shell.value("plain", ""), "200 {\"ok\":true}") << shell.dump();
    EXPECT_EQ(shell.value("big", ""), "413 {\"ok\":false}") << shell.dump();

    json other = chromium::run(other_site, "/page", scratch.path / "b").result;
    // The foreign page can read the status and body, which a browser allows only if the refusal
    // itself carries cross-origin headers. Otherwise this would read "failed TypeError".
    EXPECT_EQ(other.value("call", ""), "403 {\"ok\":false}") << other.dump();
    EXPECT_EQ(other.value("plain", ""), "403 {\"ok\":false}") << other.dump();

    auto seen = calls.snapshot();
    // The oversized call is refused before it reaches the callback, so it is missing here as well.
    ASSERT_EQ(seen.size(), 2u) << "only the shell page's calls get through";
    EXPECT_EQ(seen[0].first, "print_receipt");
    EXPECT_EQ(seen[0].second, (json{{"args", {{"copies", 2}}}, {"id", "cb-7"}}));
    EXPECT_EQ(seen[1].first, "plain");
    // A call without arguments arrives with an empty object and not with null.
    EXPECT_EQ(seen[1].second, (json{{"args", json::object()}, {"id", "cb-8"}}));
}

TEST(WebportalBrowser, Curl) {
    auto curl = proc::which("curl");
    if (!curl) GTEST_SKIP() << "curl is not installed";
    chromium::Scratch scratch("webportal-e2e");
    Calls calls;
    // Nothing needs to listen on this port: curl only sends the origin as a header.
    const std::string origin = "http://127.0.0.1:5555";
    Bridge bridge(calls.cb(), origin);
    std::string with_token = bridge.url() + "?t=" + wp::vevivi_token();

    {
        // The inner block closes the file, so all of it is on disk before curl reads it.
        std::ofstream big(scratch.path / "big.json", std::ios::binary);
        // The method name alone fills the limit, and the 13 characters around it push the body
        // over.
        big << "{\"method\":\"" << std::string(wp::VEVIVI_MAX_BODY, 'x') << "\"}";
    }
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string status;
        std::string body;
    };
    // A call needs the token or the registered origin. The token is enough when no origin is sent,
    // but it does not help a foreign one. The pre-flight is answered with 204 even for a foreign
    // origin; the refusal comes with the call itself.
    const std::vector<Case> cases = {
        {"pre-flight",
         {"-X", "OPTIONS", "-H", "Origin: http://evil.test", "-H", "Access-Control-Request-Method: POST", bridge.url()},
         "204",
         ""},
        {"call",
         {"-H", "Content-Type: application/json", "-H", "Origin: " + origin, "--data-binary",
          R"({"method":"open_drawer","callbackId":3})", with_token},
         "200",
         R"({"ok":true})"},
        {"no origin", {"--data-binary", R"({"method":"ping"})", with_token}, "200", R"({"ok":true})"},
        {"foreign origin",
         {"-H", "Origin: http://evil.test", "--data-binary", R"({"method":"evil"})", with_token},
         "403",
         R"({"ok":false})"},
        {"missing token", {"--data-binary", R"({"method":"evil"})", bridge.url()}, "403", R"({"ok":false})"},
        {"registered origin, no token",
         {"-H", "Origin: " + origin, "--data-binary", R"({"method":"page"})", bridge.url()},
         "200",
         R"({"ok":true})"},
        {"oversized",
         {"--data-binary", "@" + (scratch.path / "big.json").string(), with_token},
         "413",
         R"({"ok":false})"},
        {"not an object", {"--data-binary", "[]", with_token}, "400", ""},
    };
    for (const auto& c : cases) {
        // The proxy option keeps a proxy set in the environment away from the loopback address.
        // The last option prints the status on a line of its own after the body.
        std::vector<std::string> argv = {*curl, "-s", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = proc::run(argv, {.timeout = 30s});
        ASSERT_TRUE(r.started) << r.start_error;
        // Splits at the last newline, so a body with newlines of its own stays whole: {"ok":true},
        // a newline and 200 become the body and the status.
        auto nl = r.out.rfind('\n');
        std::string body = r.out.substr(0, nl), status = r.out.substr(nl + 1);
        EXPECT_EQ(status, c.status) << c.name << ": " << r.out << r.err;
        // Only the start is compared, since the rest of the error text is not fixed here.
        if (c.status == "400") EXPECT_TRUE(body.starts_with(R"({"ok": false, "error": ")")) << body;
        else EXPECT_EQ(body, c.body) << c.name;
    }
    auto seen = calls.snapshot();
    // Three of the eight requests reach the callback, in the order of the table.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "open_drawer");
    // The id comes back as the number 3 and is not turned into text.
    EXPECT_EQ(seen[0].second["id"], 3);
    EXPECT_EQ(seen[1].first, "ping");
    EXPECT_EQ(seen[2].first, "page");
}
