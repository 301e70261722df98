// The bridge server: the accept loop, the request threads and the handling of
// one call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "services/webportal/internal.hpp"

namespace tessal::services::webportal {

namespace text = tessal::core::text;
using json = nlohmann::json;

VeviviHttpServer::State::~State() {
    for (int fd : handed) ::close(fd);
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
}

namespace internal {

core::logging::Logger& logger() {
    static core::logging::Logger& l = core::logging::get_logger("services.webportal");
    return l;
}

void set_thread_name(const char* name) {
    // The kernel keeps 15 bytes; a longer name is cut there.
    std::string shortname(name);
    if (shortname.size() > 15) shortname.resize(15);
    pthread_setname_np(pthread_self(), shortname.c_str());
}

void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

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
        if (json_depth(t, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) return json::object();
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

void do_post(Connection& conn, Request& req, State& st) {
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
        auto allowed = st.allowed_origin.load();
        if (!allowed || allowed->empty() || serialized_origin(*origin) != *allowed) {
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
        body = req.rest.substr(0, want);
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
    if (auto bad_at = text::first_invalid_utf8(body)) {
        bad_body(conn, req, text::fmt("invalid UTF-8 in body at byte %d", static_cast<long long>(*bad_at)));
        return;
    }
    if (json_depth(body, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
        bad_body(conn, req, text::fmt("JSON nested deeper than %d levels", MAX_JSON_DEPTH));
        return;
    }
    json parsed;
    try {
        parsed = json::parse(body);
    } catch (const json::exception& e) {
        bad_body(conn, req, e.what());
        return;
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

    auto cb = st.on_vevivi.load();
    try {
        if (cb && *cb) (*cb)(method, args, callback_id);
    } catch (...) {
        logger().exception("webportal 处理失败 method=%s", method);
        answer(conn, req, 500, FAIL_BODY);
        return;
    }
    answer(conn, req, 200, OK_BODY, true);
}

void handle_connection(const std::shared_ptr<State>& st, int fd) {
    Connection conn(fd, Clock::now() + st->read_timeout);
    Request req;
    try {
        switch (read_head(conn, req)) {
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
            req.fully_read = req.rest.empty() && !req.announces_body();
            answer(conn, req, 204);
        } else if (req.method == "POST") {
            do_post(conn, req, *st);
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

void request_thread(std::shared_ptr<State> st, int fd) {
    set_thread_name(REQUEST_THREAD_NAME);
    while (true) {
        handle_connection(st, fd);
        --st->connections;
        std::unique_lock lock(st->idle_mu);
        ++st->idle;
        bool got = st->idle_cv.wait_for(lock, IDLE_WAIT, [&] { return !st->handed.empty() || st->idle_quit; });
        --st->idle;
        if (!got || st->handed.empty()) return;
        fd = st->handed.back();
        st->handed.pop_back();
    }
}

// Gives the connection to an idle request thread, or to a new one; past the
// connection cap it is answered 503 at once.
void dispatch(const std::shared_ptr<State>& st, int fd) {
    if (st->connections.fetch_add(1) >= st->max_connections) {
        --st->connections;
        refuse_busy(fd);
        return;
    }
    {
        std::lock_guard lock(st->idle_mu);
        if (static_cast<std::size_t>(st->idle) > st->handed.size()) {
            st->handed.push_back(fd);
            st->idle_cv.notify_one();
            return;
        }
    }
    try {
        std::thread(request_thread, st, fd).detach();
    } catch (const std::system_error&) {
        --st->connections;
        refuse_busy(fd);  // no thread to be had: this connection only
    }
}

}  // namespace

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
    if (::listen(fd, 128) < 0) throw_errno("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) throw_errno("getsockname");
    port_ = ntohs(addr.sin_port);
    state_->port = port_;
    if (::pipe2(state_->wake, O_CLOEXEC | O_NONBLOCK) < 0) throw_errno("pipe2");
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
    } catch (...) {
    }
}

void VeviviHttpServer::set_on_vevivi(OnVevivi on_vevivi) {
    state_->on_vevivi.store(std::make_shared<const OnVevivi>(std::move(on_vevivi)));
}

void VeviviHttpServer::set_allowed_origin(std::string origin) {
    std::string form = origin.empty() ? std::string() : serialized_origin(origin);
    state_->allowed_origin.store(std::make_shared<const std::string>(std::move(form)));
}

std::string VeviviHttpServer::allowed_origin() const {
    auto a = state_->allowed_origin.load();
    return a ? *a : std::string();
}

void VeviviHttpServer::serve_forever() {
    auto st = state_;
    {
        std::lock_guard lock(st->mu);
        if (st->stop_requested || st->closed) return;
        st->serving = true;
    }
    bool backing_off = false, warned = false;
    while (true) {
        // While backing off only the wake-up pipe is watched, for a while.
        pollfd fds[2] = {{st->wake[0], POLLIN, 0}, {st->listen_fd, POLLIN, 0}};
        const int timeout = backing_off ? static_cast<int>(ACCEPT_BACKOFF.count()) : -1;
        int r = ::poll(fds, backing_off ? 1 : 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[0].revents & POLLIN)) break;
        if (backing_off) {
            backing_off = false;
            continue;
        }
        if (!(fds[1].revents & POLLIN)) continue;
        // Take every waiting connection before polling again.
        while (true) {
            int c = ::accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                warned = false;
                dispatch(st, c);
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                if (!warned) logger().warning("webportal: accept failed, waiting: %s", std::strerror(errno));
                warned = backing_off = true;
            }
            break;
        }
    }
    {
        std::lock_guard lock(st->idle_mu);
        st->idle_quit = true;
        st->idle_cv.notify_all();
    }
    std::lock_guard lock(st->mu);
    st->serving = false;
    st->cv.notify_all();
}

void VeviviHttpServer::shutdown() {
    std::unique_lock lock(state_->mu);
    state_->stop_requested = true;
    if (state_->wake[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto n = ::write(state_->wake[1], &b, 1);
    }
    state_->cv.wait(lock, [&] { return !state_->serving; });
}

void VeviviHttpServer::server_close() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->serving; });
    state_->closed = true;
    if (state_->listen_fd >= 0) {
        ::close(state_->listen_fd);
        state_->listen_fd = -1;
    }
}

}  // namespace tessal::services::webportal
