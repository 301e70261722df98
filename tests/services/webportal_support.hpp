#pragma once
// Small pieces shared by the bridge tests: a raw HTTP exchange that keeps the
// answer byte for byte, a log capture, a free-port finder and a served bridge.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/tcp_capture.hpp"
#include "core/logging.hpp"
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

inline int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the server closes (or the time runs out).
inline std::string read_to_close(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The request with "Host: 127.0.0.1:<port>" after its first line, unless it names a host.
inline std::string with_host(std::string request, int port) {
    std::string lower = request.substr(0, request.find("\r\n\r\n"));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("\r\nhost:") != std::string::npos) return request;
    auto eol = request.find("\r\n");
    if (eol == std::string::npos) return request;
    return request.insert(eol + 2, "Host: 127.0.0.1:" + std::to_string(port) + "\r\n");
}

// Sends the bytes as they are and returns the answer.
inline Answer http_exchange(int port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0) return {};
    std::string_view rest = request;
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string raw = read_to_close(fd);
    ::close(fd);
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

inline int free_port() { return tessal::tests::TcpCapture::unused_port(); }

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
