// The test page server and the display test.
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/display_host.hpp"
#include "services/patronscreen.hpp"
#include "services/patronscreen/internal.hpp"

namespace tessal::services::patronscreen {

namespace fs = std::filesystem;
using namespace internal;

namespace detail {
// ---- the test page ----

const std::string TEST_PAGE =
    "<!DOCTYPE html><html><head><meta charset='utf-8'/><title>pos_patronscreen_test</title><style>html,body{margin:0;"
    "height:100%;background:#1a1a1a;color:#fff;display:flex;align-items:center;justify-content:center;font:clamp(24px,"
    "4vw,48px) sans-serif}</style></head><body>Customer Display Test<br/>\xE5\xAE\xA2\xE6\x98\xBE\xE6\xB5\x8B\xE8\xAF"
    "\x95</body></html>";

// Held by shared_ptr, because the serving and stopping threads may outlive the TestPageServer that
// made it.
struct TestPageServer::Impl {
    httplib::Server server;
    std::thread serve;
    int port = -1;
};

// Handlers are set and the port is bound before the thread starts, so port() and url() are valid
// once the constructor returns. A failed bind throws before a thread exists.
TestPageServer::TestPageServer() : impl_(std::make_shared<Impl>()) {
    auto& srv = impl_->server;
    // Runs before routing: Unhandled lets a GET go on to the page, while other methods, HEAD among
    // them, end here with 501.
    srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET") return httplib::Server::HandlerResponse::Unhandled;
        res.status = 501;
        res.set_content("Unsupported method", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content(TEST_PAGE, "text/html; charset=utf-8");
    });
    impl_->port = srv.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw Error(_("Could not start the display test page server"), ErrorKind::refused);
    // The thread holds its own share of Impl, so the server lives for as long as it listens.
    auto impl = impl_;
    impl_->serve = std::thread([impl] { impl->server.listen_after_bind(); });
    // Destroying a joinable std::thread terminates the program, and nothing joins this one.
    impl_->serve.detach();
}

// Gives up this object's share but does not stop the server; that takes stop_later.
TestPageServer::~TestPageServer() = default;

int TestPageServer::port() const { return impl_->port; }

std::string TestPageServer::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/pos_patronscreen_test";
}

// Returns at once and stops the server from a thread of its own after the delay. An exception
// leaving that thread would end the program, hence the catch.
void TestPageServer::stop_later(int linger_ms) {
    auto impl = impl_;
    std::thread([impl, linger_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
        try {
            impl->server.stop();
        } catch (...) {}
    }).detach();
}

}  // namespace detail

// The server is stopped with a delay on both paths: the browser may fetch the page after the show
// call has returned. A failure is rethrown unchanged.
DisplayResult test_display(DisplayFacade& facade, long long device_id) {
    detail::TestPageServer server;
    try {
        auto result = show_display_and_go_to_url(facade, {.url = server.url(), .display_id = device_id});
        server.stop_later();
        return result;
    } catch (...) {
        server.stop_later();
        throw;
    }
}

}  // namespace tessal::services::patronscreen
