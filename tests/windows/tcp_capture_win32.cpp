// The loopback printer of the tests on Winsock, and a held port; the end of
// the capture is seen between short selects (Windows has no pipe to select on).
#include "tests/fixtures/tcp_capture.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>

namespace tessal::tests {

namespace {

// Plays a network printer on a loopback port: a background thread accepts connections one after
// another, reads what the client sends and files the bytes once the connection ends. The options
// shape how it reads, such as slowly, in small pieces, pausing after some bytes or closing after a
// set number. The constructor opens the listener before it starts the thread; the destructor
// raises a stop flag, joins the thread and then closes the listener. The flags live in a map keyed
// by the object's address, and the thread looks at its flag between waits of at most 50 ms. A
// separate class occupies a given port so that others find it taken.
std::atomic<bool>& stopping(const void* owner) {
    static std::mutex mu;
    static std::map<const void*, std::unique_ptr<std::atomic<bool>>> flags;
    std::lock_guard lock(mu);
    auto& f = flags[owner];
    if (!f) f = std::make_unique<std::atomic<bool>>(false);
    return *f;
}

struct Winsock {
    Winsock() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
};

int listen_loopback(int receive_buffer, int* port) {
    static Winsock winsock;
    SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd == INVALID_SOCKET) throw std::runtime_error("socket failed");
    // Set before listen, because accepted sockets take their buffer size from the listener.
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer), sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below tells which one it was.
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::closesocket(fd);
        throw std::runtime_error("bind/listen failed");
    }
    int len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return static_cast<int>(fd);
}

// Readable within 50 ms.
bool readable(SOCKET s) {
    // Winsock ignores the first argument of select, hence the 0. A failed select returns a
    // negative value and counts as not readable.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{0, 50000};
    return ::select(0, &set, nullptr, nullptr, &tv) > 0;
}

}  // namespace

TcpCapture::TcpCapture() : TcpCapture(Options{}) {}

TcpCapture::TcpCapture(Options options) : options_(std::move(options)) {
    listen_fd_ = listen_loopback(options_.receive_buffer, &port_);
    // Flags are not erased with their owner, so a new object at a reused address could find the
    // flag still raised. It must be lowered before the thread starts, or run would return at once.
    stopping(this) = false;
    thread_ = std::thread([this] { run(); });
}

TcpCapture::~TcpCapture() {
    stopping(this) = true;
    // Join before closing the listener, which the thread still passes to select and accept. A
    // connection being served sees the same flag and ends too.
    if (thread_.joinable()) thread_.join();
    ::closesocket(static_cast<SOCKET>(listen_fd_));
}

// Lets the system choose a port, then closes the listener again. Nothing reserves the number after
// that.
int TcpCapture::unused_port() {
    int port = 0;
    int fd = listen_loopback(0, &port);
    ::closesocket(static_cast<SOCKET>(fd));
    return port;
}

HeldPort::HeldPort(int port, const std::string& address) {
    static Winsock winsock;
    const bool v6 = address.find(':') != std::string::npos;
    SOCKET s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    fd_ = static_cast<int>(s);
    // No address reuse: on Windows it would let the bind share a live port.
    sockaddr_storage store{};
    int len = 0;
    if (v6) {
        // Keeps the socket to IPv6, so the same port on IPv4 is not held along with it.
        DWORD one = 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
        auto* a = reinterpret_cast<sockaddr_in6*>(&store);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<u_short>(port));
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&store);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<u_short>(port));
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    auto* addr = reinterpret_cast<sockaddr*>(&store);
    if (::bind(s, addr, len) != 0 || ::listen(s, 4) != 0 || ::getsockname(s, addr, &len) != 0) {
        release();
        return;
    }
    // Read back from the socket, so a request for port 0 yields the port the system chose.
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&store)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&store)->sin_port);
}

HeldPort::~HeldPort() { release(); }

void HeldPort::release() {
    if (fd_ >= 0) ::closesocket(static_cast<SOCKET>(fd_));
    // Marks the socket as gone, so a second release, such as the destructor's, does nothing.
    fd_ = -1;
}

void TcpCapture::run() {
    // One connection at a time, as a printer serves them.
    const SOCKET listener = static_cast<SOCKET>(listen_fd_);
    while (!stopping(this)) {
        // A listener is readable when a connection waits. The short timeout brings the loop back
        // to the stop flag, which a blocking accept would not do.
        if (!readable(listener)) continue;
        SOCKET fd = ::accept(listener, nullptr, nullptr);
        if (fd == INVALID_SOCKET) continue;
        {
            std::lock_guard lock(mu_);
            ++accepted_;
        }
        serve(static_cast<int>(fd));
    }
}

void TcpCapture::serve(int raw) {
    const SOCKET fd = static_cast<SOCKET>(raw);
    if (!options_.greeting.empty()) ::send(fd, options_.greeting.data(), static_cast<int>(options_.greeting.size()), 0);
    std::string got;
    auto last_byte = std::chrono::steady_clock::now();
    // At least one byte, since a recv of length 0 returns 0 and would be taken for the peer's
    // close.
    std::vector<char> buf(options_.read_chunk ? options_.read_chunk : 1);
    bool stopped = false;
    for (;;) {
        if (stopping(this)) {
            stopped = true;
            break;
        }
        if (!readable(fd)) continue;
        if (options_.stop_after && got.size() >= options_.stop_after && !resumed_) {
            // Holding: only a close by the peer ends the connection.
            char probe;
            // Peeking leaves the byte queued, so nothing is consumed during the hold and the
            // sender meets a filling buffer.
            int n = ::recv(fd, &probe, 1, MSG_PEEK);
            if (n <= 0) break;
            // With unread data select returns at once, so without this pause the loop would spin.
            Sleep(20);
            continue;
        }
        if (options_.read_delay.count() > 0) std::this_thread::sleep_for(options_.read_delay);
        std::size_t want = buf.size();
        // Never read past the limit: with close_after 10 and 7 bytes received, at most 3 more are
        // asked for. The check after the read leaves the loop at the limit, so this difference
        // does not reach 0.
        if (options_.close_after) want = std::min(want, options_.close_after - got.size());
        int n = ::recv(fd, buf.data(), static_cast<int>(want), 0);
        if (n <= 0) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
        last_byte = std::chrono::steady_clock::now();
        if (options_.close_after && got.size() >= options_.close_after) break;
    }
    ::closesocket(fd);
    std::lock_guard lock(mu_);
    // A connection cut off by the destructor is not recorded. Otherwise both lists grow together
    // under the lock, so an index means the same connection in each; with no data the time is that
    // of the start.
    if (!stopped) {
        closed_.push_back(std::move(got));
        last_bytes_.push_back(last_byte);
    }
    cv_.notify_all();
}

}  // namespace tessal::tests
