// The capture script the Windows control injects, run in headless Chromium
// with a stand-in for the host object, in pages served from the account's
// origin and from another: what it posts goes through the control and the
// shell's bridge reader, as on Windows. Console lines keep their arguments,
// long lines are cut without parting a surrogate pair, bridge lines stay
// whole, the page's own console still runs; an iframe, a frame of another
// origin and a top document of another origin post nothing, and page code
// that replaces what the script calls never sees its nonce.
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "client/webview2.hpp"
#include "tests/fixtures/chromium.hpp"
#include "views/shell/bootjs.hpp"
#include "views/shell/bridge.hpp"

namespace tessal::client::webview2 {
namespace {

namespace bridge = views::shell::bridge;
namespace chromium = tests::chromium;

// The host object stands in for WebView2's, set up before the capture runs
// as WebView2's is: a posted value arrives as its JSON text.
std::string host_stand_in(const std::string& capture, const std::string& post_to) {
    return R"(<script>
window.chrome = window.chrome || {};
(function () {
  var S = JSON.stringify;
  window.chrome.webview = {postMessage: function (v) { )" +
           post_to + R"((S(v)); }};
})();
var CAPTURE = )" +
           json(capture).dump() + R"(;
(0, eval)(CAPTURE);
</script>)";
}

std::string page_html(const std::string& capture, const std::string& frame_url) {
    return R"(<!doctype html><html><head><meta charset=utf-8><script>
window.posts = [];
window.own = [];
console.info = function () { own.push([].slice.call(arguments).join('|')); return 'own-result'; };
</script>)" +
           host_stand_in(capture, "window.posts.push") + R"(<script>
(0, eval)(CAPTURE);
</script><script>)" +
           views::shell::bootjs::BOOT_JS + R"(</script></head><body><script>
var out = {};
console.log('a', {k: 1, z: [1, 'x']}, 5, null, undefined);
out.ret = console.info('i1', 2);
console.warn('x'.repeat(5000));
console.error('x'.repeat(3999) + '\ud83d\ude00' + 'y'.repeat(1000));
console.log('DAZO_VEVIVI_CHUNK:' + 'c'.repeat(9000));
dazoVevivi.send('posPrintReceipt', {data: 'r'.repeat(10000)}, 'cb-1', 'console');
dazoVevivi.send('printFile', {data: 'a'.repeat(32758) + '\ud83d\ude00' + 'b'.repeat(40000)}, 'cb-2', 'console');
var args = JSON.stringify({drawer: 1, note: '收据'});
var chunk = function (i, part) {
  return {type: 'dazo_vevivi_chunk', callbackId: 11, method: 'posOpenCashbox', i: i, total: 3, data: part};
};
chrome.webview.postMessage(chunk(2, args.slice(10)));
chrome.webview.postMessage(JSON.stringify(chunk(0, args.slice(0, 4))));
chrome.webview.postMessage(JSON.stringify(JSON.stringify(chunk(1, args.slice(4, 10)))));
var f = document.createElement('iframe');
document.body.appendChild(f);
f.contentWindow.chrome = {webview: {postMessage: function (v) { window.posts.push('iframe:' + v); }}};
f.contentWindow.eval(CAPTURE);
f.contentWindow.console.log('from the iframe');
// Page code replaces what the capture calls: none of it sees a line.
var S = JSON.stringify, seen = [];
var note = function (name) { return function () { seen.push(name + ' ' + S([].slice.call(arguments))); }; };
var host = chrome.webview;
host.postMessage = note('postMessage');
window.chrome = {webview: {postMessage: note('new host')}};
JSON.stringify = (function (s) { return function () { note('stringify').apply(null, arguments); return s.apply(JSON, arguments); }; })(S);
Reflect.apply = (function (a) { return function (fn, self, list) { note('apply').call(null, list); return a(fn, self, list); }; })(Reflect.apply);
Object.create = (function (c) { return function () { note('create').apply(null, arguments); return c.apply(Object, arguments); }; })(Object.create);
Object.defineProperty(Object.prototype, 'n', {set: note('n setter'), configurable: true});
String.prototype.slice = (function (sl) { return function () { note('slice').call(null, String(this)); return sl.apply(this, arguments); }; })(String.prototype.slice);
console.log('after the page replaced them', 'y'.repeat(4100));
delete Object.prototype.n;
window.addEventListener('message', function (e) {
  if (typeof e.data === 'string' && e.data.indexOf('frame:') === 0) posts.push(e.data);
  if (e.data !== 'frame-done') return;
  out.own = own;
  out.posts = posts;
  out.seen = seen;
  )" + chromium::report_js("S(out)") +
           R"(
});
var other = document.createElement('iframe');
other.src = )" +
           json(frame_url).dump() + R"(;
document.body.appendChild(other);
</script></body></html>)";
}

// A frame of another origin inside the account's page: its capture posts
// to its own stand-in, which passes anything on to the top.
std::string frame_html(const std::string& capture) {
    return "<!doctype html><html><head>" +
           host_stand_in(capture, "(function (t) { parent.postMessage('frame:' + t, '*'); })") +
           R"(</head><body><script>
console.log('from the frame of another origin');
parent.postMessage('frame-done', '*');
</script></body></html>)";
}

// A top document of another origin: the capture leaves its console alone.
std::string other_top_html(const std::string& capture) {
    return R"(<!doctype html><html><head><script>
window.nativeLog = console.log;
window.posts = [];
</script>)" +
           host_stand_in(capture, "window.posts.push") + R"(</head><body><script>
console.log('from a document of another origin');
)" + chromium::report_js("JSON.stringify({wrapped: console.log !== nativeLog, posts: posts})") +
           R"(
</script></body></html>)";
}

TEST(WebView2CaptureScript, WhatThePagePostsReachesTheBridge) {
    if (!chromium::available()) GTEST_SKIP() << "chromium is not installed";
    chromium::PageServer account, elsewhere;
    const std::string origin = account.origin();
    auto browser = std::make_shared<FakeBrowser::State>();
    std::vector<json> lines;
    auto view = WebView2Windows::create(
        std::make_unique<FakeBrowser>(browser),
        {.props =
             [&] {
                 return json{{"url", origin + "/web"}, {"session_id", "s"}, {"cookie_url", origin + "/"}};
             },
         .fire =
             [&](const std::string& name, json data) {
                 if (name == "console_message") lines.push_back(std::move(data));
             },
         .after_frame = [](std::function<void()> f) { f(); }});
    view->build(800, 600);
    ASSERT_TRUE(view->ready());
    ASSERT_FALSE(browser->scripts.empty());
    const std::string capture = browser->scripts[0];
    const std::string nonce = view->nonce();
    account.serve("/web", page_html(capture, elsewhere.origin() + "/frame"));
    elsewhere.serve("/frame", frame_html(capture));
    elsewhere.serve("/other", other_top_html(capture));

    chromium::Scratch scratch("webview2-browser");
    auto first = chromium::run(account, "/web", scratch.path / "a");
    ASSERT_TRUE(first.ok);
    json& out = first.result;
    for (const auto& seen : out["seen"])
        EXPECT_EQ(seen.get<std::string>().find(nonce), std::string::npos) << "page code saw the nonce: " << seen;
    auto second = chromium::run(elsewhere, "/other", scratch.path / "b");
    ASSERT_TRUE(second.ok);
    json& other = second.result;
    EXPECT_EQ(other["wrapped"], false) << "the capture ran in a top document of another origin";
    EXPECT_EQ(other["posts"], json::array());

    // The page's own console function ran with the same arguments and result.
    EXPECT_EQ(out["own"], json::array({"i1|2"}));
    EXPECT_EQ(out["ret"], "own-result");
    for (const auto& p : out["posts"]) {
        ASSERT_TRUE(p.is_string());
        EXPECT_NE(p.get<std::string>().rfind("iframe:", 0), 0u) << "an iframe reported a line";
        EXPECT_NE(p.get<std::string>().rfind("frame:", 0), 0u) << "a frame of another origin reported a line";
        browser->web_message({p.get<std::string>(), origin + "/web#action=pos"});
    }
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], (json{{"message", R"(a {"k":1,"z":[1,"x"]} 5 null undefined)"}, {"console_level", "log"}}));
    EXPECT_EQ(lines[1], (json{{"message", "i1 2"}, {"console_level", "info"}}));
    EXPECT_EQ(lines[2], (json{{"message", std::string(4000, 'x') + "...[truncated 5000]"}, {"console_level", "warn"}}));
    EXPECT_EQ(lines[3],
              (json{{"message", std::string(3999, 'x') + "...[truncated 5001]"}, {"console_level", "error"}}));
    EXPECT_EQ(lines[4], (json{{"message", "DAZO_VEVIVI_CHUNK:" + std::string(9000, 'c')}, {"console_level", "log"}}));

    // A line logged after the page replaced what the capture calls still came, whole and cut as any.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        json{{"message", ("after the page replaced them " + std::string(4100, 'y')).substr(0, 4000) +
                                             "...[truncated 4129]"},
                             {"console_level", "log"}}),
              lines.end());

    // The rest as the shell reads it: requests whole, chunked calls put together.
    bridge::ChunkStore store;
    std::map<std::string, json> calls;
    for (std::size_t k = 5; k < lines.size(); ++k) {
        std::string line = bridge::console_text(lines[k]);
        if (line.rfind(bridge::VEVIVI_CHUNK_MARK, 0) == 0) {
            if (auto done = store.ingest(std::string_view(line).substr(bridge::VEVIVI_CHUNK_MARK.size())))
                calls[done->method] = bridge::parse_vevivi_args(json(done->args_text));
        } else if (auto at = line.find(bridge::VEVIVI_MARK); at != std::string::npos) {
            auto req = bridge::parse_page_json(line.substr(at + bridge::VEVIVI_MARK.size()));
            ASSERT_TRUE(req && req->is_object()) << line.substr(0, 200);
            if (req->contains("args")) calls[req->value("method", "")] = (*req)["args"];
        }
    }
    EXPECT_EQ(calls["posPrintReceipt"], (json{{"data", std::string(10000, 'r')}}));
    EXPECT_EQ(calls["printFile"], (json{{"data", std::string(32758, 'a') + "😀" + std::string(40000, 'b')}}));
    EXPECT_EQ(calls["posOpenCashbox"], (json{{"drawer", 1}, {"note", "收据"}}));
    EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace tessal::client::webview2
