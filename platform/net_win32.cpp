// The socket layer over Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/net.hpp"
#include "platform/windows/wide.hpp"

namespace tessal::platform::net {

namespace {

SOCKET sock_of(SocketFd fd) { return static_cast<SOCKET>(fd); }

// Sockets are inheritable handles: a started child would keep the port.
void keep_from_children(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

void set_nonblocking(SOCKET s, bool on) {
    // FIONBIO takes a u_long: nonzero turns blocking off, zero turns it back on. The result is
    // dropped, so a failure here shows only in the calls that follow.
    u_long mode = on ? 1 : 0;
    ::ioctlsocket(s, FIONBIO, &mode);
}

}  // namespace

// Must run before any other Winsock call, so the functions here that create sockets or look up
// names call it first. The static makes WSAStartup run once per process, even with several threads
// arriving together. The outcome is kept: after a failure every later call throws too, without
// another try.
void start() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::system_error(WSASYSNOTREADY, std::system_category(), "WSAStartup");
}

// Winsock keeps this code per thread and later calls can replace it, so read it straight after the
// call that failed.
int last_error() { return ::WSAGetLastError(); }
const std::error_category& error_category() { return std::system_category(); }

std::string error_text(int code) {
    return code == WSAETIMEDOUT ? "Connection timed out" : windows::error_text(static_cast<DWORD>(code));
}

void throw_error(int code, const char* what) { throw std::system_error(code, error_category(), what); }
void throw_last_error(const char* what) { throw_error(::WSAGetLastError(), what); }

// Folds Winsock codes into the few kinds callers tell apart. WSAEACCES counts as refused,
// alongside a peer that turned the connection away; a code with no case of its own becomes other.
Fault fault_of(int code) {
    switch (code) {
        case WSAETIMEDOUT:
            return Fault::timed_out;
        case WSAECONNREFUSED:
        case WSAEACCES:
            return Fault::refused;
        case WSAHOST_NOT_FOUND:
            return Fault::not_found;
        default:
            return Fault::other;
    }
}

int timed_out_code() { return WSAETIMEDOUT; }
int refused_code() { return WSAECONNREFUSED; }
// An interrupted call counts too: in both cases nothing is broken and the same call can be made
// again.
bool would_block(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }

void close(SocketFd fd) { ::closesocket(sock_of(fd)); }
// Ends only the sending half: the peer reads end of stream, while this side can still receive what
// the peer has left to say.
void shut_send(SocketFd fd) { ::shutdown(sock_of(fd), SD_SEND); }
void shut_both(SocketFd fd) { ::shutdown(sock_of(fd), SD_BOTH); }
void interrupt_reader(SocketFd fd) { ::shutdown(sock_of(fd), SD_BOTH); }

void set_no_delay(SocketFd fd) {
    BOOL one = TRUE;
    ::setsockopt(sock_of(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Waits by poll until the deadline, then does one recv and appends its bytes to `into`, which
// stays untouched on timeout, eof and error. The time left is worked out afresh on each round, so
// interruptions and empty polls don't stretch the deadline.
Read read_some(SocketFd fd, std::string& into, std::size_t max, Clock::time_point deadline) {
    char buf[65536];
    const SOCKET s = sock_of(fd);
    while (true) {
        // The cast drops fractions, so less than one millisecond left already counts as a timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Read::timeout;
        WSAPOLLFD p{s, POLLRDNORM, 0};
        // The cap keeps the value within int. With 2,500,000 ms left, the loop polls for
        // 1,000,000, again for 1,000,000, then for the remaining 500,000.
        int r = ::WSAPoll(&p, 1, static_cast<int>(std::min<long long>(left, 1000000)));
        if (r < 0 && ::WSAGetLastError() == WSAEINTR) continue;
        if (r < 0) return Read::error;
        if (r == 0) continue;
        int n = ::recv(s, buf, static_cast<int>(std::min(max, sizeof buf)), 0);
        if (n < 0 && ::WSAGetLastError() == WSAEINTR) continue;
        if (n < 0) return Read::error;
        if (n == 0) return Read::eof;
        into.append(buf, static_cast<std::size_t>(n));
        return Read::data;
    }
}

// Returns recv's own result: a byte count, 0 when the peer has closed, or a negative value with
// the reason in last_error(). Only interruption is retried.
long receive(SocketFd fd, char* buf, std::size_t len) {
    while (true) {
        // recv takes an int length. Without the cap, a buffer of 3 GiB would turn into a negative
        // length.
        const int n = ::recv(sock_of(fd), buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)), 0);
        if (n < 0 && ::WSAGetLastError() == WSAEINTR) continue;
        return n;
    }
}

// Same results as receive, but MSG_PEEK leaves the bytes queued, so the next receive or peek
// starts with them again.
long peek(SocketFd fd, char* buf, std::size_t len) {
    while (true) {
        const int n = ::recv(sock_of(fd), buf, static_cast<int>(std::min<std::size_t>(len, 1 << 30)), MSG_PEEK);
        if (n < 0 && ::WSAGetLastError() == WSAEINTR) continue;
        return n;
    }
}

// Meant for a blocking socket: a full send buffer on a non-blocking one gives WSAEWOULDBLOCK,
// which ends in false. After false, part of the data may already have gone out, and the caller
// isn't told how much; send_all reports that.
bool write_all(SocketFd fd, std::string_view data) {
    while (!data.empty()) {
        int n = ::send(sock_of(fd), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)), 0);
        if (n < 0 && ::WSAGetLastError() == WSAEINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A single attempt with the result dropped. The caller can't learn whether all, some or none of
// the data was taken, and at most 1 MiB is offered.
void send_now(SocketFd fd, std::string_view data) {
    ::send(sock_of(fd), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)), 0);
}

// Throws input away until the peer closes or recv fails. On a blocking socket this lasts as long
// as the peer keeps its side open; on a non-blocking one it stops once the queue is empty.
void drain(SocketFd fd) {
    char buf[4096];
    while (::recv(sock_of(fd), buf, sizeof buf, 0) > 0) {}
}

// Reading SO_ERROR also resets it, so a second call for the same failure gives 0.
int pending_error(SocketFd fd) {
    int err = 0;
    int len = sizeof err;
    ::getsockopt(sock_of(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
    return err;
}

// Returns 0 when the socket is ready, otherwise an error code, with WSAETIMEDOUT for a wait that
// ran out. A negative timeout waits without limit. Winsock ignores select's first argument, hence
// the 0.
int wait_for(SocketFd fd, Want want, int timeout_ms) {
    const SOCKET s = sock_of(fd);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // A failed connect shows in the exception set, not in the write set.
    fd_set err;
    FD_ZERO(&err);
    FD_SET(s, &err);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int r = ::select(0, want == Want::read ? &set : nullptr, want == Want::write ? &set : nullptr, &err,
                     timeout_ms < 0 ? nullptr : &tv);
    if (r == SOCKET_ERROR) return ::WSAGetLastError();
    if (r == 0) return WSAETIMEDOUT;
    if (FD_ISSET(s, &err)) {
        const int e = pending_error(fd);
        // The exception set has reported trouble, so 0 must not be returned even when SO_ERROR
        // holds nothing; callers would take it for ready.
        return e ? e : WSAECONNRESET;
    }
    return 0;
}

bool readable_within(SocketFd fd, int timeout_ms) {
    WSAPOLLFD p{sock_of(fd), POLLRDNORM, 0};
    // A closed or failed connection also makes the poll return above zero, so true means a recv
    // won't wait, not that data is there. A failed poll gives false, like a timeout.
    return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

// The results are positions in `fds`, not descriptors: with the first and third of three sockets
// ready, it returns 0 and 2. A timeout and a failed poll both give an empty list.
std::vector<std::size_t> readable_among(std::span<const SocketFd> fds, int timeout_ms) {
    std::vector<WSAPOLLFD> p;
    for (SocketFd fd : fds) p.push_back({sock_of(fd), POLLRDNORM, 0});
    std::vector<std::size_t> out;
    // WSAPoll rejects an empty array, so an empty list returns at once without waiting out the
    // timeout.
    if (p.empty() || ::WSAPoll(p.data(), static_cast<ULONG>(p.size()), timeout_ms) <= 0) return out;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i].revents) out.push_back(i);
    return out;
}

// Asks for an option that any live socket can answer, so failure means the descriptor is no
// socket. It says nothing about whether the peer is still connected.
bool is_open(SocketFd fd) {
    int type = 0;
    int len = sizeof type;
    return ::getsockopt(sock_of(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

// For non-blocking sockets: sends until the buffer is full, waits in wait_for for room, then goes
// on. `wait` limits each stall, not the whole transfer. `done` is kept current, so after an error
// code the caller knows how many bytes the system took.
int send_all(SocketFd fd, std::span<const std::uint8_t> data, std::chrono::milliseconds wait, std::size_t& done) {
    done = 0;
    while (done < data.size()) {
        int n = ::send(sock_of(fd), reinterpret_cast<const char*>(data.data() + done),
                       static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)), 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int e = ::WSAGetLastError();
        if (e != WSAEWOULDBLOCK) return e;
        if (int w = wait_for(fd, Want::write, static_cast<int>(wait.count()))) return w;
    }
    return 0;
}

std::optional<std::size_t> unsent_bytes(SocketFd) { return std::nullopt; }

Resolved resolve(const std::string& host, int port) {
    start();
    Resolved out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // getaddrinfo returns its error code directly, so last_error() isn't consulted.
    if (int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found)) {
        out.error = gai;
        out.error_text = error_text(gai);
        return out;
    }
    // Frees the list on every way out, including an exception from push_back; the addresses are
    // copied out before that.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        Address a;
        a.family = ai->ai_family;
        a.socktype = ai->ai_socktype;
        a.protocol = ai->ai_protocol;
        a.size = std::min<std::size_t>(ai->ai_addrlen, a.bytes.size());
        std::memcpy(a.bytes.data(), ai->ai_addr, a.size);
        out.addresses.push_back(a);
    }
    return out;
}

// Starts a connect without waiting; connect_end then waits for the outcome. A return of 0 means
// connected or still under way, and `out` changes only then.
int connect_begin(const Address& address, Socket& out) {
    start();
    const SOCKET s = ::socket(address.family, address.socktype, address.protocol);
    if (s == INVALID_SOCKET) return ::WSAGetLastError();
    Socket sock(static_cast<SocketFd>(s));
    keep_from_children(s);
    set_nonblocking(s, true);
    if (::connect(s, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<int>(address.size)) != 0) {
        const int e = ::WSAGetLastError();
        // WSAEWOULDBLOCK is how a non-blocking connect says it is in progress.
        if (e != WSAEWOULDBLOCK) return e;
    }
    out = std::move(sock);
    return 0;
}

// A failed connect shows in the exception set: wait_for reads it there.
int connect_end(SocketFd fd, std::chrono::milliseconds wait) {
    // The floor of 0 matters because wait_for takes a negative timeout as no limit: -5 ms becomes
    // one immediate check.
    return wait_for(fd, Want::write, static_cast<int>(std::max<long long>(wait.count(), 0)));
}

int connect_blocking(const Address& address, Socket& out) {
    start();
    const SOCKET s = ::socket(address.family, address.socktype, address.protocol);
    if (s == INVALID_SOCKET) return ::WSAGetLastError();
    Socket sock(static_cast<SocketFd>(s));
    keep_from_children(s);
    if (::connect(s, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<int>(address.size)) != 0)
        return ::WSAGetLastError();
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
    std::memcpy(out.bytes.data(), &a, sizeof a);
    return out;
}

bool is_ipv6_address(const std::string& text) {
    in6_addr addr{};
    return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// Accepts numeric IPv4 or IPv6 addresses only, with no name lookup. On failure `step` names the
// call that failed and `error` holds its code.
Listening listen_at(const std::string& address, int port, const ListenOptions& options) {
    Listening out;
    // The code arrives as an argument, so it has been read before reset() can disturb the last
    // error.
    auto failed = [&](const char* step, int code) {
        out.error = code;
        out.step = step;
        out.socket.reset();
        return std::move(out);
    };
    start();
    sockaddr_storage store{};
    int len = 0;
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
        return failed("address", WSAEINVAL);
    }
    const int family = store.ss_family;
    const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return failed("socket", ::WSAGetLastError());
    out.socket.reset(static_cast<SocketFd>(s));
    keep_from_children(s);
    // Windows' address reuse would let another socket take the port beside
    // ours; without it TIME_WAIT entries do not keep a listener off it anyway.
    if (options.exclusive) {
        BOOL exclusive = TRUE;
        ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    }
    if (family == AF_INET6) {
        DWORD one = 1;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    }
    // Accepted sockets inherit the listener's; set before any connection comes.
    if (options.receive_buffer > 0)
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&options.receive_buffer),
                     sizeof options.receive_buffer);
    auto* addr = reinterpret_cast<sockaddr*>(&store);
    if (::bind(s, addr, len) != 0) return failed("bind", ::WSAGetLastError());
    if (::listen(s, options.backlog > 0 ? options.backlog : SOMAXCONN) != 0)
        return failed("listen", ::WSAGetLastError());
    // With port 0 the system picks the port at bind, so the number is read back rather than copied
    // from the argument.
    if (::getsockname(s, addr, &len) != 0) return failed("getsockname", ::WSAGetLastError());
    out.port = ntohs(family == AF_INET6 ? v6->sin6_port : v4->sin_port);
    if (options.nonblocking) set_nonblocking(s, true);
    return out;
}

// Probes by binding without listening. Any bind failure counts as taken, whatever its code;
// failing to create the socket throws instead.
bool loopback_port_taken(int port) {
    start();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw_last_error("socket");
    Socket sock(static_cast<SocketFd>(s));
    // No address reuse: on Windows it would let the bind share a live port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
}

SocketFd accept(SocketFd listener, int& err) {
    const SOCKET c = ::accept(sock_of(listener), nullptr, nullptr);
    if (c == INVALID_SOCKET) {
        err = ::WSAGetLastError();
        return NO_SOCKET;
    }
    err = 0;
    keep_from_children(c);
    // Accepted sockets take the listener's non-blocking mode; they are read
    // with a poll before every blocking receive.
    set_nonblocking(c, false);
    return static_cast<SocketFd>(c);
}

// WSAECONNRESET here means a waiting client gave up before it was accepted; the listener itself
// still works.
bool accept_again_at_once(int err) { return err == WSAEINTR || err == WSAECONNRESET; }
bool accept_out_of_resources(int err) { return err == WSAEMFILE || err == WSAENOBUFS; }
bool port_outlives_polls() { return true; }

// A loopback datagram socket that sends to itself: once a byte is in, every
// poll on it reports it (WSAPoll takes sockets only, never a pipe).
Wake::Wake() {
    start();
    const SOCKET w = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (w == INVALID_SOCKET) throw_last_error("socket");
    Socket owned(static_cast<SocketFd>(w));
    keep_from_children(w);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int self_len = sizeof self;
    // Binding to port 0 gets a free port, getsockname learns it, and connecting to that same
    // address lets signal() send without naming a target. The || stops at the first failure, so
    // the error thrown belongs to that step.
    if (::bind(w, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(w, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
        ::connect(w, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
        throw_last_error("wake socket");
    read_ = write_ = owned.release();
}

// read_ and write_ are the same socket, so it is closed once.
Wake::~Wake() { close(read_); }

void Wake::signal() { ::send(sock_of(write_), "w", 1, 0); }

AcceptWait::~AcceptWait() = default;

// Only notes the two descriptors; this class doesn't close them, so both must stay open while
// wait() is in use.
bool AcceptWait::open(SocketFd wake, SocketFd listener) {
    wake_ = wake;
    listener_ = listener;
    return true;
}

AcceptWait::Woken AcceptWait::wait(int timeout_ms) {
    WSAPOLLFD p[2] = {{sock_of(wake_), POLLRDNORM, 0}, {sock_of(listener_), POLLRDNORM, 0}};
    const int n = ::WSAPoll(p, 2, timeout_ms);
    if (n < 0) return ::WSAGetLastError() == WSAEINTR ? Woken::interrupted : Woken::error;
    if (n == 0) return Woken::idle;
    // Wake is checked first, so it wins when both sockets are ready. Error flags count as ready
    // too: trouble on the listener comes back as listen.
    if (p[0].revents) return Woken::wake;
    return Woken::listen;
}

}  // namespace tessal::platform::net
