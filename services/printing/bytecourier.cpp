#include "services/printing/bytecourier.hpp"

// The transports' POSIX road; bytecourier_win32.cpp holds the Windows one.
#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/tempfile.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/serial_speed.hpp"
#include "platform/system.hpp"
#include "platform/windows/spooler.hpp"
#include "services/printing/office.hpp"

namespace tessal::services::printing::bytecourier {

namespace text = tessal::core::text;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct TargetLock {
    bool held = false;
    std::set<std::uint64_t> waiting;  // tickets of the sends waiting for it
};

namespace {

[[maybe_unused]] constexpr core::logging::ModuleLogger log{"services.printing.bytecourier"};

bool digits_only(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "COM" in any letter case, then digits only: a Windows port name.
bool com_like(std::string_view s) { return s.size() > 3 && text::starts_with_ci(s, "COM") && digits_only(s.substr(3)); }

// A serial tty name, with or without "/dev/": ttyUSB…, ttyACM…, ttyS… or cu.…
bool tty_like(std::string_view s) {
    if (text::starts_with_ci(s, "/dev/")) s.remove_prefix(5);
    for (std::string_view head : {"ttyUSB", "ttyACM", "ttyS", "cu."})
        if (s.size() > head.size() && text::starts_with_ci(s, head) && s[head.size()] != '\n' && s[head.size()] != '\r')
            return true;
    return false;
}

#ifndef _WIN32
// The error of a failed delivery, with the system error kept as its cause.
// templ: already translated.
[[noreturn]] void fail_with(const std::string& message, int err, const std::string& reason) {
    ErrorKind kind = ErrorKind::other;
    if (err == ETIMEDOUT) kind = ErrorKind::timeout;
    else if (err == ECONNREFUSED || err == EACCES || err == EPERM) kind = ErrorKind::refused;
    else if (err == ENOENT || err == ENODEV || err == ENXIO) kind = ErrorKind::not_found;
    try {
        throw std::system_error(err, std::generic_category(), reason);
    } catch (...) {
        std::throw_with_nested(Error(message, kind));
    }
}

[[noreturn]] void fail_os(const std::string& templ, const std::string& target, int err, const std::string& what = {}) {
    const std::string reason = what.empty() ? std::strerror(err) : what;
    fail_with(text::fmt(templ, target, reason), err, reason);
}

// Reads what the peer said and nobody asked for: a close with unread bytes
// would reset the connection and throw away what is still queued for it.
void read_pending(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
}

// A printer that stopped taking data: what was handed over stays queued and
// goes on when it reads again, so the failure says how much that is.
[[noreturn]] void fail_stalled(int fd, const std::string& label, std::size_t handed, std::size_t total) {
    read_pending(fd);
    const std::string reason = std::strerror(ETIMEDOUT);
    fail_with(detail::network_failure_text(label, reason, handed, total), ETIMEDOUT, reason);
}

#endif
// A parameter value that counts as given: set, and non-empty once in text form and trimmed.
std::optional<std::string> given_text(const json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !text::is_set(*it)) return std::nullopt;
    std::string s = text::trim(text::text_of(*it));
    if (s.empty()) return std::nullopt;
    return s;
}

const json* given_value(const json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    if (it == params.end() || !text::is_set(*it)) return nullptr;
    return &*it;
}

// Python-like int(): numbers truncate toward zero, text must read as a whole number.
long long whole_number(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) throw Error(text::fmt(_("Invalid number: %s"), text::text_of(v)), ErrorKind::invalid);
        d = std::trunc(d);
        return d >= 9.2e18 ? LLONG_MAX : d <= -9.2e18 ? LLONG_MIN : static_cast<long long>(d);
    }
    if (v.is_string()) {
        if (auto n = text::to_int(v.get<std::string>())) return *n;
    }
    throw Error(text::fmt(_("Invalid number: %s"), text::text_of(v)), ErrorKind::invalid);
}

// A port that no TCP connection can use: refused, never read as another port.
struct PortError : Error {
    using Error::Error;
};

int tcp_port(long long port, const std::string& as_written) {
    if (port < 1 || port > 65535)
        throw PortError(text::fmt(_("Invalid printer port %s: use a number from 1 to 65535"), as_written),
                        ErrorKind::invalid);
    return static_cast<int>(port);
}

int serial_baud(long long baud, const json& as_written) {
    if (baud < 1 || baud > INT_MAX)
        throw Error(text::fmt(_("Invalid serial speed: %s"), text::text_of(as_written)), ErrorKind::invalid);
    return static_cast<int>(baud);
}

// An address with a colon and nothing after it ("127.0.0.1:"): meant for a
// network printer whose port was left out, never a queue's name.
bool empty_port_address(std::string_view s) {
    return s.size() > 1 && s.back() == ':' && ip_like(s.substr(0, s.size() - 1));
}

std::string before_slash(const std::string& s) {
    auto p = s.find('/');
    return text::trim(p == std::string::npos ? s : s.substr(0, p));
}

// Guards the map and the state of every lock in it, and the tickets; held
// only to look at or change them, never while a job runs.
std::mutex target_locks_guard;
std::condition_variable target_locks_changed;
std::map<std::string, std::unique_ptr<TargetLock>> target_locks;
std::uint64_t next_ticket = 1;
// Tickets whose call has neither reached a send nor ended: a later ticket's
// send waits for them, so that it cannot overtake one still being rendered.
std::set<std::uint64_t> unsent_tickets;
thread_local JobTicket* current_ticket = nullptr;

TargetLock& lock_locked(std::string_view target) {
    std::string key = text::lower(text::trim(target));
    if (key.empty()) key = "_";
    auto& slot = target_locks[key];
    if (!slot) slot = std::make_unique<TargetLock>();
    return *slot;
}

#ifndef _WIN32
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::chrono::milliseconds wait_of(double timeout) {
    if (!(timeout > 0) || !std::isfinite(timeout)) timeout = 15.0;
    return std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Writes everything to a non-blocking descriptor; each wait for room lasts at
// most `wait`. Returns 0 or the errno of the failure (ETIMEDOUT when it stalled);
// `done` counts the bytes handed over either way.
int write_all(int fd, std::span<const std::uint8_t> data, std::chrono::milliseconds wait, bool socket,
              std::size_t& done) {
    done = 0;
    while (done < data.size()) {
        ssize_t n = socket ? ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                           : ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return ETIMEDOUT;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (socket) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) return err;
            }
            if (!(p.revents & POLLOUT)) return EIO;
        }
    }
    return 0;
}

int connect_one(const addrinfo* ai, std::chrono::milliseconds wait, int* out_fd) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return errno;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        *out_fd = fd;
        return 0;
    }
    if (errno != EINPROGRESS) {
        int e = errno;
        ::close(fd);
        return e;
    }
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(wait.count()));
    while (r < 0 && errno == EINTR);
    if (r <= 0) {
        int e = r == 0 ? ETIMEDOUT : errno;
        ::close(fd);
        return e;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) {
        ::close(fd);
        return err;
    }
    *out_fd = fd;
    return 0;
}

// ---- CUPS client library, loaded on first use ----

struct CupsOption {
    char* name;
    char* value;
};

struct LibCups {
    void* handle = nullptr;
    int (*cupsAddOption)(const char*, const char*, int, CupsOption**) = nullptr;
    int (*cupsPrintFile)(const char*, const char*, const char*, int, CupsOption*) = nullptr;
    void (*cupsFreeOptions)(int, CupsOption*) = nullptr;
    const char* (*cupsLastErrorString)() = nullptr;
};

std::atomic<LibCups*> LIBCUPS{nullptr};
std::mutex cups_api_lock;

template <class F>
void bind(void* handle, const char* name, F& out) {
    void* sym = ::dlsym(handle, name);
    if (!sym) {
        const char* err = ::dlerror();
        throw Error(text::fmt(_("libcups not found (install cups-client): %s"), err ? err : name));
    }
    out = reinterpret_cast<F>(sym);
}

LibCups& libcups() {
    if (LibCups* lib = LIBCUPS.load(std::memory_order_acquire)) return *lib;
    std::lock_guard lock(cups_api_lock);
    if (LibCups* lib = LIBCUPS.load(std::memory_order_acquire)) return *lib;
    std::string last_error = "unresolved";
    for (const auto& name : detail::libcups_names()) {
        void* handle = ::dlopen(name.c_str(), RTLD_NOW);
        if (!handle) {
            if (const char* e = ::dlerror()) last_error = e;
            continue;
        }
        auto lib = std::make_unique<LibCups>();
        lib->handle = handle;
        bind(handle, "cupsAddOption", lib->cupsAddOption);
        bind(handle, "cupsPrintFile", lib->cupsPrintFile);
        bind(handle, "cupsFreeOptions", lib->cupsFreeOptions);
        bind(handle, "cupsLastErrorString", lib->cupsLastErrorString);
        LibCups* ready = lib.release();  // lives for the process
        LIBCUPS.store(ready, std::memory_order_release);
        return *ready;
    }
    throw Error(text::fmt(_("libcups not found (install cups-client): %s"), last_error));
}

#endif
}  // namespace

JobTicket::JobTicket() {
    std::lock_guard guard(target_locks_guard);
    number_ = next_ticket++;
    unsent_tickets.insert(number_);
}

JobTicket::~JobTicket() {
    std::lock_guard guard(target_locks_guard);
    if (unsent_tickets.erase(number_)) target_locks_changed.notify_all();
}

JobTicket::Use::Use(JobTicket& ticket) : outer_(current_ticket) { current_ticket = &ticket; }

JobTicket::Use::~Use() { current_ticket = outer_; }

namespace {

TargetLock& wait_for_turn(std::string_view target) {
    std::unique_lock guard(target_locks_guard);
    TargetLock& lock = lock_locked(target);
    const JobTicket* ticket = current_ticket;
    const std::uint64_t me = ticket ? ticket->number() : next_ticket++;
    // Arrived: later tickets no longer wait for this one to come.
    if (ticket && unsent_tickets.erase(me)) target_locks_changed.notify_all();
    lock.waiting.insert(me);
    target_locks_changed.wait(guard, [&] {
        if (lock.held || *lock.waiting.begin() != me) return false;
        // A send without a ticket was never counted as coming: it waits for nobody's.
        return !ticket || unsent_tickets.empty() || *unsent_tickets.begin() > me;
    });
    lock.waiting.erase(me);
    lock.held = true;
    return lock;
}

}  // namespace

TargetTurn::TargetTurn(std::string_view target) : lock_(wait_for_turn(target)) {}

TargetTurn::~TargetTurn() {
    std::lock_guard guard(target_locks_guard);
    lock_.held = false;
    target_locks_changed.notify_all();
}

bool ip_like(std::string_view s) {
    // An optional ":port" of digits ends it; the rest holds no colon.
    if (auto colon = s.find(':'); colon != std::string_view::npos) {
        if (!digits_only(s.substr(colon + 1))) return false;
        s = s.substr(0, colon);
    }
    // Four dotted groups of one to three digits...
    int groups = 0;
    bool dotted_quad = true;
    for (std::size_t at = 0; dotted_quad;) {
        const std::size_t dot = s.find('.', at);
        const std::string_view group = s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        dotted_quad = digits_only(group) && group.size() <= 3 && ++groups <= 4;
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    if (dotted_quad && groups == 4) return true;
    // ...or a dotted name whose last label is two or more letters.
    const std::size_t last = s.rfind('.');
    if (last == std::string_view::npos || last == 0 || s.size() - last - 1 < 2) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (std::size_t i = last + 1; i < s.size(); ++i)
        if (!letter(s[i])) return false;
    for (std::size_t i = 0; i < last; ++i)
        if (!letter(s[i]) && !(s[i] >= '0' && s[i] <= '9') && s[i] != '.' && s[i] != '-') return false;
    return true;
}

namespace detail {

std::string network_failure_text(const std::string& label, const std::string& reason, std::size_t handed,
                                 std::size_t total) {
    if (handed == 0) return text::fmt(_("Network RAW failed %s: %s"), label, reason);
    if (handed >= total)
        return text::fmt(_("Network RAW failed %s: %s; the whole job (%s bytes) is on its way to the printer, "
                           "which may still print it once it takes data again"),
                         label, reason, total);
    return text::fmt(_("Network RAW failed %s: %s; %s of the job's %s bytes are on their way to the printer, "
                       "which may still print them once it takes data again"),
                     label, reason, handed, total);
}

#ifndef _WIN32
std::vector<std::string>& libcups_names() {
    static std::vector<std::string> names{"libcups.so.2", "libcups.so", "libcups.dylib"};
    return names;
}

bool libcups_loaded() { return LIBCUPS.load() != nullptr; }

#endif
TargetLock& lock_for(std::string_view target) {
    std::lock_guard guard(target_locks_guard);
    return lock_locked(target);
}

}  // namespace detail

namespace {

std::pair<std::string, int> network_endpoint(const std::string& identifier, const json& parameter) {
    std::string host;
    for (const char* key : {"ip", "host", "address", "epson_printer_ip"}) {
        if (auto v = given_text(parameter, key)) {
            host = before_slash(*v);
            break;
        }
    }
    if (host.empty()) host = before_slash(identifier);
    if (host.empty()) throw Error(_("Network printer is missing IP/hostname"), ErrorKind::invalid);
    int port = 9100;
    if (const json* v = given_value(parameter, "port")) port = tcp_port(whole_number(*v), text::text_of(*v));
    else if (const json* r = given_value(parameter, "raw_port")) port = tcp_port(whole_number(*r), text::text_of(*r));
    if (host.find(':') != std::string::npos && host.front() != '[') {
        auto colon = host.rfind(':');
        std::string tail = host.substr(colon + 1);
        if (empty_port_address(host))
            throw PortError(text::fmt(_("Printer address %s has no port after the colon: give a port from 1 to 65535 "
                                        "or leave the colon out"),
                                      host),
                            ErrorKind::invalid);
        if (!tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos) {
            // More digits than any number holds still names no port.
            const auto n = tail.size() > 18 ? std::nullopt : text::to_int(tail);
            port = tcp_port(n ? *n : LLONG_MAX, tail);
            host = host.substr(0, colon);
        }
    }
    return {host, port};
}

std::optional<std::pair<std::string, int>> tcp_endpoint(const std::string& identifier, const json& parameter,
                                                        const std::string& connection) {
    if (text::starts_with_ci(identifier, "cups:") || identifier.find('\\') != std::string::npos) return std::nullopt;
    bool wanted;
    if (connection == "network" || connection == "wifi" || connection == "ethernet") wanted = true;
    else if (!connection.empty()) wanted = false;
    else {
        const std::string head = before_slash(identifier);
        wanted = !head.empty() && (ip_like(head) || empty_port_address(head));
    }
    if (!wanted) return std::nullopt;
    std::pair<std::string, int> ep;
    try {
        ep = network_endpoint(identifier, parameter);
    } catch (const PortError&) {
        throw;
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::invalid) throw;
        return std::nullopt;
    }
    const std::string& host = ep.first;
    if (host.empty() || text::starts_with_ci(host, "cups:") || host.find('\\') != std::string::npos)
        return std::nullopt;
    if (!identifier.empty() && host == before_slash(identifier) && !ip_like(host)) {
        bool named = false;
        for (const char* key : {"ip", "host", "address", "epson_printer_ip"})
            if (given_text(parameter, key)) named = true;
        if (!named) return std::nullopt;
    }
    return ep;
}

}  // namespace

Route route_for(const SendEscposRawOptions& o) {
    const std::string connection = text::lower(text::trim(o.device_connection));
    const json params =
        (o.device_parameter.is_object() && !o.device_parameter.empty()) ? o.device_parameter : json::object();
    const std::string ident = text::trim(o.device_identifier);
    Route r;
    if (auto ep = tcp_endpoint(ident, params, connection)) {
        r.transport = Transport::tcp;
        r.host = ep->first;
        r.port = ep->second;
        r.key = "tcp://" + r.host + ":" + std::to_string(r.port);
        return r;
    }
    if (connection == "serial" || com_like(ident) || tty_like(ident)) {
        std::string port = ident;
        if (auto v = given_text(params, "port")) port = *v;
        else if (auto s = given_text(params, "serial_port")) port = *s;
        r.transport = Transport::serial;
        r.name = text::trim(port);
        // No speed configured: the line keeps the one it has.
        r.baudrate = 0;
        if (const json* b = given_value(params, "baudrate")) r.baudrate = serial_baud(whole_number(*b), *b);
        else if (const json* b2 = given_value(params, "baud")) r.baudrate = serial_baud(whole_number(*b2), *b2);
        r.key = "serial:" + r.name;
        return r;
    }
    if (platform::is_windows()) {
        r.transport = Transport::winraw;
        r.name = office::resolve_printer_name(ident, o.device_name);
        r.key = "winraw:" + r.name;
        return r;
    }
    if (ident.starts_with("/dev/") || ident.starts_with("usb:lp")) {
        r.transport = Transport::file;
        r.name = ident.starts_with("/dev/") ? ident : "/dev/" + ident.substr(ident.find(':') + 1);
        r.key = "file:" + r.name;
        return r;
    }
    r.transport = Transport::cups;
    r.name = office::resolve_printer_name(ident, o.device_name);
    r.key = "cups:" + r.name;
    return r;
}

namespace detail {

#ifndef _WIN32
std::string send_tcp(const std::string& host, int port, std::span<const std::uint8_t> data, double timeout) {
    const std::string label = host + ":" + std::to_string(port);
    const auto wait = wait_of(timeout);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0)
        fail_os(_("Network RAW failed %s: %s"), label, gai == EAI_SYSTEM ? errno : EHOSTUNREACH, ::gai_strerror(gai));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    Fd sock;
    int last = ECONNREFUSED;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        int fd = -1;
        last = connect_one(ai, wait, &fd);
        if (last == 0) {
            sock.fd = fd;
            break;
        }
    }
    if (sock.fd < 0) fail_os(_("Network RAW failed %s: %s"), label, last);
    core::trace::mark("tcp.connected");
    std::size_t handed = 0;
    if (int err = write_all(sock.fd, data, wait, true, handed)) {
        if (err == ETIMEDOUT) fail_stalled(sock.fd, label, handed, data.size());
        fail_os(_("Network RAW failed %s: %s"), label, err);
    }
    core::trace::mark("tcp.written");
    // Half-close, then wait for the printer's verdict: delivered means it took
    // every byte. A printer that read it all closes its side in answer; one that
    // closes with part of the job unread answers with a reset, and that job is
    // lost even though every byte left this machine.
    ::shutdown(sock.fd, SHUT_WR);
    // A printer that keeps the connection open (some report their status every
    // few hundred milliseconds and never close) has HOLD_GRACE after
    // acknowledging the last byte to refuse it; after that it has the job.
    constexpr auto HOLD_GRACE = std::chrono::milliseconds(1000);
    const auto deadline = Clock::now() + wait;
    std::optional<Clock::time_point> acked_at;
    bool peer_closed = false;
    char buf[4096];
    for (;;) {
        int outq = 0;
        ::ioctl(sock.fd, SIOCOUTQ, &outq);
        const auto now = Clock::now();
        if (outq == 0) {
            if (peer_closed) break;
            if (!acked_at) acked_at = now;
            else if (now - *acked_at >= HOLD_GRACE) break;
        }
        int left = remaining_ms(deadline);
        if (left == 0) {
            if (outq != 0) fail_stalled(sock.fd, label, data.size(), data.size());
            break;
        }
        if (peer_closed) {
            // Closed before acknowledging everything: only an error or the last
            // acknowledgement can still come, and a readable end says nothing.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err) fail_os(_("Network RAW failed %s: %s"), label, err);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd p{sock.fd, POLLIN, 0};
        int r = ::poll(&p, 1, std::min(left, 50));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail_os(_("Network RAW failed %s: %s"), label, errno);
        if (r == 0) continue;
        ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
        if (n == 0) {
            peer_closed = true;
            continue;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            fail_os(_("Network RAW failed %s: %s"), label, errno);  // a reset: the rest was thrown away
        }
    }
    // What the printer said last is read, so our close answers it with no reset.
    read_pending(sock.fd);
    ::close(sock.release());
    core::trace::mark("tcp.closed");
    log().info("ESC/POS 已投递 → tcp://%s (%s bytes)", label, data.size());
    return label;
}

std::string send_serial(const std::string& port, std::span<const std::uint8_t> data, int baudrate, double timeout) {
    const auto wait = wait_of(timeout);
    // Never O_CREAT: a missing port must fail, not become a regular file.
    Fd dev;
    dev.fd = ::open(port.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (dev.fd < 0) fail_os(_("Serial RAW failed %s: %s"), port, errno);
    if (::isatty(dev.fd)) {
        // The line keeps the format, flow control and speed it was given
        // elsewhere; only a speed configured for this device is applied. Output
        // processing is turned off so the job's bytes (0x0A above all) reach the
        // printer as they are.
        termios t{};
        if (::tcgetattr(dev.fd, &t) != 0) fail_os(_("Serial RAW failed %s: %s"), port, errno);
        if (t.c_oflag & OPOST) {
            t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            if (::tcsetattr(dev.fd, TCSANOW, &t) != 0) fail_os(_("Serial RAW failed %s: %s"), port, errno);
        }
        if (baudrate > 0)
            if (int err = platform::set_serial_speed(dev.fd, baudrate))
                fail_os(_("Serial RAW failed %s: %s"), port, err);
    }
    std::size_t written = 0;
    if (int err = write_all(dev.fd, data, wait, false, written)) fail_os(_("Serial RAW failed %s: %s"), port, err);
    if (::isatty(dev.fd)) {
        // Let the line take the bytes, but never wait on a stuck device for ever.
        const auto deadline = Clock::now() + wait;
        for (;;) {
            int outq = 0;
            if (::ioctl(dev.fd, TIOCOUTQ, &outq) != 0 || outq == 0) break;
            if (remaining_ms(deadline) == 0) {
                ::tcflush(dev.fd, TCOFLUSH);
                fail_os(_("Serial RAW failed %s: %s"), port, ETIMEDOUT);
            }
            ::usleep(2000);
        }
    }
    if (::close(dev.release()) != 0 && errno != EINTR) fail_os(_("Serial RAW failed %s: %s"), port, errno);
    log().info("ESC/POS 已投递 → serial:%s (%s bytes)", port, data.size());
    return port;
}

std::string send_file(const std::string& path, std::span<const std::uint8_t> data, double timeout) {
    Fd dev;
    dev.fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (dev.fd < 0) fail_os(_("Device file RAW failed %s: %s"), path, errno);
    std::size_t written = 0;
    if (int err = write_all(dev.fd, data, wait_of(timeout), false, written))
        fail_os(_("Device file RAW failed %s: %s"), path, err);
    if (::close(dev.release()) != 0 && errno != EINTR) fail_os(_("Device file RAW failed %s: %s"), path, errno);
    log().info("ESC/POS 已投递 → %s (%s bytes)", path, data.size());
    return path;
}

std::string send_cups_raw(const std::string& printer, std::span<const std::uint8_t> data) {
    if (printer.empty()) throw Error(_("CUPS RAW requires a printer queue name"), ErrorKind::invalid);
    core::TempFile file(".bin", "dazo_escpos_");
    try {
        file.write(data);
    } catch (const Error& e) {
        try {
            throw std::system_error(EIO, std::generic_category(), e.what());
        } catch (...) {
            std::throw_with_nested(Error(text::fmt(_("CUPS RAW failed: %s"), e.what())));
        }
    }
    core::trace::mark("cups.file");
    int job = cups_submit_file(printer, file.path().string(), "dazo_escpos", {.raw = true});
    core::trace::mark("cups.submitted");
    file.remove();
    log().info("ESC/POS 已投递 → cupsraw:%s (%s bytes, job=%s)", printer, data.size(), job);
    return printer;
}

// No port device without Windows: the write fails as a missing port would.
std::string send_win_port(const std::string& port, std::span<const std::uint8_t>) {
    const std::string device = port_device_path(port);
    if (device.empty()) throw Error(_("Windows printer port is empty"), ErrorKind::invalid);
    throw Error(text::fmt(_("Open port failed %s (err=%s)"), device, 0));
}

#endif
}  // namespace detail

#ifndef _WIN32
int cups_submit_file(const std::string& printer, const std::string& filename, const std::string& title,
                     const CupsSubmitFileOptions& options) {
    LibCups& lib = libcups();  // before the lock: loading takes it itself
    int job = 0;
    {
        std::lock_guard lock(cups_api_lock);
        int count = 0;
        CupsOption* opts = nullptr;
        if (options.raw) count = lib.cupsAddOption("raw", "true", count, &opts);
        job = lib.cupsPrintFile(printer.c_str(), filename.c_str(), title.empty() ? "dazo" : title.c_str(), count,
                                count ? opts : nullptr);
        if (count) lib.cupsFreeOptions(count, opts);
    }
    if (job <= 0) {
        const char* err = lib.cupsLastErrorString();
        std::string why = (err && *err) ? std::string(err) : std::to_string(job);
        throw Error(text::fmt(_("CUPS print failed: %s"), why));
    }
    return job;
}

#endif
std::string send_escpos_raw(std::span<const std::uint8_t> data, const SendEscposRawOptions& options) {
    if (data.empty()) throw Error(_("ESC/POS data is empty"), ErrorKind::invalid);
    const Route r = route_for(options);
    const TargetTurn turn(r.key);
    switch (r.transport) {
        case Transport::tcp:
            return detail::send_tcp(r.host, r.port, data, options.timeout);
        case Transport::serial:
            return detail::send_serial(r.name, data, r.baudrate, options.timeout);
        case Transport::file:
            return detail::send_file(r.name, data, options.timeout);
        case Transport::cups:
            return detail::send_cups_raw(r.name, data);
        case Transport::winraw: {
            const std::string doc_name = options.doc_name.empty() ? "dazo_escpos" : options.doc_name;
            if (auto spooler = platform::windows::system_raw_spooler())
                return spooler->send_win_raw(r.name, data, doc_name, options.wait_job);
            return detail::send_win_raw(r.name, data, doc_name, options.wait_job);
        }
    }
    throw Error(_("ESC/POS data is empty"), ErrorKind::invalid);  // not reached
}

}  // namespace tessal::services::printing::bytecourier
