#pragma once
// Small pieces shared by the bridge tests: a raw HTTP exchange that keeps the
// answer byte for byte, a log capture, a free-port finder and a served bridge.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fixtures/tcp_capture.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "platform/net.hpp"
#include "services/webportal.hpp"

namespace webportal_test {

struct Answer {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
    std::string raw;
    bool complete = false;  // the head was complete

    std::vector<std::string> header_names() const {
        std::vector<std::string> n;
        for (auto& h : headers) n.push_back(h.first);
        return n;
    }
    std::string header(const std::string& name) const {
        for (auto& h : headers)
            if (h.first == name) return h.second;
        return "";
    }
};

inline Answer parse_answer(const std::string& raw) {
    Answer a;
    a.raw = raw;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.complete = true;
    std::string head = raw.substr(0, end);
    a.body = raw.substr(end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        auto nl = head.find("\r\n", pos);
        std::string line = head.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (first) {
            a.status_line = line;
            first = false;
        } else {
            auto c = line.find(": ");
            a.headers.emplace_back(line.substr(0, c), c == std::string::npos ? "" : line.substr(c + 2));
        }
        if (nl == std::string::npos) break;
        pos = nl + 2;
    }
    return a;
}

// ---- the client's sockets ----------------------------------------------------

namespace net = tessal::platform::net;

inline int connect_to(int port) {
    const auto address = net::ipv4_address("127.0.0.1", port);
    net::Socket sock;
    if (!address || net::connect_blocking(*address, sock) != 0) return -1;
    return sock.release();
}

// Two connected stream sockets: both ends of a loopback connection.
inline bool connected_pair(int fds[2]) {
    auto listening = net::listen_loopback(0, {.backlog = 1});
    if (!listening.socket) return false;
    fds[0] = connect_to(listening.port);
    int err = 0;
    fds[1] = fds[0] < 0 ? -1 : net::accept(listening.socket.get(), err);
    if (fds[1] < 0 && fds[0] >= 0) net::close(fds[0]);
    return fds[1] >= 0;
}

// Reads until the server closes, however long that takes on a busy machine:
// an answer that comes late is an answer, one that never comes is a failure
// (the test's own time-out ends it).
inline std::string read_to_close(int fd) {
    std::string out;
    for (;;) {
        if (!net::readable_within(fd, -1)) break;
        char buf[65536];
        const long n = net::receive(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The request with "Host: 127.0.0.1:<port>" after its first line, unless it names a host.
inline std::string with_host(std::string request, int port) {
    const std::string lower = tessal::core::text::lower(request.substr(0, request.find("\r\n\r\n")));
    if (lower.find("\r\nhost:") != std::string::npos) return request;
    auto eol = request.find("\r\n");
    if (eol == std::string::npos) return request;
    return request.insert(eol + 2, "Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
}

// Sends the bytes as they are and returns the answer.
inline Answer http_exchange(int port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0) return {};
    net::write_all(fd, request);
    std::string raw = read_to_close(fd);
    net::close(fd);
    return parse_answer(raw);
}

struct LogCapture : tessal::core::logging::Handler {
    struct Line {
        int level;
        std::string message;
        bool has_failure;
    };
    std::mutex mu;
    std::vector<Line> lines;
    tessal::core::logging::Logger& logger;

    LogCapture() : logger(tessal::core::logging::get_logger("services.webportal")) {}
    void emit(const tessal::core::logging::Record& r) override {
        std::lock_guard l(mu);
        lines.push_back({r.level, r.message, r.failure.has_value()});
    }
    std::vector<Line> snapshot() {
        std::lock_guard l(mu);
        return lines;
    }
    std::vector<std::string> messages(int min_level = tessal::core::logging::INFO) {
        std::vector<std::string> m;
        for (auto& l : snapshot())
            if (l.level >= min_level) m.push_back(l.message);
        return m;
    }
    void clear() {
        std::lock_guard l(mu);
        lines.clear();
    }
};

// Attached to the module's logger for the lifetime of the returned pointer.
struct ScopedCapture {
    std::shared_ptr<LogCapture> cap = std::make_shared<LogCapture>();
    ScopedCapture() {
        cap->logger.set_level(tessal::core::logging::DEBUG);
        cap->logger.add_handler(cap);
    }
    ~ScopedCapture() { cap->logger.remove_handler(cap); }
    LogCapture* operator->() { return cap.get(); }
};

// A bridge server on a system port, serving on a thread of the test.
struct ServedBridge {
    std::shared_ptr<tessal::services::webportal::VeviviHttpServer> server;
    std::thread serving;
    ServedBridge(tessal::services::webportal::OnVevivi cb, std::string origin) {
        server = std::make_shared<tessal::services::webportal::VeviviHttpServer>(
            std::move(cb), tessal::services::webportal::VeviviHttpServerOptions{.allowed_origin = std::move(origin)});
        serving = std::thread([s = server] { s->serve_forever(); });
    }
    ~ServedBridge() {
        server->shutdown();
        server->server_close();
        serving.join();
    }
    ServedBridge(const ServedBridge&) = delete;
    ServedBridge& operator=(const ServedBridge&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/dazo_vevivi"; }
};

}  // namespace webportal_test
