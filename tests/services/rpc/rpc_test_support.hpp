#pragma once
// Helpers shared by the RPC client suites: a closed loopback port and a
// capture of one logger's records.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.hpp"

namespace tessal::tests {

// A loopback port with nothing listening on it.
inline int closed_port() {
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
#else
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
#ifdef _WIN32
    ::closesocket(fd);
#else
    ::close(fd);
#endif
    return ntohs(addr.sin_port);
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
    std::optional<int> previous_;
};

}  // namespace tessal::tests
