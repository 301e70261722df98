// The bridge start-up script in headless Chromium: run twice in a document,
// it sends calls as console lines (chunked without parting a surrogate pair)
// and as POSTs to the loopback bridge, takes the station's reply scripts
// through both receivers, leaves the page's own replies to the page, and does
// nothing in a document of another origin.
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "services/webportal.hpp"
#include "tests/fixtures/chromium.hpp"
#include "tests/services/webportal_support.hpp"
#include "views/shell/bootjs.hpp"
#include "views/shell/bridge.hpp"

namespace tessal::views::shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace wp = services::webportal;
namespace chromium = tests::chromium;

// The page's last console line: every line before it has reached the log.
constexpr const char* LAST_LINE = "page done";

// What the page reports: the outcome, once its console lines are written.
std::string report_js(const std::string& outcome) {
    return "console.log('" + std::string(LAST_LINE) + "');\n" + chromium::report_js("JSON.stringify(" + outcome + ")");
}

// What the page hands the station: a long text whose first console piece (the
// script cuts at 524288 UTF-16 units) would end inside an emoji, with quotes,
// markup and Chinese in it.
constexpr int LEAD = 524278, TAIL = 600000;
std::string big_text() { return std::string(LEAD, 'a') + "😀" + "收据 \"A&B\" <ok>" + std::string(TAIL, 'b'); }

std::string page_html(const std::string& boot) {
    return "<!doctype html><html><head><meta charset=utf-8><script>" + boot + R"(</script><script>
window.dazo = {native_notify: function (cb, r) { (window.pageGot = window.pageGot || []).push([cb, r]); }};
</script><script>)" +
           boot + R"(</script><script>
async function reply(cb, r) {
  const res = await fetch('/reply?cb=' + encodeURIComponent(cb) + '&r=' + encodeURIComponent(JSON.stringify(r)));
  (0, eval)(await res.text());
}
function pendingId() { return Object.keys(dazoVevivi.pending)[0]; }
async function run() {
  const out = {port: window.__VEXL_VEVIVI_PORT};
  const big = 'a'.repeat()" +
           std::to_string(LEAD) + R"() + '😀' + '收据 "A&B" <ok>' + 'b'.repeat()" + std::to_string(TAIL) + R"();
  let p = dazoVevivi.call('posPrintReceipt', {data: big}, 'console');
  await reply(pendingId(), {success: true, printer: 'P1'});
  out.console = await p;
  await dazoVevivi.send('hashChange', {}, 'own-1', 'console');
  await reply('own-1', {success: true});
  p = dazoVevivi.call('posOpenCashbox', {source: 'pos'}, 'http');
  await new Promise(function (r) { setTimeout(r, 300); });
  await reply(pendingId(), {success: true, via: 'http'});
  out.http = await p;
  // A busy station refuses on the POST: the call hears the refusal at once,
  // never tries the console, and drops the same reply coming later.
  out.busy = await dazoVevivi.call('refuseMe', {n: 1});
  await reply(pendingId(), {success: false, code: 'station_busy'});
  // Without window.dazo the reply goes through DazoDeviceUtility.
  delete window.dazo;
  p = dazoVevivi.call('vibrate', {duration: 20});
  await new Promise(function (r) { setTimeout(r, 300); });
  await reply(pendingId(), {success: false, message: 'no motor'});
  out.utility = await p;
  // Sends on the loopback road: no id and no arguments, the big text whole,
  // and arguments that have no JSON refused before anything goes.
  await dazoVevivi.send('hashChange', null, undefined, 'http');
  await dazoVevivi.send('printFile', {data: big}, 'big-1', 'http');
  const cyclic = {};
  cyclic.self = cyclic;
  out.cyclic = await dazoVevivi.send('printFile', cyclic, 'c-1', 'http').then(() => 'sent', () => 'refused');
  out.pageGot = window.pageGot || [];
  out.pending = Object.keys(dazoVevivi.pending).length;
  )" + report_js("out") +
           R"(
}
window.addEventListener('load', function () { run().catch(function (e) {
  )" + report_js("{error: String(e)}") +
           R"( }); });
</script></head><body></body></html>)";
}

std::string foreign_html(const std::string& boot) {
    return "<!doctype html><html><head><script>" + boot + R"(</script></head><body><script>
)" +
           report_js(
               "{bridge: typeof window.dazoVevivi, port: window.__VEXL_VEVIVI_PORT === undefined ? null : "
               "window.__VEXL_VEVIVI_PORT}") +
           R"(
</script></body></html>)";
}

// "/reply?cb=..&r=..": the station's reply script for that call, for the page to run.
void serve_replies(httplib::Server& http) {
    http.Get("/reply", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(
            bridge::reply_script(req.get_param_value("cb"), nlohmann::ordered_json::parse(req.get_param_value("r"))),
            "text/javascript");
    });
}

constexpr const char* REFUSAL = R"({"ok": false, "success": false, "message": "busy", "code": "station_busy"})";

struct Calls {
    std::mutex mu;
    std::vector<json> seen;
    wp::OnVevivi cb() {
        return [this](const std::string& m, const json& args, const std::optional<json>& id) {
            if (m == "refuseMe") throw wp::CallRefused(503, REFUSAL);
            std::lock_guard l(mu);
            seen.push_back({{"method", m}, {"args", args}, {"id", id ? *id : json()}});
        };
    }
};

TEST(BootJsBrowser, BothRoadsAndBothReceivers) {
    if (!chromium::available()) GTEST_SKIP() << "chromium is not installed";
    chromium::Scratch scratch("bootjs-browser");
    chromium::PageServer pages(serve_replies);
    Calls calls;
    webportal_test::ServedBridge bridge(calls.cb(), pages.origin());
    auto& server = bridge.server;

    std::string boot = bootjs::boot_js_for_port(server->port(), {.origin = pages.origin()});
    pages.serve("/pos", page_html(boot));
    pages.serve("/foreign", foreign_html(bootjs::boot_js_for_port(server->port(), {.origin = "http://127.0.0.1:1"})));

    auto run = chromium::run(pages, "/pos", scratch.path / "a", {.last_console_line = LAST_LINE});
    ASSERT_TRUE(run.ok);
    const json& out = run.result;
    ASSERT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out.value("port", 0), server->port());
    EXPECT_EQ(out["console"], (json{{"success", true}, {"printer", "P1"}}));
    EXPECT_EQ(out["http"], (json{{"success", true}, {"via", "http"}}));
    EXPECT_EQ(out["utility"], (json{{"success", false}, {"message", "no motor"}}));
    EXPECT_EQ(out["busy"], json::parse(REFUSAL));
    // The page's own call id reached the page's own function once; ours did not.
    EXPECT_EQ(out["pageGot"], (json::array({json::array({"own-1", {{"success", true}}})})));
    EXPECT_EQ(out.value("pending", -1), 0);
    EXPECT_EQ(out["cyclic"], "refused");

    // The console road as the station reads it: the big call comes together.
    bridge::ChunkStore store;
    std::optional<bridge::CompletedCall> big;
    std::size_t chunks = 0, requests = 0;
    json hash;
    for (const auto& line : run.console) {
        if (line.rfind(bridge::VEVIVI_CHUNK_MARK, 0) == 0) {
            ++chunks;
            if (auto done = store.ingest(line.substr(bridge::VEVIVI_CHUNK_MARK.size()))) big = done;
        } else if (auto at = line.find(bridge::VEVIVI_MARK); at != std::string::npos) {
            ++requests;
            auto req = bridge::parse_page_json(line.substr(at + bridge::VEVIVI_MARK.size()));
            ASSERT_TRUE(req) << line.substr(0, 200);
            if (req->value("method", "") == "hashChange") hash = *req;
            EXPECT_NE(req->value("method", ""), "refuseMe");
        }
    }
    EXPECT_EQ(chunks, 3u);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->method, "posPrintReceipt");
    EXPECT_EQ(bridge::parse_vevivi_args(json(big->args_text)), (json{{"data", big_text()}}));
    EXPECT_EQ(hash, (json{{"method", "hashChange"}, {"callbackId", "own-1"}, {"args", json::object()}}));
    EXPECT_GE(requests, 2u) << "the breadcrumb of the chunked call and the small call";

    // The loopback road: the two calls without a console line of their own.
    {
        std::lock_guard l(calls.mu);
        ASSERT_EQ(calls.seen.size(), 4u);
        EXPECT_EQ(calls.seen[0]["method"], "posOpenCashbox");
        EXPECT_EQ(calls.seen[0]["args"], (json{{"source", "pos"}}));
        EXPECT_TRUE(calls.seen[0]["id"].is_string());
        EXPECT_EQ(calls.seen[1]["method"], "vibrate");
        EXPECT_EQ(calls.seen[2], (json{{"method", "hashChange"}, {"args", json::object()}, {"id", nullptr}}));
        EXPECT_EQ(calls.seen[3]["id"], "big-1");
        EXPECT_EQ(calls.seen[3]["args"], (json{{"data", big_text()}}));
    }

    auto foreign = chromium::run(pages, "/foreign", scratch.path / "b");
    EXPECT_EQ(foreign.result, (json{{"bridge", "undefined"}, {"port", nullptr}}));
}

// A page that makes its DazoDeviceUtility only where none stands, after the
// script ran at the document's start and before it runs again at the page's
// end: its own replies reach it, and so do the station's calls through it.
TEST(BootJsBrowser, APageMakingItsOwnUtilityObjectGetsItsReplies) {
    if (!chromium::available()) GTEST_SKIP() << "chromium is not installed";
    chromium::Scratch scratch("bootjs-utility");
    chromium::PageServer pages(serve_replies);
    Calls calls;
    webportal_test::ServedBridge bridge(calls.cb(), pages.origin());
    const std::string boot = bootjs::boot_js_for_port(bridge.server->port(), {.origin = pages.origin()});
    pages.serve("/pos", "<!doctype html><html><head><meta charset=utf-8><script>" + boot + R"(</script><script>
if (!window.DazoDeviceUtility) window.DazoDeviceUtility = {doCallback: function (r, ok, cb) {
  (window.pageGot = window.pageGot || []).push([cb, ok, r]);
}};
</script><script>)" + boot + R"(</script><script>
async function reply(cb, r) {
  const res = await fetch('/reply?cb=' + encodeURIComponent(cb) + '&r=' + encodeURIComponent(JSON.stringify(r)));
  (0, eval)(await res.text());
}
async function run() {
  const out = {};
  await reply('own-2', {success: true, printer: 'P2'});
  const p = dazoVevivi.call('hashChange', {}, 'console');
  await reply(Object.keys(dazoVevivi.pending)[0], {success: true});
  out.station = await p;
  out.pageGot = window.pageGot || [];
  )" + report_js("out") + R"(
}
window.addEventListener('load', function () { run().catch(function (e) {
  )" + report_js("{error: String(e)}") +
                            R"( }); });
</script></head><body></body></html>)");

    auto run = chromium::run(pages, "/pos", scratch.path / "a", {.last_console_line = LAST_LINE});
    ASSERT_TRUE(run.ok);
    const json& out = run.result;
    ASSERT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out["pageGot"], (json::array({json::array({"own-2", 1, {{"success", true}, {"printer", "P2"}}})})));
    EXPECT_EQ(out["station"], (json{{"success", true}}));
}

}  // namespace
}  // namespace tessal::views::shell
