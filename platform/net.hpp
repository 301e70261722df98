#pragma once
// Sockets as the logic uses them, over BSD sockets or Winsock: one handle
// type, the library's start-up, close, waits, reads and writes against a
// deadline, listening and connecting on TCP, name resolution, and the codes
// and texts of their errors.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tessal::platform::net {

using Clock = std::chrono::steady_clock;

// A descriptor on POSIX, a SOCKET's value on Windows (Windows hands out small
// values: they fit).
using SocketFd = int;
inline constexpr SocketFd NO_SOCKET = -1;

// Starts the socket library once for the process (Winsock; nothing to do on
// POSIX). Throws std::system_error when it cannot. Everything here that makes
// a socket calls it first.
void start();

// ---- errors ------------------------------------------------------------------

// The code of the last failed socket call on this thread (errno, WSAGetLastError).
int last_error();
// The category the codes belong to: generic on POSIX, system on Windows.
const std::error_category& error_category();
// The system's text of a code; a time-out reads "Connection timed out" on both.
std::string error_text(int code);
[[noreturn]] void throw_error(int code, const char* what);
[[noreturn]] void throw_last_error(const char* what);

// What a failure amounts to for its caller.
enum class Fault { other, timed_out, refused, not_found };
Fault fault_of(int code);
// The code a wait that ran out reports, and that of a refused connection.
int timed_out_code();
int refused_code();
// Whether the call would have had to wait (or was interrupted): try again.
bool would_block(int code);

// ---- the handle ------------------------------------------------------------

void close(SocketFd fd);

// Owns one socket and closes it.
class Socket {
public:
    Socket() = default;
    explicit Socket(SocketFd fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    SocketFd get() const { return fd_; }
    explicit operator bool() const { return fd_ != NO_SOCKET; }
    SocketFd release() {
        const SocketFd fd = fd_;
        fd_ = NO_SOCKET;
        return fd;
    }
    void reset(SocketFd fd = NO_SOCKET) {
        if (fd_ != NO_SOCKET) close(fd_);
        fd_ = fd;
    }

private:
    SocketFd fd_ = NO_SOCKET;
};

// Ends our sending side; the peer reads the end of input, we still read.
void shut_send(SocketFd fd);
void shut_both(SocketFd fd);
// Ends the input of a socket another thread waits on, so that it wakes. On
// Windows only the end of both directions wakes a poll: it is closed for
// sending as well (and wine wakes none: there the peer alone sees the end).
void interrupt_reader(SocketFd fd);
// Sends each write at once instead of gathering small ones.
void set_no_delay(SocketFd fd);

// ---- reading and writing ------------------------------------------------------

enum class Read { data, eof, timeout, error };
// Appends at most `max` bytes of what arrives before the deadline (a blocking socket).
Read read_some(SocketFd fd, std::string& into, std::size_t max, Clock::time_point deadline);
// One receive: the bytes read, 0 at the end of input, -1 on a failure
// (last_error() names it; would_block() on a non-blocking socket with nothing there).
long receive(SocketFd fd, char* buf, std::size_t len);
// receive() that leaves the bytes queued for the next one.
long peek(SocketFd fd, char* buf, std::size_t len);
// Writes everything to a blocking socket; false on a failure (last_error()).
bool write_all(SocketFd fd, std::string_view data);
// One send that never waits, for a short answer on a fresh socket.
void send_now(SocketFd fd, std::string_view data);
// Reads and drops what the peer has sent so far, without waiting: a close
// with unread bytes would reset the connection and lose what is still queued.
void drain(SocketFd fd);

// Writes everything to a non-blocking socket; each wait for room lasts at most
// `wait`. Returns 0 or the code of the failure (timed_out_code() when it
// stalled); `done` counts the bytes handed over either way.
int send_all(SocketFd fd, std::span<const std::uint8_t> data, std::chrono::milliseconds wait, std::size_t& done);

enum class Want { read, write };
// Waits until the socket can be read or written: 0, timed_out_code(), or the
// code of the socket's failure. A negative time-out waits for ever.
int wait_for(SocketFd fd, Want want, int timeout_ms);
// Whether something to read (or a failure) arrived within the time-out; a
// negative one waits for ever.
bool readable_within(SocketFd fd, int timeout_ms);
// The indexes of the sockets with something to read (or a failure), after
// waiting at most `timeout_ms` for the first; a negative one waits for ever.
std::vector<std::size_t> readable_among(std::span<const SocketFd> fds, int timeout_ms);
// Whether the handle still names an open socket (nobody has closed it).
bool is_open(SocketFd fd);
// The failure a socket has recorded, 0 for none.
int pending_error(SocketFd fd);
// The bytes sent that the peer has not acknowledged yet; none where the
// system does not tell (Windows).
std::optional<std::size_t> unsent_bytes(SocketFd fd);

// ---- connecting ------------------------------------------------------------

// One address a name stands for, as the system's socket calls take it.
struct Address {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    std::array<unsigned char, 128> bytes{};
    std::size_t size = 0;
};

struct Resolved {
    std::vector<Address> addresses;
    int error = 0;           // the failure's code, 0 when addresses were found
    std::string error_text;  // the resolver's own text of it
};
// The TCP addresses of a host name or address literal, in the resolver's order.
Resolved resolve(const std::string& host, int port);
// A connect in two halves, so that other work runs while the handshake does:
// begin starts it without waiting (0 with the socket in `out`, connected or on
// its way, or the code of the failure); end waits at most `wait` for the
// outcome (0 or the code of the failure).
int connect_begin(const Address& address, Socket& out);
int connect_end(SocketFd fd, std::chrono::milliseconds wait);
// Connects a new non-blocking socket, waiting at most `wait`: 0 or the code of
// the failure.
inline int connect(const Address& address, std::chrono::milliseconds wait, Socket& out) {
    Socket sock;
    if (int err = connect_begin(address, sock)) return err;
    if (int err = connect_end(sock.get(), wait)) return err;
    out = std::move(sock);
    return 0;
}
// Connects a new blocking socket, waiting as long as the system does: 0 or
// the code of the failure.
int connect_blocking(const Address& address, Socket& out);
// The address of a dotted IPv4 text; none for any other text.
std::optional<Address> ipv4_address(const std::string& text, int port);
// Whether the text is an IPv6 address (no brackets, no zone).
bool is_ipv6_address(const std::string& text);

// ---- listening -------------------------------------------------------------

struct ListenOptions {
    int backlog = 0;             // 0: the system's most
    bool nonblocking = false;    // accept() returns at once when nobody is waiting
    bool exclusive = false;      // no other socket may take the port beside ours
    bool wait_for_data = false;  // where the system can, a connection is handed over once its first bytes are in
    int receive_buffer = 0;      // the receive buffer of every accepted socket, 0: the system's
};

struct Listening {
    Socket socket;
    int port = 0;                // the port bound, the system's pick for 0
    int error = 0;               // the failure's code, 0 when listening
    const char* step = nullptr;  // the call that failed: "socket", "bind", "listen", "getsockname"
};
// A TCP socket listening on an IPv4 or IPv6 address literal (an IPv6 one
// takes no mapped IPv4 connections), never inherited by a child; a text that
// is neither fails at the step "address". Our own closed connections'
// TIME_WAIT entries never keep it off its port.
Listening listen_at(const std::string& address, int port, const ListenOptions& options = {});
// The same on 127.0.0.1.
inline Listening listen_loopback(int port, const ListenOptions& options = {}) {
    return listen_at("127.0.0.1", port, options);
}

// Whether a listener holds the loopback port: a bind to it fails. Throws
// std::system_error when no socket can be made.
bool loopback_port_taken(int port);

// The next connection, blocking and never inherited by a child; NO_SOCKET
// with `err` set when none was taken.
SocketFd accept(SocketFd listener, int& err);
// Whether a failed accept() is worth trying again at once (the connection
// went away meanwhile, or a signal came).
bool accept_again_at_once(int err);
// Whether it failed for want of descriptors or memory: waiting may help.
bool accept_out_of_resources(int err);
// Whether a closed socket keeps its port until every poll on it has returned
// (Windows as wine runs it): its pollers must leave first.
bool port_outlives_polls();

// A wake-up for threads that poll: once signalled it stays readable.
class Wake {
public:
    Wake();  // throws std::system_error
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    void signal();
    SocketFd fd() const { return read_; }

private:
    SocketFd read_ = NO_SOCKET;
    SocketFd write_ = NO_SOCKET;  // the same socket on Windows, the pipe's other end on POSIX
};

// An acceptor's wait for work: the wake-up, or a connection on the listener.
// On Linux one new connection wakes one waiting acceptor only; on Windows it
// wakes every one, and those that find nothing to accept wait again.
class AcceptWait {
public:
    enum class Woken { error, interrupted, idle, wake, listen };
    AcceptWait() = default;
    ~AcceptWait();
    AcceptWait(const AcceptWait&) = delete;
    AcceptWait& operator=(const AcceptWait&) = delete;
    // False when no descriptor was to be had.
    bool open(SocketFd wake, SocketFd listener);
    Woken wait(int timeout_ms);

private:
    SocketFd wake_ = NO_SOCKET;
    SocketFd listener_ = NO_SOCKET;
    int epoll_ = -1;  // Linux only
};

}  // namespace tessal::platform::net
