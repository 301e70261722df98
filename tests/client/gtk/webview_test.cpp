// The Linux web view against a page served on loopback: the session cookie,
// the start-up script in every document, console lines byte for byte,
// scripts with results, and which load failures count as resource errors.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "client/console_capture.hpp"
#include "client/gtk/webview.hpp"
#include "tests/fixtures/gui_env.hpp"

namespace tessal::client::gtk {
namespace {

using tests::gtk::gui_env;
using tests::gtk::pump_until;
using json = nlohmann::json;

// The bridge line the web client writes: quotes, markup characters and
// Chinese text must all arrive unchanged.
const std::string BRIDGE_LINE =
    R"(DAZO_VEVIVI:{"id":"7","method":"printReceipt","params":{"text":"收据 \"A&B\" <ok> \\n 100%"}})";

class PageServer {
public:
    PageServer() {
        std::string js_line = json(BRIDGE_LINE).dump();  // as a JavaScript string literal
        server_.Get("/", [this, js_line](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("<html><body><p>first</p><script>console.log(" + js_line +
                                ");console.warn('second', 2);</script></body></html>",
                            "text/html; charset=utf-8");
        });
        server_.Get("/second", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("<html><body>second</body></html>", "text/html; charset=utf-8");
        });
        server_.Get("/broken-image", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("<html><body><img src='http://127.0.0.1:1/none.png'>page with a broken image</body></html>",
                            "text/html; charset=utf-8");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PageServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::pair<std::string, std::string>> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    void record(const httplib::Request& req) {
        std::lock_guard lk(mu_);
        requests_.emplace_back(req.path, req.get_header_value("Cookie"));
    }
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> requests_;
};

// A loopback port nobody listens on.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

struct Seen {
    std::vector<std::string> started, ended, errors, addresses;
    std::vector<std::pair<std::string, std::string>> console;
    std::size_t as_json = 0;  // of them, lines that came as JSON strings
    std::vector<int> progress;
};

// A script's outcome always comes back, if late on a loaded machine (a 64 MB
// result takes seconds alone): waits for it are bounded only against a hang.
constexpr auto SCRIPT_HANG = std::chrono::seconds(180);

struct Harness {
    Seen seen;
    GtkWidget* window = nullptr;
    std::unique_ptr<LinuxWebView> view;

    // as_json: lines also come as the relay's JSON strings, as the shell takes them.
    explicit Harness(bool as_json = false) {
        gui_env();
        WebViewEvents ev;
        if (as_json)
            ev.console_json = [this](std::string_view m, std::string_view l) {
                seen.console.emplace_back(json::parse(m).get<std::string>(), json::parse(l).get<std::string>());
                ++seen.as_json;
            };
        ev.page_started = [this](const std::string& u) { seen.started.push_back(u); };
        ev.page_ended = [this](const std::string& u) { seen.ended.push_back(u); };
        ev.resource_error = [this](const std::string& d) { seen.errors.push_back(d); };
        ev.console = [this](const std::string& m, const std::string& l) { seen.console.emplace_back(m, l); };
        ev.progress = [this](int p) { seen.progress.push_back(p); };
        ev.url_change = [this](const std::string& u) { seen.addresses.push_back(u); };
        view = std::make_unique<LinuxWebView>(std::move(ev));
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        gtk_container_add(GTK_CONTAINER(window), view->widget());
        gtk_widget_show(window);
    }
    ~Harness() {
        view.reset();
        gtk_widget_destroy(window);
    }

    // Runs a script and waits for its outcome.
    std::pair<json, std::optional<std::string>> run(const std::string& js) {
        bool done = false;
        std::pair<json, std::optional<std::string>> out;
        view->run_javascript(js, [&](json v, std::optional<std::string> e) {
            out = {std::move(v), std::move(e)};
            done = true;
        });
        EXPECT_TRUE(pump_until([&] { return done; }, SCRIPT_HANG));
        return out;
    }
    bool wait_ended(std::size_t count) {
        return pump_until([&] { return seen.ended.size() >= count; });
    }
    WebKitWebView* engine() const {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(view->widget()));
        auto* v = WEBKIT_WEB_VIEW(kids->data);
        g_list_free(kids);
        return v;
    }
    // Runs a script in the station's own script world of the top document.
    void run_in_station_world(const std::string& js) {
        bool done = false;
        webkit_web_view_evaluate_javascript(
            engine(), (js + ";undefined").c_str(), -1, console_capture::WEBKIT_WORLD, nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer d) {
                GError* err = nullptr;
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err))
                    g_object_unref(v);
                EXPECT_EQ(err, nullptr) << (err ? err->message : "");
                if (err) g_error_free(err);
                *static_cast<bool*>(d) = true;
            },
            &done);
        EXPECT_TRUE(pump_until([&] { return done; }, SCRIPT_HANG));
    }
    // Posts a line to the handler from the station's world with this nonce.
    void post_line(const std::string& message, const std::string& nonce) {
        run_in_station_world("window.tessalConsole('log', " + json(message).dump() + ", " + json(nonce).dump() + ");");
    }
    // The engine's own evaluation, as the view did it before its extension.
    std::pair<json, std::optional<std::string>> run_by_engine(const std::string& js) {
        struct Out {
            bool done = false;
            std::pair<json, std::optional<std::string>> v;
        } out;
        webkit_web_view_evaluate_javascript(
            engine(), js.c_str(), -1, nullptr, nullptr, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer d) {
                auto* o = static_cast<Out*>(d);
                GError* err = nullptr;
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
                if (!v) {
                    o->v = {nullptr, err ? err->message : ""};
                } else if (!jsc_value_is_undefined(v)) {
                    char* text = jsc_value_to_json(v, 0);
                    json value = text ? json::parse(text, nullptr, false) : json();
                    o->v = {value.is_discarded() ? json() : value, std::nullopt};
                    g_free(text);
                }
                if (v) g_object_unref(v);
                if (err) g_error_free(err);
                o->done = true;
            },
            &out);
        EXPECT_TRUE(pump_until([&] { return out.done; }, SCRIPT_HANG));
        return out.v;
    }
    bool saw_console(const std::string& text) const {
        for (const auto& [m, l] : seen.console)
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
};

// A loopback site whose pages a test sets; it keeps every request's path and
// query. A page "redirect:<address>" answers 302 to that address, one
// "cached:<html>" may be kept for an hour.
class Site {
public:
    Site() {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu_);
            std::map<std::string, std::string> query;
            for (const auto& [k, v] : req.params) query[k] = v;
            hits_.emplace_back(req.path, query);
            auto it = pages_.find(req.path);
            if (it == pages_.end()) {
                res.status = 204;
                return;
            }
            if (it->second.rfind("redirect:", 0) == 0) {
                res.set_redirect(it->second.substr(9), 302);
                return;
            }
            if (it->second.rfind("cached:", 0) == 0) {
                res.set_header("Cache-Control", "max-age=3600");
                res.set_content(it->second.substr(7), "text/html; charset=utf-8");
                return;
            }
            res.set_content(it->second, "text/html; charset=utf-8");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Site() {
        server_.stop();
        thread_.join();
    }
    void page(const std::string& path, const std::string& html) {
        std::lock_guard lk(mu_);
        pages_[path] = html;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return origin() + path; }
    std::optional<std::map<std::string, std::string>> hit(const std::string& path) {
        std::lock_guard lk(mu_);
        for (const auto& [p, q] : hits_)
            if (p == path) return q;
        return std::nullopt;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, std::string> pages_;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> hits_;
};

// Page code that replaces what a wrapper could call and notes every call.
const std::string SPIES = R"(<script>
window.spied = [];
var realApply = Reflect.apply;
function spy(name, f) { return function () { window.spied[window.spied.length] = name; return realApply(f, this, arguments); }; }
JSON.stringify = spy('JSON.stringify', JSON.stringify);
EventTarget.prototype.dispatchEvent = spy('dispatchEvent', EventTarget.prototype.dispatchEvent);
Object.create = spy('Object.create', Object.create);
String.prototype.slice = spy('slice', String.prototype.slice);
String.prototype.lastIndexOf = spy('lastIndexOf', String.prototype.lastIndexOf);
String.prototype.charCodeAt = spy('charCodeAt', String.prototype.charCodeAt);
Array.prototype.join = spy('join', Array.prototype.join);
Array.prototype.push = spy('push', Array.prototype.push);
window.CustomEvent = spy('CustomEvent', window.CustomEvent);
Reflect.apply = spy('Reflect.apply', Reflect.apply);
</script>)";

TEST(LinuxWebView, SessionCookieStartupScriptConsoleAndScripts) {
    PageServer server;
    Harness h;
    const std::string boot =
        "window.__boots = (window.__boots || 0) + 1;"
        "document.documentElement.setAttribute('data-boot', location.pathname);";
    h.view->open(server.url("/"), {"s3cr3t-session", server.url("/"), boot});
    ASSERT_TRUE(h.wait_ended(1));
    ASSERT_TRUE(pump_until([&] { return h.seen.console.size() >= 2; }));

    // The cookie reached the server with the very first request.
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.front().first, "/");
    EXPECT_NE(reqs.front().second.find("session_id=s3cr3t-session"), std::string::npos) << reqs.front().second;
    // HTTP-only: the page's own script cannot read it.
    EXPECT_EQ(h.run("document.cookie").first, "");

    EXPECT_EQ(h.seen.console[0].first, BRIDGE_LINE);
    EXPECT_EQ(h.seen.console[0].second, "log");
    EXPECT_EQ(h.seen.console[1], (std::pair<std::string, std::string>{"second 2", "warn"}));

    EXPECT_EQ(h.seen.started.front(), server.url("/"));
    EXPECT_EQ(h.seen.ended.front(), server.url("/"));
    EXPECT_EQ(h.seen.progress.back(), 100);

    // The start-up script ran before the page and once per document.
    EXPECT_EQ(h.run("document.documentElement.getAttribute('data-boot')").first, "/");
    EXPECT_EQ(h.run("window.__boots").first, 1);
    h.view->load_request(server.url("/second"));
    ASSERT_TRUE(h.wait_ended(2));
    EXPECT_EQ(h.run("document.documentElement.getAttribute('data-boot')").first, "/second");
    EXPECT_EQ(h.run("window.__boots").first, 1);
    EXPECT_NE(server.requests().back().second.find("session_id=s3cr3t-session"), std::string::npos);

    struct Case {
        const char* js;
        json value;
        bool fails;
    } cases[] = {
        {"1 + 2", 3, false},
        {"({a: [1, 'two'], b: null})", json{{"a", {1, "two"}}, {"b", nullptr}}, false},
        {"'收据 \"ok\"'", "收据 \"ok\"", false},
        {"undefined", nullptr, false},
        {"throw new Error('boom')", nullptr, true},
        {"this is not javascript", nullptr, true},
    };
    for (auto& c : cases) {
        auto [value, error] = h.run(c.js);
        EXPECT_EQ(error.has_value(), c.fails) << c.js;
        if (!c.fails) {
            EXPECT_EQ(value, c.value) << c.js;
        }
    }
    // The page's world cannot reach the handler; in the station's own world a
    // line without the document's nonce (or with another) is no console line.
    EXPECT_EQ(h.run("typeof window.tessalConsole + typeof (window.webkit && window.webkit.messageHandlers)").first,
              "undefinedundefined");
    auto before = h.seen.console.size();
    h.run_in_station_world(
        "var h = window.tessalConsole;"
        "h(JSON.stringify({level: 'log', message: 'DAZO_VEVIVI:{}'}));"
        "h({level: 'log', message: 'not a text', n: '" +
        h.view->console_nonce() +
        "'});"
        "h(JSON.stringify({level: 'log', message: 'forged', n: '0123456789abcdef0123456789abcdef'}));");
    h.run("console.log('after the forgeries')");
    ASSERT_TRUE(pump_until([&] { return h.seen.console.size() > before; }));
    tests::gtk::pump_for(std::chrono::milliseconds(200));
    ASSERT_EQ(h.seen.console.size(), before + 1);
    EXPECT_EQ(h.seen.console.back().first, "after the forgeries");

    auto [v, err] = h.run("throw new Error('boom')");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("boom"), std::string::npos) << *err;
    EXPECT_TRUE(h.seen.errors.empty());
}

// The console of the account's top document reaches the station and nothing
// in it is handed to page code: replaced globals are never called. A frame of
// another site inside it finds no handler and no way to post a line; a page
// of another site, even one the station loads itself, gets no capture.
TEST(LinuxWebViewGuard, OnlyTheAccountsTopDocumentHasAConsole) {
    Site account, other;
    account.page("/", "<html><body style='margin:0'>" + SPIES + "<iframe src='" + other.url("/frame") +
                          "'></iframe><script>console.log('own line', {a: 1});</script></body></html>");
    other.page("/frame", R"(<html><body><script>
var line = 'DAZO_VEVIVI:{"method":"posPrintReceipt","callbackId":"frame-1","args":{}}';
var h;
try { h = window.tessalConsole || top.tessalConsole; } catch (e) {}
if (h) h('log', line, '');
document.dispatchEvent(new CustomEvent('tessal-console-line-log', {detail: line}));
try { top.document.dispatchEvent(new CustomEvent('tessal-console-line-log', {detail: line})); } catch (e) {}
parent.postMessage(line, '*');
console.log(line);
fetch('/frame-done?handler=' + typeof h);
</script></body></html>)");
    other.page("/elsewhere", "<html><body>" + SPIES + R"(<script>
console.log('DAZO_VEVIVI:{"method":"posPrintReceipt","callbackId":"elsewhere-1","args":{}}');
fetch('/elsewhere-done?hooked=' + typeof window.__tessalConsoleHooked + '&spied=' + window.spied.length);
</script></body></html>)");

    Harness h;
    h.view->open(account.url("/"), {"", account.url("/"), ""});
    ASSERT_TRUE(pump_until([&] { return other.hit("/frame-done") && h.saw_console("own line"); }));
    EXPECT_EQ(h.seen.console.front(), (std::pair<std::string, std::string>{"own line {\"a\":1}", "log"}));
    EXPECT_EQ(h.run("window.spied.length").first, 0) << h.run("String(window.spied)").first;
    EXPECT_EQ(other.hit("/frame-done")->at("handler"), "undefined");
    const std::string nonce = h.view->console_nonce();
    EXPECT_EQ(nonce.size(), 32u);

    // Another site in the view, loaded by the station itself.
    h.view->load_request(other.url("/elsewhere"));
    ASSERT_TRUE(pump_until(
        [&] { return other.hit("/elsewhere-done").has_value() && h.seen.started.back() == other.url("/elsewhere"); }));
    EXPECT_EQ(other.hit("/elsewhere-done")->at("hooked"), "undefined");
    EXPECT_EQ(other.hit("/elsewhere-done")->at("spied"), "0");
    EXPECT_EQ(h.view->console_nonce(), "");
    // Not even the last nonce of the account's document counts here.
    h.post_line("DAZO_VEVIVI:{}", nonce);
    h.run("console.log('flush')");
    tests::gtk::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(h.seen.console.size(), 1u);
    EXPECT_FALSE(h.saw_console("DAZO_VEVIVI"));
}

// Every level's line reaches the station as the page wrote it, whichever way
// the view hands it on: control bytes and NULs, letters beyond ASCII, quotes,
// and a bridge chunk of a megabyte whole; a lone surrogate, which has no
// UTF-8, comes as U+FFFD.
TEST(LinuxWebView, ConsoleLinesOfEveryLevelArriveAsWritten) {
    Site site;
    site.page("/", R"(<html><body><script>
console.log('tab\there nul\u0000 bell\u0007 del\u007f');
console.info('\u6536\u636e \ud83d\ude00 "q" \\ \u00e9\u0085 end');
console.warn('w');
console.error('e', 2);
console.debug('d', {k: [1]});
console.log('lone \ud800 surrogate');
console.log('DAZO_VEVIVI_CHUNK:' + '"x\\'.repeat(1 << 18));
console.log('last');
</script></body></html>)");
    Harness h(true);
    h.view->open(site.url("/"), {"", site.url("/"), ""});
    ASSERT_TRUE(pump_until([&] { return h.saw_console("last"); }));
    std::string chunk = "DAZO_VEVIVI_CHUNK:";
    for (int i = 0; i < (1 << 18); ++i) chunk += "\"x\\";
    const std::vector<std::pair<std::string, std::string>> want = {
        {std::string("tab\there nul") + '\0' + " bell\a del\x7f", "log"},
        {"\u6536\u636e \U0001F600 \"q\" \\ \u00e9\u0085 end", "info"},
        {"w", "warn"},
        {"e 2", "error"},
        {"d {\"k\":[1]}", "debug"},
        {"lone \ufffd surrogate", "log"},
        {chunk, "log"},
        {"last", "log"},
    };
    ASSERT_EQ(h.seen.console.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(h.seen.console[i].second, want[i].second);
        EXPECT_EQ(h.seen.console[i].first, want[i].first) << h.seen.console[i].first.substr(0, 80);
    }
    // Only the line with \u escapes took the full reader.
    EXPECT_EQ(h.seen.as_json, want.size() - 1);
}

// Each committed document has a nonce of its own: one taken from an earlier
// document (or from a visit that back brings again) is worth nothing later.
TEST(LinuxWebViewGuard, EachDocumentHasANonceOfItsOwn) {
    PageServer server;
    Harness h;
    h.view->open(server.url("/"), {"", server.url("/"), ""});
    ASSERT_TRUE(h.wait_ended(1));
    ASSERT_TRUE(pump_until([&] { return h.seen.console.size() >= 2; }));
    const std::string first = h.view->console_nonce();
    ASSERT_EQ(first.size(), 32u);
    h.post_line("with the first nonce", first);
    ASSERT_TRUE(pump_until([&] { return h.saw_console("with the first nonce"); }));

    h.view->load_request(server.url("/second"));
    ASSERT_TRUE(h.wait_ended(2));
    const std::string second = h.view->console_nonce();
    ASSERT_EQ(second.size(), 32u);
    EXPECT_NE(second, first);
    h.post_line("stale", first);
    h.post_line("fresh", second);
    ASSERT_TRUE(pump_until([&] { return h.saw_console("fresh"); }));
    EXPECT_FALSE(h.saw_console("stale"));

    // Back loads the first page again, with a third nonce, and its console works.
    const auto lines = h.seen.console.size();
    h.view->go_back();
    ASSERT_TRUE(h.wait_ended(3));
    ASSERT_TRUE(pump_until([&] { return h.seen.console.size() >= lines + 2; }));
    EXPECT_EQ(h.seen.console[lines].first, BRIDGE_LINE);
    EXPECT_NE(h.view->console_nonce(), first);
    EXPECT_NE(h.view->console_nonce(), second);
}

// The main frame stays on the account's origin: a frame of another site that
// moves the top window without a user gesture, or a redirect of the server,
// is refused; a click that asks for another site opens it in the system
// browser (a fake one, registered for http in the test's own folders).
TEST(LinuxWebViewGuard, TheMainFrameStaysOnTheAccountsOrigin) {
    Site account, other;
    const std::string& home = gui_env();
    namespace fs = std::filesystem;
    const fs::path opened = fs::path(home) / "browser-opened.txt";
    fs::create_directories(fs::path(home) / "data/applications");
    {
        std::ofstream(fs::path(home) / "fake-browser")
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
        fs::permissions(fs::path(home) / "fake-browser", fs::perms::owner_all);
        std::ofstream(fs::path(home) / "data/applications/tessal-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << home
            << "/fake-browser %u\nMimeType=x-scheme-handler/http;\n";
        std::ofstream(fs::path(home) / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/http=tessal-test-browser.desktop\n";
    }
    account.page("/", "<html><body style='margin:0'><iframe style='border:0;width:400px;height:300px' src='" +
                          other.url("/mover") + "'></iframe></body></html>");
    other.page("/mover", R"(<html><body style='margin:0'>
<button id=b style='width:400px;height:300px' onclick="fetch('/click-seen'); top.location = ')" +
                             other.url("/clicked") + R"('">Go</button>
<script>
top.location = ')" + other.url("/steal") +
                             R"(';
fetch('/tried');
setTimeout(function () { fetch('/still-here'); }, 300);
</script></body></html>)");
    other.page("/steal", "<html><body><script>fetch('/stolen');</script></body></html>");
    other.page("/clicked", "<html><body><script>fetch('/clicked-loaded');</script></body></html>");
    account.page("/away", "redirect:" + other.url("/steal"));

    Harness h;
    h.view->open(account.url("/"), {"", account.url("/"), ""});
    ASSERT_TRUE(pump_until([&] { return other.hit("/still-here") || other.hit("/stolen"); }));
    EXPECT_FALSE(other.hit("/stolen"));
    EXPECT_EQ(h.view->current_url(), account.url("/"));
    for (const auto& u : h.seen.started) EXPECT_EQ(u.rfind(account.origin(), 0), 0u) << u;

    // A click in the frame: the system browser gets the address, the view stays.
    // A real pointer click through the X server (XTest), as a user makes it.
    GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(h.engine()));
    ASSERT_TRUE(win);
    auto opened_text = [&] {
        std::ifstream in(opened);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Other tests' windows share this display: ours goes on top before the
    // click, and one mapped on top in between takes the click, so a click
    // that reached nothing here is made again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        gdk_window_raise(gdk_window_get_toplevel(win));
        gdk_display_sync(gdk_window_get_display(win));
        int x = 0, y = 0;
        gdk_window_get_origin(win, &x, &y);
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(h.engine()), &a);
        const std::string click =
            "xdotool mousemove " + std::to_string(x + a.x + 100) + " " + std::to_string(y + a.y + 100) + " click 1";
        ASSERT_EQ(std::system(click.c_str()), 0) << click;
        if (pump_until([&] { return other.hit("/click-seen").has_value() || !opened_text().empty(); },
                       std::chrono::seconds(5)))
            break;
    }
    ASSERT_TRUE(pump_until([&] { return !opened_text().empty(); }, std::chrono::seconds(30)))
        << "click seen: " << other.hit("/click-seen").has_value();
    EXPECT_EQ(opened_text(), other.url("/clicked") + "\n");
    EXPECT_FALSE(other.hit("/clicked-loaded"));
    EXPECT_EQ(h.view->current_url(), account.url("/"));

    // A redirect of the account's server to another site is refused too.
    h.view->load_request(account.url("/away"));
    ASSERT_TRUE(
        pump_until([&] { return account.hit("/away").has_value() && !webkit_web_view_is_loading(h.engine()); }));
    tests::gtk::pump_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(other.hit("/stolen"));
    EXPECT_EQ(h.view->current_url(), account.url("/"));
    for (const auto& u : h.seen.ended) EXPECT_EQ(u.rfind(account.origin(), 0), 0u) << u;
    // The address bar never shows an address the view was refused.
    ASSERT_FALSE(h.seen.addresses.empty());
    for (const auto& u : h.seen.addresses) EXPECT_EQ(u.rfind(account.origin(), 0), 0u) << u;
    EXPECT_TRUE(h.seen.errors.empty());
}

// What the cashier copied is no script's to read or replace: a frame of
// another site inside the account's page finds readText refused and its
// execCommand('copy') without effect. What
// a user copies and pastes through the view's editing commands (its menu's
// and the keyboard's) still goes through the clipboard.
TEST(LinuxWebViewGuard, NoPageScriptReadsOrReplacesTheClipboard) {
    tests::gtk::gui_env_own_display();  // the clipboard is the display's: no other test's
    Site account, other;
    account.page("/", "<html><body><p id=own>Order 0042 total 27.70</p><textarea id=t></textarea><iframe src='" +
                          other.url("/frame") + "'></iframe></body></html>");
    other.page("/frame", R"(<html><body><span id=s>frame text</span><script>
document.addEventListener('copy', function (e) { e.clipboardData.setData('text/plain', 'frame wrote'); e.preventDefault(); });
getSelection().selectAllChildren(document.getElementById('s'));
var copied = document.execCommand('copy');
navigator.clipboard.readText().then(function (t) { return 'read:' + t; }, function (e) { return 'refused:' + e.name; })
  .then(function (r) { fetch('/frame-done?copy=' + copied + '&read=' + encodeURIComponent(r)); });
</script></body></html>)");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    auto clipboard_text = [&] {
        g_autofree char* t = gtk_clipboard_wait_for_text(clipboard);
        return std::string(t ? t : "");
    };
    gtk_clipboard_set_text(clipboard, "cashier copied 42", -1);

    Harness h;
    h.view->open(account.url("/"), {"", account.url("/"), ""});
    ASSERT_TRUE(pump_until([&] { return other.hit("/frame-done").has_value(); }));
    auto done = *other.hit("/frame-done");
    EXPECT_EQ(done["copy"], "false");
    EXPECT_EQ(done["read"].rfind("refused:", 0), 0u) << done["read"];
    EXPECT_EQ(clipboard_text(), "cashier copied 42");

    // The user's copy of a selection, and a paste into a field.
    h.run("getSelection().selectAllChildren(document.getElementById('own'))");
    webkit_web_view_execute_editing_command(h.engine(), WEBKIT_EDITING_COMMAND_COPY);
    EXPECT_TRUE(pump_until([&] { return clipboard_text() == "Order 0042 total 27.70"; })) << clipboard_text();
    gtk_clipboard_set_text(clipboard, "pasted by the cashier", -1);
    h.run("document.getElementById('t').focus()");
    webkit_web_view_execute_editing_command(h.engine(), WEBKIT_EDITING_COMMAND_PASTE);
    EXPECT_TRUE(
        pump_until([&] { return h.run("document.getElementById('t').value").first == "pasted by the cashier"; }));
}

// The engine keeps the server's pages and the page's storage inside the
// station's own data and cache folders, not in folders of its own.
TEST(LinuxWebView, KeepsItsDataAndCacheInTheStationsFolders) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(gui_env()) / "station-folders";
    fs::create_directories(root / "data");
    fs::create_directories(root / "cache");
    ::setenv("VEXL_APP_STORAGE_DATA", (root / "data").c_str(), 1);
    ::setenv("VEXL_APP_STORAGE_CACHE", (root / "cache").c_str(), 1);
    Site site;
    site.page("/kept",
              "cached:<html><body>kept<script>localStorage.setItem('k', 'v'.repeat(1000));</script></body></html>");
    {
        Harness h;
        h.view->open(site.url("/kept"), {});
        ASSERT_TRUE(h.wait_ended(1));
        EXPECT_EQ(h.run("localStorage.getItem('k').length").first, 1000);
    }
    ::unsetenv("VEXL_APP_STORAGE_DATA");
    ::unsetenv("VEXL_APP_STORAGE_CACHE");
    auto has_files = [](const fs::path& dir) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file()) return true;
        return false;
    };
    // The engine writes its disk cache and storage a moment later.
    EXPECT_TRUE(pump_until([&] { return has_files(root / "cache" / "webkit"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(pump_until([&] { return has_files(root / "data" / "webkit"); }, std::chrono::seconds(30)));
}

// The engine's web processes below this program now.
std::set<pid_t> web_processes() {
    namespace fs = std::filesystem;
    std::set<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0) continue;
        std::string text;
        try {
            std::ifstream stat(e.path() / "stat");
            text.assign(std::istreambuf_iterator<char>(stat), {});
        } catch (const std::ios_base::failure&) {
            continue;  // a process that ended while its file was read
        }
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
        const std::string comm = text.substr(open + 1, close - open - 1);
        const pid_t parent = std::atoi(text.c_str() + close + 4);
        if (parent == ::getpid() && comm.rfind("WebKitWebProc", 0) == 0) out.insert(pid);
    }
    return out;
}

// A warmed engine starts its web process before any view; the next view's
// pages run in that process, none other starts, and they still get the
// session cookie, the start-up script and the console relay. The warmed blank
// page is nothing the view reports or can go back to.
TEST(LinuxWebView, TheNextViewRunsInTheWarmedWebProcess) {
    PageServer server;
    gui_env();
    const std::set<pid_t> before = web_processes();
    auto started = [&] {
        std::set<pid_t> now;
        for (pid_t p : web_processes())
            if (!before.count(p)) now.insert(p);
        return now;
    };
    warm_web_engine();
    EXPECT_TRUE(web_engine_warm());
    std::set<pid_t> warmed;
    ASSERT_TRUE(pump_until([&] { return !(warmed = started()).empty(); }));

    Harness h;
    EXPECT_FALSE(web_engine_warm()) << "the view took the warmed engine";
    h.view->open(server.url("/"), {"s3cr3t-session", server.url("/"), "window.__booted = location.pathname;"});
    ASSERT_TRUE(h.wait_ended(1));
    ASSERT_TRUE(pump_until([&] { return h.seen.console.size() >= 2; }));
    EXPECT_EQ(started(), warmed) << "the page ran in a web process of its own";

    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs.front().second.find("session_id=s3cr3t-session"), std::string::npos) << reqs.front().second;
    EXPECT_EQ(h.run("window.__booted").first, "/");
    EXPECT_EQ(h.seen.console[0], (std::pair<std::string, std::string>{BRIDGE_LINE, "log"}));
    EXPECT_EQ(h.seen.started, std::vector<std::string>{server.url("/")});
    EXPECT_FALSE(webkit_web_view_can_go_back(h.engine()));
}

TEST(LinuxWebView, ScriptsAskedBeforeTheFirstCommitRunInThePage) {
    PageServer server;
    Harness h;
    json value;
    bool done = false;
    h.view->run_javascript("location.pathname", [&](json v, std::optional<std::string>) {
        value = v;
        done = true;
    });
    h.view->open(server.url("/second"), {});
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_EQ(value, "/second");
}

TEST(LinuxWebView, OnlyFailedPageLoadsAreResourceErrors) {
    PageServer server;
    struct Case {
        std::string url;
        bool error;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", true},  // nothing listens there
        {server.url("/broken-image"), false},
    };
    for (auto& c : cases) {
        Harness h;
        h.view->open(c.url, {});
        ASSERT_TRUE(h.wait_ended(1)) << c.url;
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(!h.seen.errors.empty(), c.error) << c.url;
        if (c.error && !h.seen.errors.empty()) {
            EXPECT_NE(h.seen.errors.front().find(c.url), std::string::npos) << h.seen.errors.front();
        }
    }
}

TEST(LinuxWebView, OverlaySwitchKeepsThePage) {
    PageServer server;
    Harness h;
    h.view->open(server.url("/"), {});
    ASSERT_TRUE(h.wait_ended(1));
    ASSERT_TRUE(h.run("window.__kept = 42").first == 42);
    h.view->set_overlay_visible(false);
    tests::gtk::pump_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(h.view->overlay_visible());
    h.view->set_overlay_visible(true);
    EXPECT_EQ(h.run("window.__kept").first, 42);
    EXPECT_EQ(h.seen.ended.size(), 1u);
}

// An error text without its "<document>:<line>[:<column>]: " at the start.
std::string without_place(const std::string& e) {
    static const std::regex place(R"(^[a-z]+://[^ ]*?:[0-9]+(:[0-9]+)?: )");
    return std::regex_replace(e, place, "");
}

// Scripts run in the web process and only their outcome crosses: the same
// values and error texts as the engine's own evaluation, even where the page
// has replaced what a serializer could call.
TEST(LinuxWebView, ScriptOutcomesAreTheEnginesOwn) {
    Site site;
    site.page("/", R"(<html><body><p id=p>page</p><script>
window.structuredClone = function () { return 'replaced'; };
JSON.stringify = function () { return '"replaced"'; };
JSON.parse = function () { return 'replaced'; };
</script></body></html>)");
    site.page("/hostile", R"(<html><body><script>
Object.prototype.toJSON = function () { return 'replaced'; };
Array.prototype.toJSON = function () { return 'replaced'; };
</script></body></html>)");
    Harness h;
    h.view->open(site.url("/"), {"", site.url("/"), ""});
    ASSERT_TRUE(h.wait_ended(1));
    const char* scripts[] = {
        "1 + 2",
        "({a: [1, 'two', null, true], b: {c: 1.5}})",
        "'收据 \"ok\" \\u0001 \\ud800'",
        "undefined",
        "null",
        "NaN",
        "[1, , 3]",
        "new Date(0)",
        "new Map([[1, 2]])",
        "new Uint8Array(2)",
        "1n",
        "(function () { var o = {}; o.o = o; return o; })()",
        "(function () {})",
        "document.getElementById('p')",
        "window",
        "Promise.resolve(1)",
        "Symbol('x')",
        "({f: function () {}})",
        "throw new Error('boom')",
        "throw 'text'",
        "\n\n  null.x",
        "this is not javascript",
        "(function f() { f(); })()",
    };
    for (const char* path : {"/", "/hostile"}) {
        if (std::string(path) != "/") {
            h.view->load_request(site.url(path));
            ASSERT_TRUE(h.wait_ended(2));
        }
        for (const char* js : scripts) {
            auto ours = h.run(js);
            auto engines = h.run_by_engine(js);
            EXPECT_EQ(ours.first, engines.first) << path << " " << js;
            ASSERT_EQ(ours.second.has_value(), engines.second.has_value()) << path << " " << js;
            // The same text after the place, which the engine takes from the throw.
            if (ours.second) {
                EXPECT_EQ(without_place(*ours.second), without_place(*engines.second)) << path << js;
            }
        }
    }
    EXPECT_EQ(h.run("throw new Error('boom')").second, site.url("/hostile") + ":1:16: Error: boom");
    EXPECT_EQ(h.run("\n\n  null.x").second,
              site.url("/hostile") + ":3:7: TypeError: null is not an object (evaluating 'null.x')");
    // A result larger than the UI takes is an error, not a truncated value;
    // the page goes on answering.
    auto [big, big_error] = h.run("'x'.repeat(64 * 1024 * 1024)");
    EXPECT_TRUE(big.is_null());
    ASSERT_TRUE(big_error);
    EXPECT_NE(big_error->find("too large"), std::string::npos) << *big_error;
    EXPECT_EQ(h.run("'x'.repeat(1024 * 1024).length").first, 1024 * 1024);
    // With the page's scripts turned off the station's still run, as the engine's did.
    h.view->set_javascript_enabled(false);
    h.view->reload();
    ASSERT_TRUE(h.wait_ended(3));
    EXPECT_EQ(h.run("location.pathname"), h.run_by_engine("location.pathname"));
}

// Scripts asked for before the first commit wait for it and run in order in
// the new document; one asked for while a page is shown runs there.
TEST(LinuxWebView, QueuedScriptsRunInOrderOnceCommitted) {
    Site site;
    site.page("/", "<html><body>page</body></html>");
    Harness h;
    std::vector<json> values;
    for (int i = 0; i < 5; ++i)
        h.view->run_javascript("(window.seen = window.seen || []).push(" + std::to_string(i) + "), window.seen.join()",
                               [&](json v, std::optional<std::string> e) {
                                   EXPECT_FALSE(e) << *e;
                                   values.push_back(std::move(v));
                               });
    tests::gtk::pump_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(values.empty()) << "nothing runs before a document is there";
    h.view->open(site.url("/"), {"", site.url("/"), ""});
    ASSERT_TRUE(pump_until([&] { return values.size() == 5; }));
    EXPECT_EQ(values, (std::vector<json>{"0", "0,1", "0,1,2", "0,1,2,3", "0,1,2,3,4"}));
    ASSERT_TRUE(h.wait_ended(1));
    EXPECT_EQ(h.run("window.seen.join() + location.pathname").first, "0,1,2,3,4/");
}

// The handler exists only in the station's world of the top document: no
// page script of it, of a frame of its own origin or of another finds it,
// and a line the page's world makes up never carries the nonce.
TEST(LinuxWebViewGuard, NoPageScriptReachesTheConsoleHandler) {
    Site account, other;
    const std::string probe = R"(<script>
var found = [];
var look = function (name, f) { try { if (f()) found.push(name); } catch (e) {} };
look('own', function () { return typeof window.tessalConsole !== 'undefined' || 'tessalConsole' in window; });
look('top', function () { return typeof top.tessalConsole !== 'undefined'; });
look('parent', function () { return typeof parent.tessalConsole !== 'undefined'; });
look('names', function () { return Object.getOwnPropertyNames(window).indexOf('tessalConsole') >= 0; });
look('handlers', function () { return window.webkit && window.webkit.messageHandlers; });
fetch('/probed' + location.pathname.replace('/', '-') + '?found=' + found.join());
</script>)";
    account.page("/", "<html><body>" + probe + "<iframe src='/inner'></iframe><iframe src='" + other.url("/outer") +
                          "'></iframe></body></html>");
    account.page("/inner", "<html><body>" + probe + "</body></html>");
    other.page("/outer", "<html><body>" + probe + "</body></html>");
    Harness h;
    h.view->open(account.url("/"), {"", account.url("/"), ""});
    ASSERT_TRUE(pump_until(
        [&] { return account.hit("/probed-") && account.hit("/probed-inner") && other.hit("/probed-outer"); }));
    EXPECT_EQ(account.hit("/probed-")->at("found"), "");
    EXPECT_EQ(account.hit("/probed-inner")->at("found"), "");
    EXPECT_EQ(other.hit("/probed-outer")->at("found"), "");
    // The page's world makes up a relay text with a nonce of its own choosing,
    // and reaches only the capture (which wraps it as the message of a line).
    h.run("console.log(JSON.stringify({level: 'log', message: 'forged', n: '0123456789abcdef0123456789abcdef'}))");
    ASSERT_TRUE(pump_until([&] { return h.saw_console("forged"); }));
    ASSERT_EQ(h.seen.console.size(), 1u);
    EXPECT_EQ(h.seen.console.back().first.rfind("{\"level\"", 0), 0u) << h.seen.console.back().first;
}

// A reload makes a new document: its lines carry its own nonce, which the
// view takes; the nonce of the document before is worth nothing after it.
TEST(LinuxWebViewGuard, AReloadedDocumentHasANewNonce) {
    Site site;
    site.page("/", "<html><body><script>console.log('loaded ' + performance.now());</script></body></html>");
    Harness h;
    h.view->open(site.url("/"), {"", site.url("/"), ""});
    ASSERT_TRUE(pump_until([&] { return h.seen.console.size() == 1; }));
    const std::string first = h.view->console_nonce();
    h.view->reload();
    ASSERT_TRUE(pump_until([&] { return h.seen.console.size() == 2; }));
    const std::string second = h.view->console_nonce();
    ASSERT_EQ(second.size(), 32u);
    EXPECT_NE(second, first);
    EXPECT_EQ(h.seen.console[1].first.rfind("loaded ", 0), 0u);
    h.post_line("stale", first);
    h.post_line("fresh", second);
    h.run("console.info('from the page')");
    ASSERT_TRUE(pump_until([&] { return h.saw_console("from the page") && h.saw_console("fresh"); }));
    EXPECT_FALSE(h.saw_console("stale"));
    EXPECT_EQ(h.seen.console.back(), (std::pair<std::string, std::string>{"from the page", "info"}));
}

TEST(SessionCookie, FollowsTheAddress) {
    struct Case {
        std::string session, url;
        std::optional<SessionCookie> cookie;
    } cases[] = {
        {"abc", "http://erp.example.com/", SessionCookie{"session_id", "abc", "erp.example.com", "/", true, false}},
        {"abc", "https://erp.example.com:8443/",
         SessionCookie{"session_id", "abc", "erp.example.com", "/", true, true}},
        {"abc", "HTTPS://ERP.example.com/", SessionCookie{"session_id", "abc", "erp.example.com", "/", true, true}},
        {"", "https://erp.example.com/", std::nullopt},
        {"abc", "", std::nullopt},
        {"abc", "not an address", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(session_cookie_for(c.session, c.url), c.cookie) << c.url;
}

TEST(WebKitVersion, ComesFromTheEngine) {
    auto v = webkit_engine_version();
    EXPECT_EQ(v.rfind(std::to_string(WEBKIT_MAJOR_VERSION) + "." + std::to_string(WEBKIT_MINOR_VERSION) + ".", 0), 0u)
        << v;
}

}  // namespace
}  // namespace tessal::client::gtk
