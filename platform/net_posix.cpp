// The socket layer over BSD sockets (Linux).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/net.hpp"

namespace tessal::platform::net {

void start() {}

int last_error() { return errno; }
const std::error_category& error_category() { return std::generic_category(); }
std::string error_text(int code) { return std::strerror(code); }
void throw_error(int code, const char* what) { throw std::system_error(code, error_category(), what); }
void throw_last_error(const char* what) { throw_error(errno, what); }

// EACCES and EPERM count as refused, since a local rule can reject a connect with them. Codes not
// listed, such as an unreachable network, become `other`.
Fault fault_of(int code) {
    if (code == ETIMEDOUT) return Fault::timed_out;
    if (code == ECONNREFUSED || code == EACCES || code == EPERM) return Fault::refused;
    if (code == ENOENT || code == ENODEV || code == ENXIO) return Fault::not_found;
    return Fault::other;
}

int timed_out_code() { return ETIMEDOUT; }
int refused_code() { return ECONNREFUSED; }
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

void close(SocketFd fd) { ::close(fd); }
void shut_send(SocketFd fd) { ::shutdown(fd, SHUT_WR); }
void shut_both(SocketFd fd) { ::shutdown(fd, SHUT_RDWR); }
// A recv() blocked in another thread returns 0 after this, as at the end of input. Sending still
// works.
void interrupt_reader(SocketFd fd) { ::shutdown(fd, SHUT_RD); }

void set_no_delay(SocketFd fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Data already queued is returned even when the deadline has passed. `max` must be above 0: a
// receive of no bytes returns 0, which would read as the end of input.
Read read_some(SocketFd fd, std::string& into, std::size_t max, Clock::time_point deadline) {
    char buf[65536];
    // Usually the bytes are already there: skip the poll then.
    ssize_t first = ::recv(fd, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
    if (first > 0) {
        into.append(buf, static_cast<std::size_t>(first));
        return Read::data;
    }
    if (first == 0) return Read::eof;
    // Nothing there yet, or a signal came: both go on to the wait. Other codes are real failures.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Read::error;
    while (true) {
        // Worked out anew in each round, so signals do not extend the deadline. Fractions are cut:
        // with 0.9 ms left the result is 0, a time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Read::timeout;
        pollfd p{fd, POLLIN, 0};
        // The cap keeps a distant deadline within an int. When a capped poll runs out, the loop
        // checks the deadline again and goes on waiting.
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000000)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Read::error;
        if (r == 0) continue;
        ssize_t n = ::recv(fd, buf, std::min(max, sizeof buf), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Read::error;
        if (n == 0) return Read::eof;
        into.append(buf, static_cast<std::size_t>(n));
        return Read::data;
    }
}

// Retries after a signal, so -1 stands for a failure other than EINTR.
long receive(SocketFd fd, char* buf, std::size_t len) {
    while (true) {
        const ssize_t n = ::recv(fd, buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

long peek(SocketFd fd, char* buf, std::size_t len) {
    while (true) {
        const ssize_t n = ::recv(fd, buf, len, MSG_PEEK);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool write_all(SocketFd fd, std::string_view data) {
    while (!data.empty()) {
        // One send offers at most 1 << 20 bytes (1 MiB), so 2.5 MiB take at least three rounds.
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error; without it SIGPIPE would end the
        // process by default.
        ssize_t n = ::send(fd, data.data(), std::min<std::size_t>(data.size(), 1 << 20), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void send_now(SocketFd fd, std::string_view data) {
    // The result is dropped: what does not fit into the send buffer at once is lost.
    [[maybe_unused]] auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void drain(SocketFd fd) {
    char buf[4096];
    // Stops when nothing is queued, at the end of input, or on an error.
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
}

// Reading SO_ERROR also clears it, so a second call does not report the same failure again.
int pending_error(SocketFd fd) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

// A poll interrupted by a signal starts again with the full time-out.
int wait_for(SocketFd fd, Want want, int timeout_ms) {
    pollfd p{fd, static_cast<short>(want == Want::read ? POLLIN : POLLOUT), 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    // A read reports its own failure; a write learns it here.
    if (want == Want::write && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        // The recorded failure says most. Without one, a socket that is not writable gives EIO, so
        // that a caller looping on 0 does not spin.
        if (int err = pending_error(fd)) return err;
        if (!(p.revents & POLLOUT)) return EIO;
    }
    return 0;
}

bool readable_within(SocketFd fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    // An error or hang-up counts as readable, because the next receive reports it at once. A
    // failed poll counts as not readable.
    return r > 0;
}

std::vector<std::size_t> readable_among(std::span<const SocketFd> fds, int timeout_ms) {
    std::vector<pollfd> p;
    for (SocketFd fd : fds) p.push_back({fd, POLLIN, 0});
    std::vector<std::size_t> out;
    // With no sockets a negative time-out would wait for ever on nothing.
    if (p.empty()) return out;
    int r;
    do r = ::poll(p.data(), p.size(), timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return out;
    // Any event counts, not just POLLIN: a failed or closed socket is listed too, so that its
    // owner notices.
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i].revents) out.push_back(i);
    return out;
}

bool is_open(SocketFd fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Tries to send first and waits only when the buffer is full. `wait` limits each stall, not the
// whole transfer: with 5 s, a peer that keeps making room every 4 s does not time out. `done` is
// kept current, so it is right on an error return too.
int send_all(SocketFd fd, std::span<const std::uint8_t> data, std::chrono::milliseconds wait, std::size_t& done) {
    done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (int err = wait_for(fd, Want::write, static_cast<int>(wait.count()))) return err;
    }
    return 0;
}

std::optional<std::size_t> unsent_bytes(SocketFd fd) {
    // Stays 0 if the ioctl fails, so a failure reads as nothing outstanding.
    int outq = 0;
    ::ioctl(fd, SIOCOUTQ, &outq);
    return static_cast<std::size_t>(std::max(outq, 0));
}

Resolved resolve(const std::string& host, int port) {
    Resolved out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        // The resolver's codes are numbers of their own and not errno values. Only EAI_SYSTEM
        // leaves its reason in errno; the others become EHOSTUNREACH, and error_text keeps the
        // real cause.
        out.error = gai == EAI_SYSTEM ? errno : EHOSTUNREACH;
        out.error_text = ::gai_strerror(gai);
        return out;
    }
    // Frees the list on every way out, also when adding an address throws.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        Address a;
        a.family = ai->ai_family;
        a.socktype = ai->ai_socktype;
        a.protocol = ai->ai_protocol;
        // The bound keeps the copy inside the 128 bytes of Address.
        a.size = std::min<std::size_t>(ai->ai_addrlen, a.bytes.size());
        std::memcpy(a.bytes.data(), ai->ai_addr, a.size);
        out.addresses.push_back(a);
    }
    return out;
}

// EINPROGRESS is the usual outcome on a non-blocking socket and counts as success; connect_end()
// learns how it went. On an error the return value is taken from errno before `sock` closes, so
// close() cannot change it, and `out` stays as it was.
int connect_begin(const Address& address, Socket& out) {
    Socket sock(::socket(address.family, address.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol));
    if (!sock) return errno;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(address.bytes.data()),
                  static_cast<socklen_t>(address.size)) != 0 &&
        errno != EINPROGRESS)
        return errno;
    out = std::move(sock);
    return 0;
}

int connect_end(SocketFd fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    // A negative wait becomes 0, since poll() would take it as no limit.
    do r = ::poll(&p, 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
    while (r < 0 && errno == EINTR);
    if (r <= 0) return r == 0 ? ETIMEDOUT : errno;
    // The socket turns writable when the handshake ends either way; SO_ERROR tells success (0)
    // from failure.
    return pending_error(fd);
}

int connect_blocking(const Address& address, Socket& out) {
    Socket sock(::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol));
    if (!sock) return errno;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(address.bytes.data()),
                  static_cast<socklen_t>(address.size)) != 0)
        return errno;
    out = std::move(sock);
    return 0;
}

std::optional<Address> ipv4_address(const std::string& text, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, text.c_str(), &a.sin_addr) != 1) return std::nullopt;
    Address out;
    out.family = AF_INET;
    out.socktype = SOCK_STREAM;
    out.protocol = IPPROTO_TCP;
    out.size = sizeof a;
    // Stored as a raw sockaddr_in, which the connect functions cast back to a sockaddr.
    std::memcpy(out.bytes.data(), &a, sizeof a);
    return out;
}

bool is_ipv6_address(const std::string& text) {
    in6_addr addr{};
    return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// Works through address, socket, options, bind, listen and getsockname in that order. The first
// step that fails is named in the result, and its socket is closed.
Listening listen_at(const std::string& address, int port, const ListenOptions& options) {
    Listening out;
    // The caller's errno is passed by value, so closing the socket here cannot change the code
    // already recorded.
    auto failed = [&](const char* step, int code) {
        out.error = code;
        out.step = step;
        out.socket.reset();
        return std::move(out);
    };
    sockaddr_storage store{};
    socklen_t len = 0;
    // Both pointers view the same storage; the family set below decides which one is valid.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&store);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&store);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v6;
    } else {
        return failed("address", EINVAL);
    }
    const int family = store.ss_family;
    out.socket.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0), 0));
    if (!out.socket) return failed("socket", errno);
    const int fd = out.socket.get();
    // Our own closed connections leave TIME_WAIT entries on the port; they must
    // not keep a restarted listener off it. (No second listener can share a
    // Linux port this way: `exclusive` holds here anyway.)
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Has to be set before bind(), which fixes how the address is claimed. It also lets an IPv4
    // listener use the same port number beside this one.
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Accepted sockets inherit the listener's; set before any connection comes.
    if (options.receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    auto* addr = reinterpret_cast<sockaddr*>(&store);
    if (::bind(fd, addr, len) < 0) return failed("bind", errno);
    if (options.wait_for_data) {
        int defer_seconds = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
    }
    // The kernel caps the queue at its own setting, so a larger backlog has no further effect.
    if (::listen(fd, options.backlog > 0 ? options.backlog : SOMAXCONN) < 0) return failed("listen", errno);
    // Overwrites `store` with the address really bound. For port 0 this is where the system's pick
    // is learned.
    if (::getsockname(fd, addr, &len) < 0) return failed("getsockname", errno);
    out.port = ntohs(family == AF_INET6 ? v6->sin6_port : v4->sin_port);
    return out;
}

// Nothing listens here: the probing socket is closed on return. The answer holds for that moment
// only, and any failure of bind() reads as taken.
bool loopback_port_taken(int port) {
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) throw_last_error("socket");
    // Address reuse only lets TIME_WAIT leftovers pass; a listener still makes
    // the bind fail.
    int one = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0;
}

SocketFd accept(SocketFd listener, int& err) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it blocks
    // even when the listener does not.
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Means something only when the result is -1, which equals NO_SOCKET; after a success it holds
    // whatever errno was before.
    err = errno;
    return c;
}

bool accept_again_at_once(int err) { return err == EINTR || err == ECONNABORTED || err == EPROTO; }
// The connection stays queued in these cases, so a retry without a pause would fail again at once
// and keep the processor busy.
bool accept_out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }
bool port_outlives_polls() { return false; }

Wake::Wake() {
    int fds[2];
    // Non-blocking, so that signal() cannot hang once the pipe is full.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) throw_last_error("pipe2");
    read_ = fds[0];
    write_ = fds[1];
}

Wake::~Wake() {
    ::close(read_);
    ::close(write_);
}

// This class does not read the byte back, so read_ stays readable and every poller sees it, late
// ones too. When the pipe is full the write fails, which loses nothing: it is readable already.
void Wake::signal() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(write_, &b, 1);
}

// Closes only the epoll descriptor. The wake-up and the listener belong to the caller and must
// stay open while wait() is in use.
AcceptWait::~AcceptWait() {
    if (epoll_ >= 0) ::close(epoll_);
}

// Each acceptor needs an object of its own, because the exclusive wake-up chooses between epoll
// descriptors. Call it once, before wait(). If adding a socket fails, the destructor still closes
// the epoll descriptor.
bool AcceptWait::open(SocketFd wake, SocketFd listener) {
    wake_ = wake;
    listener_ = listener;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
    epoll_event w{};
    w.events = EPOLLIN;
    // The tag wait() tells the two apart by: 0 for the wake-up, 1 for the listener.
    w.data.u32 = 0;
    // Exclusive: one new connection wakes one acceptor, not all of them.
    epoll_event l{};
    l.events = EPOLLIN | EPOLLEXCLUSIVE;
    l.data.u32 = 1;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake, &w) == 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener, &l) == 0;
}

AcceptWait::Woken AcceptWait::wait(int timeout_ms) {
    // Two sockets are registered, so two entries hold all that can be ready at once.
    epoll_event ev[2];
    const int n = ::epoll_wait(epoll_, ev, 2, timeout_ms);
    if (n < 0) return errno == EINTR ? Woken::interrupted : Woken::error;
    if (n == 0) return Woken::idle;
    // The wake-up wins when both are ready, so a steady stream of connections cannot hide it.
    for (int i = 0; i < n; ++i)
        if (ev[i].data.u32 == 0) return Woken::wake;
    return Woken::listen;
}

}  // namespace tessal::platform::net
