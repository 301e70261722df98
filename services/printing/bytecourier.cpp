#include "services/printing/bytecourier.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/net.hpp"
#include "platform/system.hpp"
#include "platform/windows/spooler.hpp"
#include "services/printing/office.hpp"

namespace tessal::services::printing::bytecourier {

namespace text = tessal::core::text;
namespace net = tessal::platform::net;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct TargetLock {
    bool held = false;
    std::set<std::uint64_t> waiting;  // tickets of the sends waiting for it
    // The connection of an earlier job that stalled with bytes still queued
    // for the printer. Only the holder of the turn touches it.
    net::Socket unsent;
};

namespace {

constexpr core::logging::ModuleLogger log{"services.printing.bytecourier"};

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

ErrorKind kind_of(int err) {
    switch (net::fault_of(err)) {
        case net::Fault::timed_out:
            return ErrorKind::timeout;
        case net::Fault::refused:
            return ErrorKind::refused;
        case net::Fault::not_found:
            return ErrorKind::not_found;
        case net::Fault::other:
            break;
    }
    return ErrorKind::other;
}

// The error of a failed network delivery, with the socket's error kept as its cause.
[[noreturn]] void fail_net(const std::string& message, int err, const std::string& reason) {
    try {
        throw std::system_error(err, net::error_category(), reason);
    } catch (...) {
        std::throw_with_nested(Error(message, kind_of(err)));
    }
}

[[noreturn]] void fail_tcp(const std::string& label, int err, const std::string& what = {}) {
    const std::string reason = what.empty() ? net::error_text(err) : what;
    fail_net(text::fmt(_("Network RAW failed %s: %s"), label, reason), err, reason);
}

// A printer that stopped taking data: what was handed over stays queued and
// goes on when it reads again, so the failure says how much that is. The
// connection stays open on the target's lock: a later job must not follow it
// while those bytes are still on their way, or the printer would print both.
[[noreturn]] void fail_stalled(TargetLock& lock, net::Socket& sock, const std::string& label, std::size_t handed,
                               std::size_t total) {
    net::drain(sock.get());
    net::shut_send(sock.get());  // the printer reads the end of the job after its last byte
    lock.unsent = std::move(sock);
    const int err = net::timed_out_code();
    const std::string reason = net::error_text(err);
    fail_net(detail::network_failure_text(label, reason, handed, total), err, reason);
}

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

// The turn when nobody has or may claim it before this thread's ticket; none
// otherwise, and then nothing changes.
TargetLock* try_take_turn(std::string_view target) {
    std::lock_guard guard(target_locks_guard);
    TargetLock& lock = lock_locked(target);
    const JobTicket* ticket = current_ticket;
    // Without a ticket a send comes after every ticket there is.
    const std::uint64_t me = ticket ? ticket->number() : UINT64_MAX;
    if (lock.held || (!lock.waiting.empty() && *lock.waiting.begin() < me)) return nullptr;
    if (ticket) {
        auto first = unsent_tickets.begin();
        if (first != unsent_tickets.end() && *first == me) ++first;
        if (first != unsent_tickets.end() && *first < me) return nullptr;
        if (unsent_tickets.erase(me)) target_locks_changed.notify_all();
    }
    lock.held = true;
    return &lock;
}

void release_turn(TargetLock& lock) {
    std::lock_guard guard(target_locks_guard);
    lock.held = false;
    target_locks_changed.notify_all();
}

}  // namespace

TargetTurn::TargetTurn(std::string_view target) : lock_(wait_for_turn(target)) {}

TargetTurn::~TargetTurn() { release_turn(lock_); }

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

namespace {

// Whether the bytes of an earlier stalled job are still queued for the
// printer. Once the printer has taken them all, or the connection ended (a
// printer switched off and on resets it), the connection is closed.
bool earlier_job_on_its_way(TargetLock& lock) {
    if (!lock.unsent) return false;
    const net::SocketFd fd = lock.unsent.get();
    if (net::pending_error(fd) == 0 && net::unsent_bytes(fd).value_or(0) != 0) return true;
    net::drain(fd);
    lock.unsent.reset();
    return false;
}

// A job that followed one still on its way would print after it once the
// printer reads again: a reprint would come out twice. It is not sent; the
// printer has a moment to take the last bytes.
void refuse_behind_earlier_job(TargetLock& lock, const std::string& label) {
    constexpr auto EARLIER_GRACE = std::chrono::milliseconds(500);
    const auto until = Clock::now() + EARLIER_GRACE;
    while (earlier_job_on_its_way(lock)) {
        if (Clock::now() >= until)
            throw Error(text::fmt(_("Network RAW failed %s: the printer has not taken the previous receipt yet, so "
                                    "this one was not sent; print it again once the previous one has printed"),
                                  label));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Sends the job on a connected socket and waits for the printer's verdict.
std::string deliver_tcp(TargetLock& lock, net::Socket sock, const std::string& label,
                        std::span<const std::uint8_t> data, std::chrono::milliseconds wait) {
    core::trace::mark("tcp.connected");
    std::size_t handed = 0;
    if (int err = net::send_all(sock.get(), data, wait, handed)) {
        if (err == net::timed_out_code()) fail_stalled(lock, sock, label, handed, data.size());
        fail_tcp(label, err);
    }
    core::trace::mark("tcp.written");
    // Half-close, then wait for the printer's verdict: delivered means it took
    // every byte. A printer that read it all closes its side in answer; one that
    // closes with part of the job unread answers with a reset, and that job is
    // lost even though every byte left this machine.
    net::shut_send(sock.get());
    // A printer that keeps the connection open (some report their status every
    // few hundred milliseconds and never close) has HOLD_GRACE after
    // acknowledging the last byte to refuse it; after that it has the job.
    // Where the system tells nothing of what the peer acknowledged (Windows),
    // the grace runs from the half-close.
    constexpr auto HOLD_GRACE = std::chrono::milliseconds(1000);
    const auto deadline = Clock::now() + wait;
    std::optional<Clock::time_point> acked_at;
    bool peer_closed = false;
    char buf[4096];
    for (;;) {
        const std::size_t outq = net::unsent_bytes(sock.get()).value_or(0);
        const auto now = Clock::now();
        if (outq == 0) {
            if (peer_closed) break;
            if (!acked_at) acked_at = now;
            else if (now - *acked_at >= HOLD_GRACE) break;
        }
        int left = detail::remaining_ms(deadline);
        if (left == 0) {
            if (outq != 0) fail_stalled(lock, sock, label, data.size(), data.size());
            break;
        }
        if (peer_closed) {
            // Closed before acknowledging everything: only an error or the last
            // acknowledgement can still come, and a readable end says nothing.
            if (int err = net::pending_error(sock.get())) fail_tcp(label, err);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const int w = net::wait_for(sock.get(), net::Want::read, std::min(left, 50));
        if (w == net::timed_out_code()) continue;
        if (w) fail_tcp(label, w);
        const long n = net::receive(sock.get(), buf, sizeof buf);
        if (n == 0) {
            peer_closed = true;
            continue;
        }
        if (n < 0) {
            const int err = net::last_error();
            if (net::would_block(err)) continue;
            fail_tcp(label, err);  // a reset: the rest was thrown away
        }
    }
    // What the printer said last is read, so our close answers it with no reset.
    net::drain(sock.get());
    sock.reset();
    core::trace::mark("tcp.closed");
    log().info("ESC/POS 已投递 → tcp://%s (%s bytes)", label, data.size());
    return label;
}

}  // namespace

namespace detail {

std::chrono::milliseconds wait_of(double timeout) {
    if (!(timeout > 0) || !std::isfinite(timeout)) timeout = 15.0;
    return std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::string send_tcp(const std::string& host, int port, std::span<const std::uint8_t> data, double timeout) {
    const std::string label = host + ":" + std::to_string(port);
    TargetLock& lock = lock_for("tcp://" + label);
    refuse_behind_earlier_job(lock, label);
    const auto wait = wait_of(timeout);
    const net::Resolved found = net::resolve(host, port);
    if (found.error) fail_tcp(label, found.error, found.error_text);
    net::Socket sock;
    int last = net::refused_code();
    for (const net::Address& address : found.addresses)
        if ((last = net::connect(address, wait, sock)) == 0) break;
    if (!sock) fail_tcp(label, last);
    return deliver_tcp(lock, std::move(sock), label, data, wait);
}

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

struct EarlySend::State {
    SendEscposRawOptions options;
    std::exception_ptr route_failure;  // raised by send(), after its own checks
    Route route;
    TargetLock* turn = nullptr;  // taken here: the connection below is this job's
    bool connecting = false;     // a connection was started under the turn
    net::Resolved found;
    std::size_t next = 0;  // the address to try after the one connecting
    net::Socket sock;      // on its way to found.addresses[next - 1]
    int failure = 0;       // the last address's, while none is connecting
    Clock::time_point began;
    bool sent = false;
};

EarlySend::EarlySend(const SendEscposRawOptions& options) : s_(std::make_unique<State>()) {
    s_->options = options;
    try {
        s_->route = route_for(options);
    } catch (...) {
        s_->route_failure = std::current_exception();
        return;
    }
    if (s_->route.transport != Transport::tcp) return;
    s_->turn = try_take_turn(s_->route.key);
    if (!s_->turn) return;
    // Nothing goes to a printer that has not taken the last job yet: send() decides.
    if (earlier_job_on_its_way(*s_->turn)) return;
    s_->connecting = true;
    s_->began = Clock::now();
    s_->found = net::resolve(s_->route.host, s_->route.port);
    s_->failure = net::refused_code();
    while (!s_->sock && s_->next < s_->found.addresses.size())
        s_->failure = net::connect_begin(s_->found.addresses[s_->next++], s_->sock);
    core::trace::mark("tcp.connecting");
}

EarlySend::~EarlySend() {
    // Closed before the turn goes: the next job's connection never meets this one.
    s_->sock.reset();
    if (s_->turn) release_turn(*s_->turn);
}

bool EarlySend::early() const { return s_->turn != nullptr; }

std::string EarlySend::send(std::span<const std::uint8_t> data) {
    if (s_->sent) throw std::logic_error("EarlySend::send called twice");
    s_->sent = true;
    if (data.empty()) throw Error(_("ESC/POS data is empty"), ErrorKind::invalid);
    if (s_->route_failure) std::rethrow_exception(s_->route_failure);
    if (!s_->turn) return send_escpos_raw(data, s_->options);
    const Route& r = s_->route;
    if (!s_->connecting) return detail::send_tcp(r.host, r.port, data, s_->options.timeout);
    const std::string label = r.host + ":" + std::to_string(r.port);
    const auto wait = detail::wait_of(s_->options.timeout);
    if (s_->found.error) fail_tcp(label, s_->found.error, s_->found.error_text);
    // The first address had the raster's time; each further one its own wait.
    if (s_->sock) {
        const auto left = wait - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s_->began);
        if ((s_->failure = net::connect_end(s_->sock.get(), left)) != 0) s_->sock.reset();
    }
    while (!s_->sock && s_->next < s_->found.addresses.size())
        s_->failure = net::connect(s_->found.addresses[s_->next++], wait, s_->sock);
    if (!s_->sock) fail_tcp(label, s_->failure);
    return deliver_tcp(*s_->turn, std::move(s_->sock), label, data, wait);
}

}  // namespace tessal::services::printing::bytecourier
