#pragma once
// Small pieces shared by the bridge tests: a raw HTTP exchange that keeps the
// answer byte for byte, a log capture, a free-port finder and a served bridge.
// The client's sockets are ints on both systems (Winsock's handles fit, as the
// bridge keeps them).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/windows/wide.hpp"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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

#ifdef _WIN32
inline void close_socket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

inline int new_client_socket() {
    static const bool started = [] {
        WSADATA d;
        return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    if (!started) return -1;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

// Sends what it can of the bytes; what was sent, or -1.
inline long send_some(int fd, std::string_view bytes) {
    return ::send(static_cast<SOCKET>(fd), bytes.data(), static_cast<int>(bytes.size()), 0);
}

inline void shut_send(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_SEND); }

inline int accept_on(int listen_fd) {
    SOCKET s = ::accept(static_cast<SOCKET>(listen_fd), nullptr, nullptr);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

// Whether the socket is still open.
inline bool socket_open(int fd) {
    int type = 0;
    int len = sizeof type;
    return ::getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

inline bool readable_within(int fd, int ms) {
    WSAPOLLFD p{static_cast<SOCKET>(fd), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, ms) > 0;
}

inline long recv_some(int fd, char* buf, std::size_t size) {
    return ::recv(static_cast<SOCKET>(fd), buf, static_cast<int>(size), 0);
}

// The indexes of the sockets that have something to read (or were closed),
// after waiting up to `ms` for the first.
inline std::vector<std::size_t> readable_among(const std::vector<int>& fds, int ms) {
    std::vector<WSAPOLLFD> p;
    for (int fd : fds) p.push_back({static_cast<SOCKET>(fd), POLLRDNORM, 0});
    std::vector<std::size_t> out;
    if (p.empty() || ::WSAPoll(p.data(), static_cast<ULONG>(p.size()), ms) <= 0) return out;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i].revents) out.push_back(i);
    return out;
}
#else
inline void close_socket(int fd) { ::close(fd); }
inline int new_client_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
// Sends what it can of the bytes (a peer gone is an error, not SIGPIPE); what was sent, or -1.
inline long send_some(int fd, std::string_view bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
inline void shut_send(int fd) { ::shutdown(fd, SHUT_WR); }
inline int accept_on(int listen_fd) { return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }
inline bool socket_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
inline bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}
inline long recv_some(int fd, char* buf, std::size_t size) { return ::recv(fd, buf, size, 0); }

// The indexes of the sockets that have something to read (or were closed),
// after waiting up to `ms` for the first.
inline std::vector<std::size_t> readable_among(const std::vector<int>& fds, int ms) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    std::vector<std::size_t> out;
    if (p.empty() || ::poll(p.data(), p.size(), ms) <= 0) return out;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i].revents) out.push_back(i);
    return out;
}
#endif

// The calling thread's name as the system keeps it.
inline std::string current_thread_name() {
#ifdef _WIN32
    using Fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto describe = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR wide = nullptr;
    if (!describe || FAILED(describe(::GetCurrentThread(), &wide)) || !wide) return "";
    std::string name = tessal::platform::windows::narrow(wide);
    ::LocalFree(wide);
    return name;
#else
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
#endif
}

inline int connect_to(int port) {
    int fd = new_client_socket();
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
#ifdef _WIN32
    const int rc = ::connect(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
#else
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
#endif
    if (rc != 0) {
        close_socket(fd);
        return -1;
    }
    return fd;
}

// Two connected stream sockets: a socket pair, or on Windows (which has none)
// both ends of a loopback connection.
inline bool connected_pair(int fds[2]) {
#ifdef _WIN32
    const int listener = new_client_socket();
    if (listener < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    int len = sizeof addr;
    const auto l = static_cast<SOCKET>(listener);
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close_socket(listener);
        return false;
    }
    fds[0] = connect_to(ntohs(addr.sin_port));
    fds[1] = fds[0] < 0 ? -1 : accept_on(listener);
    close_socket(listener);
    if (fds[1] < 0 && fds[0] >= 0) close_socket(fds[0]);
    return fds[1] >= 0;
#else
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
#endif
}

// Sends all the bytes; false when the peer stopped taking them.
inline bool send_all(int fd, std::string_view rest) {
    while (!rest.empty()) {
        const long n = send_some(fd, rest);
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the server closes (or the time runs out).
inline std::string read_to_close(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!readable_within(fd, 50)) continue;
        char buf[65536];
        const long n = recv_some(fd, buf, sizeof buf);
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
    send_all(fd, request);
    std::string raw = read_to_close(fd);
    close_socket(fd);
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
