// The Linux web view against a page served on loopback: the session cookie,
// the start-up script in every document, console lines byte for byte,
// scripts with results, and which load failures count as resource errors.
#include <atomic>
#include <mutex>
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

#include "client/gtk/webview.hpp"
#include "tests/gtk/gui_env.hpp"

namespace tessal::client::gtk {
namespace {

using tests::gtk::gui_env;
using tests::gtk::pump_until;
using json = nlohmann::json;

// The bridge line the web client writes: quotes, markup characters and
// Chinese text must all arrive unchanged.
const std::string BRIDGE_LINE =
    R"(DAZO_VEVIVI:{"id":"7","method":"printReceipt","params":{"text":"收据 \"A&B\" <ok> \\n 100%"}})";

// The handlers run on httplib's threads while the test reads the result on its own, so the request
// list is shared under mu_. A handler records the path and Cookie header before it answers, which
// means a page that has loaded has its request on the list.
class PageServer {
public:
    PageServer() {
        // Dumping the line as JSON escapes its quotes and backslashes, so it can stand inside the
        // script below. The Chinese text stays as UTF-8, which is why the reply names its charset.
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
            // The page itself loads while its image cannot, which separates a failed part of a
            // page from a failed page.
            res.set_content("<html><body><img src='http://127.0.0.1:1/none.png'>page with a broken image</body></html>",
                            "text/html; charset=utf-8");
        });
        // The port is bound here, before the thread starts, so url() has a real port as soon as
        // the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The loop that follows holds the constructor until the server runs. A test can then load
        // a page at once, and the destructor's stop() meets a running server.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PageServer() {
        // Stopping makes listen_after_bind return; joining first would wait forever.
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Returns a copy taken under the lock, so the caller can walk it while further requests come
    // in.
    std::vector<std::pair<std::string, std::string>> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    void record(const httplib::Request& req) {
        std::lock_guard lk(mu_);
        // A request without the header is still recorded, with an empty string for its cookie.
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
    // The port is still 0 here, so the kernel picks a free one. getsockname reads back which, and
    // closing the socket leaves it without a listener.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// What the view reported, in order of arrival. The console pairs hold the message first and its
// level second.
struct Seen {
    std::vector<std::string> started, ended, errors;
    std::vector<std::pair<std::string, std::string>> console;
    std::vector<int> progress;
};

// A view in a shown window with its events collected in seen. The callbacks capture this, so a
// Harness must stay where it was built for as long as its view lives.
struct Harness {
    Seen seen;
    GtkWidget* window = nullptr;
    std::unique_ptr<LinuxWebView> view;

    Harness() {
        gui_env();
        WebViewEvents ev;
        ev.page_started = [this](const std::string& u) { seen.started.push_back(u); };
        ev.page_ended = [this](const std::string& u) { seen.ended.push_back(u); };
        ev.resource_error = [this](const std::string& d) { seen.errors.push_back(d); };
        ev.console = [this](const std::string& m, const std::string& l) { seen.console.emplace_back(m, l); };
        ev.progress = [this](int p) { seen.progress.push_back(p); };
        // The events are moved into the view, so the callbacks have to be set before this line.
        view = std::make_unique<LinuxWebView>(std::move(ev));
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        gtk_container_add(GTK_CONTAINER(window), view->widget());
        gtk_widget_show(window);
    }
    ~Harness() {
        // The view goes before the window, because destroying a GTK container destroys the widgets
        // inside it too. seen is still alive at this point if a last event arrives.
        view.reset();
        gtk_widget_destroy(window);
    }

    // Runs a script and waits for its outcome.
    std::pair<json, std::optional<std::string>> run(const std::string& js) {
        bool done = false;
        std::pair<json, std::optional<std::string>> out;
        view->run_javascript(js, [&](json v, std::optional<std::string> e) {
            out = {std::move(v), std::move(e)};
            // Set after out is filled, so the wait below cannot end with half a result.
            done = true;
        });
        EXPECT_TRUE(pump_until([&] { return done; }));
        return out;
    }
    // count is the total since the Harness was made, not the number still to come: after one page,
    // the next load is awaited with 2.
    bool wait_ended(std::size_t count) {
        return pump_until([&] { return seen.ended.size() >= count; });
    }
};

TEST(LinuxWebView, SessionCookieStartupScriptConsoleAndScripts) {
    PageServer server;
    Harness h;
    // The counter lives on window, which a new document starts afresh. It therefore reads 1 after
    // both loads if the script ran once in each, and would read 2 if it ran twice in one.
    const std::string boot = "window.__boots = (window.__boots || 0) + 1;"
                             "document.documentElement.setAttribute('data-boot', location.pathname);";
    h.view->open(server.url("/"), {"s3cr3t-session", server.url("/"), boot});
    ASSERT_TRUE(h.wait_ended(1));
    // Console lines are reported apart from the end of the page, so they get their own wait before
    // console[0] and console[1] are read.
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
    // The page passed a string and a number; they arrive as one line joined by a space.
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
    // The server records requests for its three pages alone, so the last entry is the one for the
    // second page.
    EXPECT_NE(server.requests().back().second.find("session_id=s3cr3t-session"), std::string::npos);

    // undefined gives null without an error, so a failure is told by the error and not by a null
    // value. The value of a failing script is not compared.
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
    // A line posted to the handler without the view's nonce (as a frame of
    // another origin can) is not a console line; the page's own still are.
    auto before = h.seen.console.size();
    // One post carries no nonce and one carries a made-up nonce. The genuine console line comes
    // last, so its arrival means both posts were made before it.
    h.run("window.webkit.messageHandlers.tessalConsole.postMessage("
          "JSON.stringify({level: 'log', message: 'DAZO_VEVIVI:{\\\"method\\\":\\\"posPrintReceipt\\\"}'}));"
          "window.webkit.messageHandlers.tessalConsole.postMessage("
          "JSON.stringify({level: 'log', message: 'forged', n: '0123456789abcdef0123456789abcdef'}));"
          "console.log('after the forgeries')");
    ASSERT_TRUE(pump_until([&] { return h.seen.console.size() > before; }));
    // Gives a wrongly accepted line time to show up before the count is required to have grown by
    // exactly one.
    tests::gtk::pump_for(std::chrono::milliseconds(200));
    ASSERT_EQ(h.seen.console.size(), before + 1);
    EXPECT_EQ(h.seen.console.back().first, "after the forgeries");

    auto [v, err] = h.run("throw new Error('boom')");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("boom"), std::string::npos) << *err;
    // Scripts that threw or did not parse have run by now, and none of them counts as a resource
    // error.
    EXPECT_TRUE(h.seen.errors.empty());
}

// The script is asked for before open(), so the path it returns shows that it waited for the
// opened page instead of running in an empty document.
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
        // A new Harness for each case, so errors from the first cannot be counted in the second.
        Harness h;
        h.view->open(c.url, {});
        // A load that fails is expected to end as well, so the same wait serves both cases.
        ASSERT_TRUE(h.wait_ended(1)) << c.url;
        // The condition is never true, so this simply runs the main loop for 300 ms, in case an
        // error is reported after the page has ended.
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(!h.seen.errors.empty(), c.error) << c.url;
        // EXPECT does not stop the test, so the list is checked again before front() is used.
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
    // The assignment yields 42 itself. The mark lives on window and would be lost if hiding or
    // showing the view loaded the page again.
    ASSERT_TRUE(h.run("window.__kept = 42").first == 42);
    h.view->set_overlay_visible(false);
    tests::gtk::pump_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(h.view->overlay_visible());
    h.view->set_overlay_visible(true);
    EXPECT_EQ(h.run("window.__kept").first, 42);
    // Still one ended page: the switch caused no second load.
    EXPECT_EQ(h.seen.ended.size(), 1u);
}

// The last flag follows the scheme, true for https and false for http. The host is lowered and
// port 8443 is left out of the domain. An empty session or an address that does not parse gives no
// cookie.
TEST(SessionCookie, FollowsTheAddress) {
    struct Case {
        std::string session, url;
        std::optional<SessionCookie> cookie;
    } cases[] = {
        {"abc", "http://erp.example.com/", SessionCookie{"session_id", "abc", "erp.example.com", "/", true, false}},
        {"abc", "https://erp.example.com:8443/", SessionCookie{"session_id", "abc", "erp.example.com", "/", true, true}},
        {"abc", "HTTPS://ERP.example.com/", SessionCookie{"session_id", "abc", "erp.example.com", "/", true, true}},
        {"", "https://erp.example.com/", std::nullopt},
        {"abc", "", std::nullopt},
        {"abc", "not an address", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(session_cookie_for(c.session, c.url), c.cookie) << c.url;
}

TEST(WebKitVersion, ComesFromTheEngine) {
    auto v = webkit_engine_version();
    // Searching backwards from position 0 can match at the start alone, so 0 means "begins with".
    // The macros come from the headers compiled against; the dot after the minor number keeps 2.4
    // from matching 2.44.
    EXPECT_EQ(v.rfind(std::to_string(WEBKIT_MAJOR_VERSION) + "." + std::to_string(WEBKIT_MINOR_VERSION) + ".", 0), 0u) << v;
}

}  // namespace
}  // namespace tessal::client::gtk
