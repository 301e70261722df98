/*
 * Gives tests a port number for connection failures and a way to read what one logger wrote while
 * a scope was running. LogCapture hooks a sink into the logger on construction and undoes that on
 * destruction, so it must be created before the code under test runs.
 */
#pragma once
// Helpers shared by the RPC client suites: a closed loopback port and a
// capture of one logger's records.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "platform/net.hpp"

namespace tessal::tests {

// A loopback port with nothing listening on it.
inline int closed_port() {
    // Port 0 lets the system choose a free port. A return value of 0 means that listening failed.
    auto listening = tessal::platform::net::listen_loopback(0);
    if (!listening.socket) return 0;
    return listening.port;
}

class LogCapture {
public:
    explicit LogCapture(const std::string& logger) : logger_(core::logging::get_logger(logger)) {
        handler_ = std::make_shared<Sink>();
        logger_.add_handler(handler_);
        previous_ = logger_.level();
        logger_.set_level(core::logging::DEBUG);
    }
    ~LogCapture() {
        logger_.remove_handler(handler_);
        logger_.set_level(previous_);
    }
    std::vector<core::logging::Record> records() const {
        // Records may be emitted from other threads, so the list is copied under the same lock
        // that emit takes.
        std::lock_guard lock(handler_->mu);
        return handler_->records;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : records()) out.push_back(r.message);
        return out;
    }

private:
    struct Sink : core::logging::Handler {
        mutable std::mutex mu;
        std::vector<core::logging::Record> records;
        void emit(const core::logging::Record& r) override {
            std::lock_guard lock(mu);
            records.push_back(r);
        }
    };
    core::logging::Logger& logger_;
    std::shared_ptr<Sink> handler_;
    // The level found at construction, put back by the destructor so that DEBUG does not leak into
    // later tests.
    std::optional<int> previous_;
};

}  // namespace tessal::tests
