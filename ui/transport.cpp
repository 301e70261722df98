#include "ui/transport.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "ui/inbox.hpp"
#ifdef _WIN32
#include "platform/windows/wide.hpp"
#endif

namespace tessal::ui::transport {

namespace {

#ifdef _WIN32
// Winsock's forms of the socket calls used here. Socket handles are kept in
// an int as on POSIX: Windows hands out small values.
constexpr int MSG_NOSIGNAL = 0;
constexpr int SOCK_CLOEXEC = 0;  // Winsock handles are not inherited by default
constexpr int SHUT_RDWR = SD_BOTH;
int close_socket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
int poll(pollfd* p, unsigned long n, int timeout) { return ::WSAPoll(p, n, timeout); }
int accept4(int fd, sockaddr* a, socklen_t* len, int) {
    const SOCKET c = ::accept(static_cast<SOCKET>(fd), a, len);
    return c == INVALID_SOCKET ? -1 : static_cast<int>(c);
}
int open_socket() {
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
std::string socket_error() { return platform::windows::error_text(static_cast<DWORD>(WSAGetLastError())); }
#else
int close_socket(int fd) { return ::close(fd); }
int open_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
std::string socket_error() { return std::strerror(errno); }
#endif

auto& tlog() { return core::logging::get_logger("vexl_transport"); }

class ChannelEnd : public Endpoint {
public:
    std::shared_ptr<Inbox> in, out;
    std::atomic<bool> self_closed{false};
    std::weak_ptr<ChannelEnd> peer;

    bool send(std::string m) override {
        if (self_closed || in->peer_closed()) return false;
        out->push(std::move(m));
        return true;
    }
    std::optional<std::string> receive() override { return in->pop(); }
    void set_wake(std::function<void()> w) override { in->set_wake(std::move(w)); }
    bool closed() const override { return self_closed || in->drained_and_closed(); }
    void close() override {
        if (self_closed.exchange(true)) return;
        out->mark_closed();
        in->set_wake(nullptr);
    }
    ~ChannelEnd() override { close(); }
};

class SocketEnd : public Endpoint {
public:
    explicit SocketEnd(int fd) : fd_(fd) {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        reader_ = std::thread([this] { read_loop(); });
    }
    ~SocketEnd() override {
        close();
        if (reader_.joinable()) reader_.join();
        close_socket(fd_);
    }
    bool send(std::string m) override {
        if (closed_) return false;
        m.push_back('\n');
        std::lock_guard lk(write_mu_);
        const char* p = m.data();
        std::size_t left = m.size();
        while (left) {
            const auto n = ::send(fd_, p, static_cast<int>(std::min<std::size_t>(left, 1 << 20)), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                tlog().warning("send failed: %s", socket_error());
                return false;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return true;
    }
    std::optional<std::string> receive() override { return in_.pop(); }
    void set_wake(std::function<void()> w) override { in_.set_wake(std::move(w)); }
    bool closed() const override { return closed_ || in_.drained_and_closed(); }
    void close() override {
        if (closed_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);
        in_.set_wake(nullptr);
    }

private:
    void read_loop() {
        std::string buf;
        char chunk[65536];
        for (;;) {
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
                if (nl > start) in_.push(buf.substr(start, nl - start));
            buf.erase(0, start);
        }
        in_.mark_closed();
    }

    int fd_;
    std::atomic<bool> closed_{false};
    std::mutex write_mu_;
    Inbox in_;
    std::thread reader_;
};

}  // namespace

std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<Endpoint>> make_channel() {
    auto a = std::make_shared<ChannelEnd>();
    auto b = std::make_shared<ChannelEnd>();
    a->in = std::make_shared<Inbox>();
    b->in = std::make_shared<Inbox>();
    a->out = b->in;
    b->out = a->in;
    return {a, b};
}

SocketServer::SocketServer(std::uint16_t port) {
    fd_ = open_socket();
    if (fd_ < 0) throw Error("socket: " + socket_error());
#ifndef _WIN32  // on Windows it would let another program take the port
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
        std::string why = socket_error();
        close_socket(fd_);
        fd_ = -1;
        throw Error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why, ErrorKind::refused);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    tlog().info("listening on 127.0.0.1:%d", static_cast<int>(port_));
}

SocketServer::~SocketServer() { close(); }

void SocketServer::close() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        close_socket(fd_);
        fd_ = -1;
    }
}

std::shared_ptr<Endpoint> SocketServer::accept(std::optional<std::chrono::milliseconds> timeout) {
    if (fd_ < 0) return nullptr;
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    int r = poll(&p, 1, timeout ? static_cast<int>(timeout->count()) : -1);
    if (r <= 0) return nullptr;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    tlog().info("client connected");
    return std::make_shared<SocketEnd>(c);
}

std::shared_ptr<Endpoint> connect_socket(const std::string& host, std::uint16_t port) {
    int fd = open_socket();
    if (fd < 0) throw Error("socket: " + socket_error());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a.sin_addr) != 1) {
        close_socket(fd);
        throw Error("not an IPv4 address: " + host, ErrorKind::invalid);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::string why = socket_error();
        close_socket(fd);
        throw Error("cannot connect to " + host + ":" + std::to_string(port) + ": " + why, ErrorKind::refused);
    }
    return std::make_shared<SocketEnd>(fd);
}

}  // namespace tessal::ui::transport
