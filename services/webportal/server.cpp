// The bridge server: the accept loop, the request threads and the handling of
// one call.
#include <system_error>
#include <thread>

#include "core/text.hpp"
#include "core/trace.hpp"
#include "platform/host.hpp"
#include "platform/net.hpp"
#include "services/webportal/internal.hpp"

namespace tessal::services::webportal {

namespace text = tessal::core::text;
using json = nlohmann::json;

namespace net = tessal::platform::net;

VeviviHttpServer::State::~State() {
    delete config.load();
    for (const VeviviConfig* c : retired) delete c;
}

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

// Reads the announced body, its bytes reserved in `reserved` for the rest of
// the call; false when the request was answered here instead (too large, no
// room, timed out).
bool read_body(Connection& conn, Request& req, State& st, std::string& body, std::optional<BodyReservation>& reserved) {
    const long long length = announced_length(req, st.max_body);
    if (length <= 0) {
        req.fully_read = req.rest.empty() && !req.header("transfer-encoding") && length == 0;
        body = "{}";
        return true;
    }
    if (static_cast<unsigned long long>(length) > st.max_body) {
        answer(conn, req, 413, FAIL_BODY);
        return false;
    }
    auto want = static_cast<std::size_t>(length);
    reserved.emplace(st, want);
    if (!reserved->ok()) {
        answer(conn, req, 503, FAIL_BODY);
        return false;
    }
    body.reserve(want);
    body.assign(req.rest, 0, want);
    while (body.size() < want) {
        auto r = conn.read_some(body, want - body.size());
        if (r == Connection::Read::timeout) {
            answer(conn, req, 408, FAIL_BODY);
            return false;
        }
        if (r != Connection::Read::data) break;  // the client closed first: use what came
    }
    req.fully_read = body.size() == want && req.rest.size() <= want;
    return true;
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
    std::string body;
    std::optional<BodyReservation> reserved;
    if (!read_body(conn, req, st, body, reserved)) return;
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
    std::optional<CallRefused> refused;
    {
        ConfigUse cfg(st, me);
        core::trace::mark("bridge.callback");
        try {
            if (cfg.get() && cfg.get()->on_vevivi) cfg.get()->on_vevivi(method, std::move(args), callback_id);
        } catch (const CallRefused& r) {
            refused = r;
        } catch (...) {
            log().exception("webportal 处理失败 method=%s", method);
            failed = true;
        }
    }
    if (refused) answer(conn, req, refused->status(), refused->body(), true);
    else if (failed) answer(conn, req, 500, FAIL_BODY);
    else answer(conn, req, 200, OK_BODY, true);
    core::trace::mark("bridge.answered");
}

// A connection on the list of those waiting for their request head while it
// lives (put there at its accept); leave() says whether it was chosen to make
// room meanwhile.
class HeadWaiter {
public:
    HeadWaiter(State& st, std::list<State::HeadWait>::iterator it) : st_(st), it_(it) {}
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
// stays open while it is on the list). Called with heads_mu held.
bool make_room(State& st) {
    for (auto& h : st.heads) {
        if (h.evicted) continue;
        h.evicted = true;
        // Where that takes ending both directions (Windows), it is closed
        // without an answer.
        net::interrupt_reader(h.fd);
        return true;
    }
    return false;
}

// Serves one connection counted in st.connections, and gives its place back
// before the socket closes: a client that has seen the end finds it free.
void handle_connection(State& st, Acceptor& me, int fd, std::list<State::HeadWait>::iterator head_wait) {
    Connection conn(fd, Clock::now() + st.read_timeout);
    // Off the list however this ends, before the socket closes.
    HeadWaiter waiter(st, head_wait);
    struct PlaceBack {
        State& st;
        ~PlaceBack() { --st.connections; }
    } place_back{st};
    Request req;
    try {
        const HeadResult head = read_head(conn, req);
        if (waiter.leave()) {
            layer_error(conn, 503, "Server busy");
            return;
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
        log().debug("webportal: request failed: %s", core::logging::Logger::describe_current_exception());
    }
}

void acceptor_loop(std::shared_ptr<State> st, std::shared_ptr<Acceptor> me);

using Woken = net::AcceptWait::Woken;

// A new acceptor, counted as waiting; false when no thread or descriptor was
// to be had. Called only while the listening socket is sure to stay open.
bool start_acceptor(const std::shared_ptr<State>& st, bool permanent) {
    auto a = std::make_shared<Acceptor>();
    a->permanent = permanent;
    if (!a->work.open(st->wake->fd(), st->listener.get())) return false;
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
    platform::host::name_this_thread(REQUEST_THREAD_NAME);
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
        int c = -1;
        bool room = true;
        std::list<State::HeadWait>::iterator head_wait;
        {
            // Accepted and listed in one step, so the list's order is the
            // order the connections came in, however the acceptors are
            // scheduled (the listener never blocks).
            std::lock_guard lock(st->heads_mu);
            c = net::accept(st->listener.get(), err);
            if (c >= 0) {
                room = st->connections.fetch_add(1) < st->max_connections || make_room(*st);
                if (room) {
                    try {
                        head_wait = st->heads.insert(st->heads.end(), State::HeadWait{c});
                    } catch (const std::bad_alloc&) {
                        room = false;
                    }
                }
            }
        }
        if (c >= 0) {
            warned = false;
            if (!room) {
                --st->in_accept;
                --st->connections;
                refuse_busy(c);
                continue;
            }
            // The last one waiting starts the next before it serves.
            if (st->waiting.fetch_sub(1) == 1) {
                bool started = start_acceptor(st, false);
                if (started && in_burst) started = start_acceptor(st, false);
                if (!started) log().warning("webportal: no thread for the next connection");
            }
            --st->in_accept;
            handle_connection(*st, *me, c, head_wait);
            ++st->waiting;
            continue;
        }
        --st->in_accept;
        if (net::accept_again_at_once(err)) continue;
        if (net::accept_out_of_resources(err)) {
            if (!warned) log().warning("webportal: accept failed, waiting: %s", net::error_text(err));
            warned = backing_off = true;
        }
        if (backing_off) {
            // Only the wake-up pipe is watched while the descriptors run out.
            backing_off = false;
            if (net::readable_within(st->wake->fd(), static_cast<int>(ACCEPT_BACKOFF.count()))) break;
            continue;
        }
        in_burst = false;
        const Woken woken =
            me->work.wait(me->permanent ? -1 : static_cast<int>(std::chrono::milliseconds(IDLE_WAIT).count()));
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

VeviviHttpServer::VeviviHttpServer(OnVevivi on_vevivi, VeviviHttpServerOptions options)
    : state_(std::make_shared<State>()) {
    const int port = parse_vevivi_port(options.port).value_or(0);
    // Room for a burst (a page's calls, slow clients) while acceptors start; a
    // connection is handed over once its first bytes are in, so that the
    // acceptor reads the request at once instead of sleeping until it comes.
    auto listening = net::listen_loopback(port, {.nonblocking = true, .exclusive = true, .wait_for_data = true});
    if (listening.error) net::throw_error(listening.error, listening.step);
    state_->listener = std::move(listening.socket);
    port_ = listening.port;
    state_->port = port_;
    state_->wake.emplace();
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
    if (!start_acceptor(st, true)) log().error("webportal: no thread to accept connections");
    // Returns on the wake-up byte (or a failed poll).
    net::readable_within(st->wake->fd(), -1);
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
    std::list<State::HeadWait>::iterator head_wait;
    {
        std::lock_guard lock(state_->heads_mu);
        head_wait = state_->heads.insert(state_->heads.end(), State::HeadWait{fd});
    }
    handle_connection(*state_, *me, fd, head_wait);
    current_acceptor = outer;
    std::lock_guard reg(state_->reg_mu);
    std::erase(state_->acceptors, me);
}

void VeviviHttpServer::shutdown() {
    std::unique_lock lock(state_->mu);
    state_->stop_requested = true;
    state_->stopping = true;
    if (state_->wake) state_->wake->signal();
    state_->cv.wait(lock, [&] { return !state_->serving; });
}

void VeviviHttpServer::server_close() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->serving; });
    state_->closed = true;
    state_->stopping = true;
    // An acceptor inside accept() still uses the descriptor.
    while (state_->in_accept.load() != 0) std::this_thread::yield();
    // Where the port outlives the polls on a closed socket, the acceptors,
    // woken by the stop, leave their waits first.
    if (net::port_outlives_polls())
        while (state_->waiting.load() != 0) std::this_thread::yield();
    state_->listener.reset();
}

}  // namespace tessal::services::webportal
