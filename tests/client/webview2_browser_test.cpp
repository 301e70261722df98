// The capture script the Windows control injects, run in headless Chromium
// with a stand-in for the host object: what it posts goes through the control
// and the shell's bridge reader, as on Windows. Console lines keep their
// arguments, long lines are cut without parting a surrogate pair, bridge lines
// stay whole, the page's own console still runs and an iframe posts nothing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "client/webview2.hpp"
#include "core/process.hpp"
#include "views/shell/bootjs.hpp"
#include "views/shell/bridge.hpp"

namespace tessal::client::webview2 {
namespace {

namespace fs = std::filesystem;
namespace proc = core::process;
namespace bridge = views::shell::bridge;
using namespace std::chrono_literals;

struct Scratch {
    fs::path path;
    Scratch() {
        std::string t = (fs::temp_directory_path() / "webview2-browser-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string page_html(const std::string& capture) {
    // The host object stands in for WebView2's: a posted value arrives as its JSON text.
    return R"(<!doctype html><html><head><meta charset=utf-8><script>
window.posts = [];
window.chrome = window.chrome || {};
window.chrome.webview = {postMessage: function (v) { window.posts.push(JSON.stringify(v)); }};
window.own = [];
console.info = function () { own.push([].slice.call(arguments).join('|')); return 'own-result'; };
var CAPTURE = )" + json(capture).dump() + R"(;
(0, eval)(CAPTURE);
(0, eval)(CAPTURE);
</script><script>)" + views::shell::bootjs::BOOT_JS + R"(</script></head><body><pre id=out></pre><script>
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
f.contentWindow.chrome = {webview: {postMessage: function (v) { window.posts.push('iframe:' + JSON.stringify(v)); }}};
f.contentWindow.eval(CAPTURE);
f.contentWindow.console.log('from the iframe');
out.own = own;
out.posts = posts;
document.getElementById('out').textContent = ['RES', 'ULT'].join('') + JSON.stringify(out) + ['E', 'ND'].join('');
</script></body></html>)";
}

json run_chromium(const fs::path& page, const fs::path& scratch) {
    auto chromium = proc::which("chromium");
    fs::create_directories(scratch / "home");
    auto r = proc::run({*chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--disable-dev-shm-usage", "--user-data-dir=" + (scratch / "profile").string(),
                        "--allow-file-access-from-files", "--dump-dom", "file://" + page.string()},
                       {.env = {{"HOME", (scratch / "home").string()}}, .timeout = 90s});
    // Plain searches: the result is far too long for a regular expression.
    auto start = r.out.find("RESULT");
    auto end = r.out.rfind("END");
    if (start == std::string::npos || end == std::string::npos || end < start) {
        ADD_FAILURE() << "no result\n" << r.out.substr(0, 2000) << "\n" << r.err.substr(0, 3000);
        return nullptr;
    }
    std::string t = r.out.substr(start + 6, end - start - 6);
    for (auto [from, to] : {std::pair<std::string, std::string>{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
        std::string done;
        for (std::size_t at = 0;;) {
            auto hit = t.find(from, at);
            done.append(t, at, hit == std::string::npos ? std::string::npos : hit - at);
            if (hit == std::string::npos) break;
            done += to;
            at = hit + from.size();
        }
        t = std::move(done);
    }
    json v = json::parse(t, nullptr, false);
    if (v.is_discarded()) ADD_FAILURE() << "result is no JSON: " << t.substr(0, 2000);
    return v;
}

TEST(WebView2CaptureScript, WhatThePagePostsReachesTheBridge) {
    if (!proc::which("chromium")) GTEST_SKIP() << "chromium is not installed";
    auto browser = std::make_shared<FakeBrowser::State>();
    std::vector<json> lines;
    auto view = WebView2Windows::create(
        std::make_unique<FakeBrowser>(browser),
        {.props = [] { return json{{"url", "https://erp.example.com/web"}, {"session_id", "s"},
                                   {"cookie_url", "https://erp.example.com/"}}; },
         .fire = [&](const std::string& name, json data) {
             if (name == "console_message") lines.push_back(std::move(data));
         },
         .after_frame = [](std::function<void()> f) { f(); }});
    view->build(800, 600);
    ASSERT_TRUE(view->ready());
    ASSERT_FALSE(browser->scripts.empty());

    Scratch scratch;
    fs::path page = scratch.path / "page.html";
    std::ofstream(page) << page_html(browser->scripts[0]);
    json out = run_chromium(page, scratch.path);
    ASSERT_TRUE(out.is_object());

    // The page's own console function ran with the same arguments and result.
    EXPECT_EQ(out["own"], json::array({"i1|2"}));
    EXPECT_EQ(out["ret"], "own-result");
    for (const auto& p : out["posts"]) {
        ASSERT_TRUE(p.is_string());
        EXPECT_NE(p.get<std::string>().rfind("iframe:", 0), 0u) << "an iframe reported a line";
        browser->web_message({p.get<std::string>(), "https://erp.example.com/web#action=pos"});
    }
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], (json{{"message", R"(a {"k":1,"z":[1,"x"]} 5 null undefined)"}, {"console_level", "log"}}));
    EXPECT_EQ(lines[1], (json{{"message", "i1 2"}, {"console_level", "info"}}));
    EXPECT_EQ(lines[2], (json{{"message", std::string(4000, 'x') + "...[truncated 5000]"}, {"console_level", "warn"}}));
    EXPECT_EQ(lines[3], (json{{"message", std::string(3999, 'x') + "...[truncated 5001]"}, {"console_level", "error"}}));
    EXPECT_EQ(lines[4], (json{{"message", "DAZO_VEVIVI_CHUNK:" + std::string(9000, 'c')}, {"console_level", "log"}}));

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
