// The bridge server: the accept loop, the request threads and the handling of
// one call.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/windows/wide.hpp"
#include "services/webportal/winsock.hpp"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "core/trace.hpp"
#include "services/webportal/internal.hpp"

namespace tessal::services::webportal {

namespace text = tessal::core::text;
using json = nlohmann::json;

#ifdef _WIN32
VeviviHttpServer::State::~State() {
    delete config.load();
    for (const VeviviConfig* c : retired) delete c;
    if (listen_fd >= 0) internal::close_socket(listen_fd);
    if (wake[0] >= 0) internal::close_socket(wake[0]);
}

Acceptor::~Acceptor() = default;
#else
VeviviHttpServer::State::~State() {
    delete config.load();
    for (const VeviviConfig* c : retired) delete c;
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
}

Acceptor::~Acceptor() {
    if (epoll_fd >= 0) ::close(epoll_fd);
}
#endif

namespace internal {

core::logging::Logger& logger() {
    static core::logging::Logger& l = core::logging::get_logger("services.webportal");
    return l;
}

void set_thread_name(const char* name) {
    // The kernel keeps 15 bytes; a longer name is cut there (on Windows too,
    // so that the names agree).
    std::string shortname(name);
    if (shortname.size() > 15) shortname.resize(15);
#ifdef _WIN32
    // The system's own name of the thread: pthread's is refused for a detached
    // thread, as every thread of the bridge is. Present from Windows 10 1607 on.
    using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (describe) describe(::GetCurrentThread(), tessal::platform::windows::widen(shortname).c_str());
#else
    pthread_setname_np(pthread_self(), shortname.c_str());
#endif
}

void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

#ifdef _WIN32
void ensure_winsock() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::system_error(WSASYSNOTREADY, std::system_category(), "WSAStartup");
}

void throw_socket_error(const char* what) {
    throw std::system_error(::WSAGetLastError(), std::system_category(), what);
}

int close_socket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }

int new_socket(int type) {
    ensure_winsock();
    SOCKET s = ::socket(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    if (s == INVALID_SOCKET) throw_socket_error("socket");
    // Sockets are inheritable handles: a started child would keep the port.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<int>(s);
}
#endif

}  // namespace internal

namespace {

using namespace internal;

constexpr const char* OK_BODY = "{\"ok\":true}";
constexpr const char* FAIL_BODY = "{\"ok\":false}";
constexpr auto IDLE_WAIT = std::chrono::seconds(2);
// After accept() ran out of descriptors the loop waits this long before trying
// again, instead of spinning on a backlog it cannot take.
constexpr auto ACCEPT_BACKOFF = std::chrono::milliseconds(200);

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string method_text(const json& body) {
    auto it = body.find("method");
    if (it == body.end() || !text::is_set(*it)) return "";
    if (it->is_string()) return it->get<std::string>();
    return text::text_of(*it);
}

// The args are moved out of the body, never copied.
json take_args(json& body) {
    auto it = body.find("args");
    if (it == body.end()) return json::object();
    if (it->is_object()) return std::move(*it);
    if (it->is_string()) {
        const auto& t = it->get_ref<const std::string&>();
        if (json_depth(t, MAX_JSON_DEPTH) > MAX_JSON_DEPTH || text::first_invalid_utf8(t)) return json::object();
        if (auto plain = read_plain_json(t)) return plain->is_object() ? std::move(*plain) : json::object();
        json parsed = json::parse(t, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) return parsed;
    }
    return json::object();
}

// Announced body bytes count against the shared cap until the call ends.
class BodyReservation {
public:
    BodyReservation(State& st, std::size_t bytes) : st_(st) {
        std::size_t now = st_.bytes_in_flight.load();
        do {
            if (now + bytes > st_.max_bytes_in_flight) return;
        } while (!st_.bytes_in_flight.compare_exchange_weak(now, now + bytes));
        bytes_ = bytes;
        ok_ = true;
    }
    ~BodyReservation() {
        if (ok_) st_.bytes_in_flight -= bytes_;
    }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;
    bool ok() const { return ok_; }

private:
    State& st_;
    std::size_t bytes_ = 0;
    bool ok_ = false;
};

thread_local Acceptor* current_acceptor = nullptr;

// The settings as they are now, published in the acceptor's hazard while in
// use; null when none were ever set.
class ConfigUse {
public:
    ConfigUse(const State& st, Acceptor& me) : me_(me) {
        const VeviviConfig* c = st.config.load();
        while (true) {
            me_.hazard.store(c);
            const VeviviConfig* again = st.config.load();
            if (again == c) break;
            c = again;
        }
        c_ = c;
    }
    ~ConfigUse() { me_.hazard.store(nullptr, std::memory_order_release); }
    ConfigUse(const ConfigUse&) = delete;
    ConfigUse& operator=(const ConfigUse&) = delete;
    const VeviviConfig* get() const { return c_; }

private:
    Acceptor& me_;
    const VeviviConfig* c_ = nullptr;
};

// Replaces the settings; the old ones are freed here once no other request
// reads them (a request on this very thread keeps them until a later change).
template <class Change>
void replace_config(State& st, Change change) {
    std::lock_guard lock(st.cfg_mu);
    const VeviviConfig* old = st.config.load();
    auto next = std::make_unique<VeviviConfig>(old ? *old : VeviviConfig{});
    change(*next);
    st.config.store(next.release());
    if (old) st.retired.push_back(old);
    std::vector<std::shared_ptr<Acceptor>> acceptors;
    {
        // Not held while waiting: acceptors start and end meanwhile.
        std::lock_guard reg(st.reg_mu);
        acceptors = st.acceptors;
    }
    std::vector<const VeviviConfig*> keep;
    for (const VeviviConfig* c : st.retired) {
        if (current_acceptor && current_acceptor->hazard.load() == c) {
            keep.push_back(c);
            continue;
        }
        for (const auto& a : acceptors)
            while (a.get() != current_acceptor && a->hazard.load() == c) std::this_thread::yield();
        delete c;
    }
    st.retired = std::move(keep);
}

long long announced_length(const Request& req, std::size_t max_body) {
    long long length = 0;
    if (auto cl = req.header("content-length")) {
        std::string t = text::trim(*cl);
        bool digits = !t.empty();
        std::size_t start = (t.size() > 1 && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        for (std::size_t i = start; i < t.size(); ++i)
            if (t[i] < '0' || t[i] > '9') digits = false;
        if (digits && start < t.size()) {
            if (t[0] == '-') length = -1;
            else if (t.size() - start > 18) length = static_cast<long long>(max_body) + 1;
            else length = std::stoll(t.substr(start));
        }
    }
    return length;
}

void do_post(Connection& conn, Request& req, State& st, Acceptor& me) {
    core::trace::mark("bridge.request");
    if (detail::target_path(req.target) != VEVIVI_PATH) {
        answer(conn, req, 404);
        return;
    }
    // A page under another name (a DNS name rebound to 127.0.0.1) is no sender.
    if (!host_is_ours(req.header("host"), st.port)) {
        answer(conn, req, 403, FAIL_BODY);
        return;
    }
    // A browser names the page's origin and a page cannot forge it: the
    // registered origin is the sender test. A client without an Origin is no
    // browser and must show the run's token instead.
    if (auto origin = req.header("origin")) {
        const std::string form = serialized_origin(*origin);
        bool allowed = false;
        {
            ConfigUse cfg(st, me);
            allowed = cfg.get() && !cfg.get()->allowed_origin.empty() && form == cfg.get()->allowed_origin;
        }
        if (!allowed) {
            answer(conn, req, 403, FAIL_BODY);
            return;
        }
    } else {
        auto token = detail::target_query_param(req.target, VEVIVI_TOKEN_PARAM);
        if (!token || !equal_in_constant_time(*token, vevivi_token())) {
            answer(conn, req, 403, FAIL_BODY);
            return;
        }
    }
    const long long length = announced_length(req, st.max_body);
    std::string body;
    std::optional<BodyReservation> reserved;
    if (length > 0) {
        if (static_cast<unsigned long long>(length) > st.max_body) {
            answer(conn, req, 413, FAIL_BODY);
            return;
        }
        auto want = static_cast<std::size_t>(length);
        reserved.emplace(st, want);
        if (!reserved->ok()) {
            answer(conn, req, 503, FAIL_BODY);
            return;
        }
        body.reserve(want);
        body.assign(req.rest, 0, want);
        while (body.size() < want) {
            auto r = conn.read_some(body, want - body.size());
            if (r == Connection::Read::timeout) {
                answer(conn, req, 408, FAIL_BODY);
                return;
            }
            if (r != Connection::Read::data) break;  // the client closed first: use what came
        }
        req.fully_read = body.size() == want && req.rest.size() <= want;
    } else {
        req.fully_read = req.rest.empty() && !req.header("transfer-encoding") && length == 0;
        body = "{}";
    }
    core::trace::mark("bridge.body");
    json parsed;
    // One pass takes a plain body (checking its UTF-8 and nesting as it
    // reads); the checks below name what is wrong with any other.
    if (auto plain = core::jsonread::read_plain(body, MAX_JSON_DEPTH)) {
        parsed = std::move(*plain);
    } else {
        if (auto bad_at = text::first_invalid_utf8(body)) {
            bad_body(conn, req, text::fmt("invalid UTF-8 in body at byte %d", static_cast<long long>(*bad_at)));
            return;
        }
        if (json_depth(body, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
            bad_body(conn, req, text::fmt("JSON nested deeper than %d levels", MAX_JSON_DEPTH));
            return;
        }
        try {
            parsed = json::parse(body);
        } catch (const json::exception& e) {
            bad_body(conn, req, e.what());
            return;
        }
    }
    body.clear();
    body.shrink_to_fit();
    if (!parsed.is_object()) {
        bad_body(conn, req, "body is not a JSON object");
        return;
    }
    std::string method = method_text(parsed);
    json args = take_args(parsed);
    std::optional<json> callback_id;
    if (auto it = parsed.find("callbackId"); it != parsed.end()) callback_id = std::move(*it);

    bool failed = false;
    {
        ConfigUse cfg(st, me);
        core::trace::mark("bridge.callback");
        try {
            if (cfg.get() && cfg.get()->on_vevivi) cfg.get()->on_vevivi(method, std::move(args), callback_id);
        } catch (...) {
            logger().exception("webportal 处理失败 method=%s", method);
            failed = true;
        }
    }
    if (failed) answer(conn, req, 500, FAIL_BODY);
    else answer(conn, req, 200, OK_BODY, true);
    core::trace::mark("bridge.answered");
}

// A connection on the list of those waiting for their request head while it
// lives; leave() says whether it was chosen to make room meanwhile.
class HeadWaiter {
public:
    HeadWaiter(State& st, int fd) : st_(st) {
        std::lock_guard lock(st_.heads_mu);
        it_ = st_.heads.insert(st_.heads.end(), State::HeadWait{fd});
    }
    ~HeadWaiter() { leave(); }
    HeadWaiter(const HeadWaiter&) = delete;
    HeadWaiter& operator=(const HeadWaiter&) = delete;
    bool leave() {
        std::lock_guard lock(st_.heads_mu);
        if (!listed_) return evicted_;
        evicted_ = it_->evicted;
        st_.heads.erase(it_);
        listed_ = false;
        return evicted_;
    }

private:
    State& st_;
    std::list<State::HeadWait>::iterator it_;
    bool listed_ = true;
    bool evicted_ = false;
};

// Ends the wait of the connection that has waited longest for its request
// head; false when none is waiting. Its own thread wakes with the end of its
// input and answers it 503; the socket is only closed there, never here (it
// stays open while it is on the list).
bool make_room(State& st) {
    std::lock_guard lock(st.heads_mu);
    for (auto& h : st.heads) {
        if (h.evicted) continue;
        h.evicted = true;
#ifdef _WIN32
        // A poll waiting on it wakes only when both directions end: it is
        // closed without an answer.
        ::shutdown(static_cast<SOCKET>(h.fd), SD_BOTH);
#else
        ::shutdown(h.fd, SHUT_RD);
#endif
        return true;
    }
    return false;
}

void handle_connection(State& st, Acceptor& me, int fd) {
    Connection conn(fd, Clock::now() + st.read_timeout);
    Request req;
    try {
        HeadResult head;
        {
            HeadWaiter waiter(st, fd);
            head = read_head(conn, req);
            if (waiter.leave()) {
                layer_error(conn, 503, "Server busy");
                return;
            }
        }
        switch (head) {
            case HeadResult::closed:
                return;
            case HeadResult::timeout:
                layer_error(conn, 408, "Request timed out");
                conn.linger();
                return;
            case HeadResult::too_large:
                layer_error(conn, 431, "Request header too large");
                conn.linger();
                return;
            case HeadResult::malformed:
                layer_error(conn, 400, "Bad request syntax");
                conn.linger();
                return;
            case HeadResult::ok:
                break;
        }
        if (req.method == "OPTIONS") {
            core::trace::mark("bridge.preflight");
            req.fully_read = req.rest.empty() && !req.announces_body();
            answer(conn, req, 204);
        } else if (req.method == "POST") {
            do_post(conn, req, st, me);
        } else {
            layer_error(conn, 501, "Unsupported method (" + req.method + ")");
        }
        // Unread bytes would turn our close into a reset that can eat the answer.
        if (!req.fully_read) conn.linger();
    } catch (...) {
        // One broken request ends only itself.
        logger().debug("webportal: request failed: %s", core::logging::Logger::describe_current_exception());
    }
}

void acceptor_loop(std::shared_ptr<State> st, std::shared_ptr<Acceptor> me);

enum class Woken { error, interrupted, idle, wake, listen };

#ifdef _WIN32
// WSAPoll has no exclusive wake-up: every waiting acceptor tries the
// non-blocking accept, and those that find nothing wait again.
Woken wait_for_work(State& st, Acceptor&, int timeout_ms) {
    WSAPOLLFD p[2] = {{static_cast<SOCKET>(st.wake[0]), POLLRDNORM, 0},
                      {static_cast<SOCKET>(st.listen_fd), POLLRDNORM, 0}};
    const int n = ::WSAPoll(p, 2, timeout_ms);
    if (n < 0) return ::WSAGetLastError() == WSAEINTR ? Woken::interrupted : Woken::error;
    if (n == 0) return Woken::idle;
    if (p[0].revents) return Woken::wake;
    return Woken::listen;
}

bool wake_within(State& st, int timeout_ms) {
    WSAPOLLFD p{static_cast<SOCKET>(st.wake[0]), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

int accept_one(State& st, int& err) {
    const SOCKET c = ::accept(static_cast<SOCKET>(st.listen_fd), nullptr, nullptr);
    if (c == INVALID_SOCKET) {
        err = ::WSAGetLastError();
        return -1;
    }
    err = 0;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    // Accepted sockets inherit the listener's non-blocking mode; requests are
    // read with a poll before every blocking receive.
    u_long blocking = 0;
    ::ioctlsocket(c, FIONBIO, &blocking);
    return static_cast<int>(c);
}

bool accept_again_at_once(int err) { return err == WSAEINTR || err == WSAECONNRESET; }
bool accept_out_of_resources(int err) { return err == WSAEMFILE || err == WSAENOBUFS; }
std::string error_text(int err) { return std::system_category().message(err); }
#else
Woken wait_for_work(State&, Acceptor& me, int timeout_ms) {
    epoll_event ev[2];
    const int n = ::epoll_wait(me.epoll_fd, ev, 2, timeout_ms);
    if (n < 0) return errno == EINTR ? Woken::interrupted : Woken::error;
    if (n == 0) return Woken::idle;
    for (int i = 0; i < n; ++i)
        if (ev[i].data.u32 == 0) return Woken::wake;
    return Woken::listen;
}

bool wake_within(State& st, int timeout_ms) {
    pollfd p{st.wake[0], POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

int accept_one(State& st, int& err) {
    const int c = ::accept4(st.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    err = errno;
    return c;
}

bool accept_again_at_once(int err) { return err == EINTR || err == ECONNABORTED || err == EPROTO; }
bool accept_out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }
std::string error_text(int err) { return std::strerror(err); }
#endif

// A new acceptor, counted as waiting; false when no thread or descriptor was
// to be had. Called only while the listening socket is sure to stay open.
bool start_acceptor(const std::shared_ptr<State>& st, bool permanent) {
    auto a = std::make_shared<Acceptor>();
    a->permanent = permanent;
#ifndef _WIN32
    a->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (a->epoll_fd < 0) return false;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u32 = 0;
    // Exclusive: one new connection wakes one acceptor, not all of them.
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen.data.u32 = 1;
    if (::epoll_ctl(a->epoll_fd, EPOLL_CTL_ADD, st->wake[0], &wake) < 0 ||
        ::epoll_ctl(a->epoll_fd, EPOLL_CTL_ADD, st->listen_fd, &listen) < 0)
        return false;
#endif
    {
        std::lock_guard reg(st->reg_mu);
        st->acceptors.push_back(a);
    }
    ++st->waiting;
    try {
        std::thread(acceptor_loop, st, a).detach();
        return true;
    } catch (const std::system_error&) {
        --st->waiting;
        std::lock_guard reg(st->reg_mu);
        std::erase(st->acceptors, a);
        return false;
    }
}

// Accepts and serves connections one after another on this thread.
void acceptor_loop(std::shared_ptr<State> st, std::shared_ptr<Acceptor> me) {
    set_thread_name(REQUEST_THREAD_NAME);
    current_acceptor = me.get();
    bool backing_off = false, warned = false;
    // Until it first finds nothing to accept: then connections are queued, and
    // each acceptor that takes one starts two more, so a burst is taken in a
    // few rounds of thread starts instead of one after another.
    bool in_burst = true;
    while (true) {
        ++st->in_accept;
        if (st->stopping.load()) {
            --st->in_accept;
            break;
        }
        int err = 0;
        const int c = accept_one(*st, err);
        if (c >= 0) {
            warned = false;
            if (st->connections.fetch_add(1) >= st->max_connections && !make_room(*st)) {
                --st->in_accept;
                --st->connections;
                refuse_busy(c);
                continue;
            }
            // The last one waiting starts the next before it serves.
            if (st->waiting.fetch_sub(1) == 1) {
                bool started = start_acceptor(st, false);
                if (started && in_burst) started = start_acceptor(st, false);
                if (!started) logger().warning("webportal: no thread for the next connection");
            }
            --st->in_accept;
            handle_connection(*st, *me, c);
            --st->connections;
            ++st->waiting;
            continue;
        }
        --st->in_accept;
        if (accept_again_at_once(err)) continue;
        if (accept_out_of_resources(err)) {
            if (!warned) logger().warning("webportal: accept failed, waiting: %s", error_text(err));
            warned = backing_off = true;
        }
        if (backing_off) {
            // Only the wake-up pipe is watched while the descriptors run out.
            backing_off = false;
            if (wake_within(*st, static_cast<int>(ACCEPT_BACKOFF.count()))) break;
            continue;
        }
        in_burst = false;
        const Woken woken = wait_for_work(
            *st, *me, me->permanent ? -1 : static_cast<int>(std::chrono::milliseconds(IDLE_WAIT).count()));
        if (woken == Woken::interrupted) continue;
        if (woken == Woken::error || woken == Woken::wake) break;
        if (woken == Woken::idle) {
            // Idle: end unless this is the last one waiting.
            int w = st->waiting.load();
            while (w > 1 && !st->waiting.compare_exchange_weak(w, w - 1)) {}
            if (w > 1) {
                std::lock_guard reg(st->reg_mu);
                std::erase(st->acceptors, me);
                current_acceptor = nullptr;
                return;
            }
        }
    }
    --st->waiting;
    std::lock_guard reg(st->reg_mu);
    std::erase(st->acceptors, me);
    current_acceptor = nullptr;
}

}  // namespace

#ifdef _WIN32
VeviviHttpServer::VeviviHttpServer(OnVevivi on_vevivi, VeviviHttpServerOptions options)
    : state_(std::make_shared<State>()) {
    int port = parse_vevivi_port(options.port).value_or(0);
    const int fd = new_socket(SOCK_STREAM);
    const auto s = static_cast<SOCKET>(fd);
    state_->listen_fd = fd;
    // No other socket may take the port beside ours (Windows' address reuse
    // would let one); TIME_WAIT entries do not keep a listener off it here.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, VEVIVI_HOST, &addr.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw_socket_error("bind");
    if (::listen(s, SOMAXCONN) != 0) throw_socket_error("listen");
    int len = sizeof addr;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_socket_error("getsockname");
    port_ = ntohs(addr.sin_port);
    state_->port = port_;
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    // The wake-up: a loopback datagram socket that sends to itself; once a
    // byte is in, every poll on it reports it.
    state_->wake[0] = new_socket(SOCK_DGRAM);
    const auto w = static_cast<SOCKET>(state_->wake[0]);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    ::inet_pton(AF_INET, VEVIVI_HOST, &self.sin_addr);
    int self_len = sizeof self;
    if (::bind(w, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(w, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
        ::connect(w, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
        throw_socket_error("wake socket");
#else
VeviviHttpServer::VeviviHttpServer(OnVevivi on_vevivi, VeviviHttpServerOptions options)
    : state_(std::make_shared<State>()) {
    int port = parse_vevivi_port(options.port).value_or(0);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw_errno("socket");
    state_->listen_fd = fd;
    int one = 1;
    // Our own closed connections leave TIME_WAIT entries on the port; they must
    // not keep a restarted station off it.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, VEVIVI_HOST, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) throw_errno("bind");
    // A connection is handed over once its first bytes are in: the acceptor
    // then reads the request at once instead of sleeping until it comes.
    int defer_seconds = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
    // Room for a burst (a page's calls, slow clients) while acceptors start.
    if (::listen(fd, SOMAXCONN) < 0) throw_errno("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) throw_errno("getsockname");
    port_ = ntohs(addr.sin_port);
    state_->port = port_;
    if (::pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) < 0) throw_errno("pipe2");
#endif
    state_->max_body = options.max_body;
    state_->read_timeout = options.read_timeout;
    state_->max_connections = options.max_connections;
    state_->max_bytes_in_flight = options.max_bytes_in_flight;
    set_on_vevivi(std::move(on_vevivi));
    set_allowed_origin(std::move(options.allowed_origin));
}

VeviviHttpServer::~VeviviHttpServer() {
    try {
        shutdown();
        server_close();
    } catch (...) {}
}

void VeviviHttpServer::set_on_vevivi(OnVevivi on_vevivi) {
    replace_config(*state_, [&](VeviviConfig& c) { c.on_vevivi = std::move(on_vevivi); });
}

void VeviviHttpServer::set_allowed_origin(std::string origin) {
    std::string form = origin.empty() ? std::string() : serialized_origin(origin);
    replace_config(*state_, [&](VeviviConfig& c) { c.allowed_origin = std::move(form); });
}

std::string VeviviHttpServer::allowed_origin() const {
    std::lock_guard lock(state_->cfg_mu);
    const VeviviConfig* c = state_->config.load();
    return c ? c->allowed_origin : std::string();
}

void VeviviHttpServer::serve_forever() {
    auto st = state_;
    {
        std::lock_guard lock(st->mu);
        if (st->stop_requested || st->closed) return;
        st->serving = true;
    }
    if (!start_acceptor(st, true)) logger().error("webportal: no thread to accept connections");
#ifdef _WIN32
    // Returns on the wake-up byte (or a failed poll, as on Linux).
    wake_within(*st, -1);
#else
    while (true) {
        pollfd p{st->wake[0], POLLIN, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        break;
    }
#endif
    st->stopping = true;
    std::lock_guard lock(st->mu);
    st->serving = false;
    st->cv.notify_all();
}

void VeviviHttpServer::serve_connection(int fd) {
    // The calling thread serves as an acceptor of its own, registered so that a
    // settings change waits until this request no longer reads the old ones.
    auto me = std::make_shared<Acceptor>();
    {
        std::lock_guard reg(state_->reg_mu);
        state_->acceptors.push_back(me);
    }
    Acceptor* outer = current_acceptor;
    current_acceptor = me.get();
    ++state_->connections;
    handle_connection(*state_, *me, fd);
    --state_->connections;
    current_acceptor = outer;
    std::lock_guard reg(state_->reg_mu);
    std::erase(state_->acceptors, me);
}

void VeviviHttpServer::shutdown() {
    std::unique_lock lock(state_->mu);
    state_->stop_requested = true;
    state_->stopping = true;
#ifdef _WIN32
    if (state_->wake[0] >= 0) ::send(static_cast<SOCKET>(state_->wake[0]), "w", 1, 0);
#else
    if (state_->wake[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(state_->wake[1], &b, 1);
    }
#endif
    state_->cv.wait(lock, [&] { return !state_->serving; });
}

void VeviviHttpServer::server_close() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->serving; });
    state_->closed = true;
    state_->stopping = true;
    // An acceptor inside accept() still uses the descriptor.
    while (state_->in_accept.load() != 0) std::this_thread::yield();
#ifdef _WIN32
    // Wine frees the port of a closed socket only once every poll on it has
    // returned: the acceptors, woken by the stop, leave their waits first.
    while (state_->waiting.load() != 0) std::this_thread::yield();
#endif
    if (state_->listen_fd >= 0) {
#ifdef _WIN32
        close_socket(state_->listen_fd);
#else
        ::close(state_->listen_fd);
#endif
        state_->listen_fd = -1;
    }
}

}  // namespace tessal::services::webportal
