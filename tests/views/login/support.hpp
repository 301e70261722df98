#pragma once
// What the login and account view tests share: a server that answers late
// (it forwards to a fake server after a pause), the capture of the views'
// log lines, and a look at a control as the user sees it.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "tests/models/support.hpp"
#include "ui/testing/test_client.hpp"

namespace tessal::tests::views {

// Forwards every POST to `target` after `delay`, cookies included.
class SlowProxy {
public:
    SlowProxy(std::string target, std::chrono::milliseconds delay) : target_(std::move(target)), delay_(delay) {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::this_thread::sleep_for(delay_);
            httplib::Client cli(target_);
            httplib::Headers headers;
            for (const auto& [k, v] : req.headers)
                if (k == "Cookie" || k == "Authorization") headers.emplace(k, v);
            auto r = cli.Post(req.path, headers, req.body, req.get_header_value("Content-Type"));
            if (!r) {
                res.status = 502;
                return;
            }
            res.status = r->status;
            for (const auto& [k, v] : r->headers)
                if (k == "Set-Cookie") res.headers.emplace(k, v);
            res.set_content(r->body, r->get_header_value("Content-Type"));
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SlowProxy() {
        server_.stop();
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::string target_;
    std::chrono::milliseconds delay_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Records of the "views" loggers while alive.
struct ViewLog {
    std::shared_ptr<models::testing::CaptureHandler> handler = std::make_shared<models::testing::CaptureHandler>();
    ViewLog() { core::logging::get_logger("views").add_handler(handler); }
    ~ViewLog() { core::logging::get_logger("views").remove_handler(handler); }
    std::vector<std::string> all() {
        std::vector<std::string> out;
        for (int level : {core::logging::WARNING, core::logging::ERROR})
            for (auto& m : handler->messages(level)) out.push_back(m);
        return out;
    }
};

inline bool shown(const ui::testing::TestClient& c, const ui::ControlPtr& control) {
    return c.visible(c.element(control));
}

}  // namespace tessal::tests::views
