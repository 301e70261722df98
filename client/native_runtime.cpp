/*
 * Carries byte messages between a client and logic in one process, through numbered ports kept in
 * a registry. Client bytes pass through a channel and its port straight into the handler
 * registered under that number, on the sending thread. Logic bytes are posted by number to the
 * port's scheduler and handed to its listeners there. The registry holds ports weakly, so a port
 * stays open only while someone else holds it. Ports and registry have separate mutexes, and
 * callbacks run with neither held. The library and the scheduler must outlive the ports.
 */
#include "client/native_runtime.hpp"

#include <atomic>
#include <deque>

#include "client/debug_print.hpp"
#include "core/error.hpp"
#include "ui/inbox.hpp"

namespace tessal::client::native_runtime {

// ---- ports -------------------------------------------------------------------

VeviviPort::VeviviPort(BridgeLibrary& lib, Scheduler& sched, std::int64_t number)
    : lib_(lib), sched_(sched), number_(number) {}

// Dropping the last reference to an open port tells the logic side, but does not run the
// listeners' done callbacks as close() does.
VeviviPort::~VeviviPort() {
    bool was_open;
    {
        std::lock_guard lk(mu_);
        was_open = !closed_;
        closed_ = true;
    }
    if (was_open) lib_.port_closed(number_);
}

std::shared_ptr<VeviviPort::Subscription> VeviviPort::listen(DataFn on_data, DoneFn on_done) {
    auto sub = std::make_shared<Subscription>();
    sub->port_ = weak_from_this();
    std::lock_guard lk(mu_);
    sub->id_ = ++next_listener_;
    if (closed_) {
        // A closed stream ends at once for a late listener.
        if (on_done) sched_.post(std::move(on_done));
        sub->port_.reset();
        return sub;
    }
    listeners_.emplace(sub->id_, std::make_pair(std::move(on_data), std::move(on_done)));
    return sub;
}

void VeviviPort::Subscription::cancel() {
    if (auto p = port_.lock()) p->unlisten(id_);
    port_.reset();
}

bool VeviviPort::Subscription::active() const {
    // p is declared before the guard, so the mutex is unlocked before p can drop the last
    // reference and destroy it.
    auto p = port_.lock();
    if (!p) return false;
    std::lock_guard lk(p->mu_);
    return p->listeners_.count(id_) != 0;
}

void VeviviPort::unlisten(int id) {
    std::lock_guard lk(mu_);
    listeners_.erase(id);
}

bool VeviviPort::send(const Bytes& bytes) {
    if (is_closed()) throw Error("bridge port " + std::to_string(number_) + " is closed");
    // This is a copy, called with no lock held, so the handler may call back into the library. One
    // unregistered meanwhile can still get this message.
    auto h = lib_.handler_for(number_);
    if (!h) return false;
    h(bytes);
    return true;
}

bool VeviviPort::send(Bytes&& bytes) {
    if (is_closed()) throw Error("bridge port " + std::to_string(number_) + " is closed");
    // Nothing is moved until a handler is found, because the channel queues the same bytes after a
    // false return.
    auto h = lib_.handler_for(number_);
    if (!h) return false;
    h(std::move(bytes));
    return true;
}

void VeviviPort::close() {
    std::vector<DoneFn> done;
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        closed_ = true;
        for (auto& [id, l] : listeners_)
            if (l.second) done.push_back(std::move(l.second));
        listeners_.clear();
    }
    lib_.port_closed(number_);
    for (auto& fn : done) sched_.post(std::move(fn));
}

bool VeviviPort::is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

// Callbacks are copied under the lock and called without it, so one may cancel, listen or close
// without locking mu_ twice. A listener cancelled during the round still gets this message; with
// no listeners the bytes are lost.
void VeviviPort::deliver(const Bytes& bytes) {
    std::vector<DataFn> fns;
    {
        std::lock_guard lk(mu_);
        if (closed_) return;
        for (auto& [id, l] : listeners_)
            if (l.first) fns.push_back(l.first);
    }
    for (auto& fn : fns) fn(bytes);
}

// ---- library -----------------------------------------------------------------

BridgeLibrary& BridgeLibrary::instance() {
    static BridgeLibrary lib;
    return lib;
}

std::shared_ptr<VeviviPort> BridgeLibrary::open_port(Scheduler& sched) {
    std::lock_guard lk(mu_);
    auto number = next_port_++;
    std::shared_ptr<VeviviPort> port(new VeviviPort(*this, sched, number));
    ports_[number].port = port;
    return port;
}

void BridgeLibrary::signal_port_map(const PortMap& map) {
    std::vector<std::function<void(const PortMap&)>> fns;
    {
        std::lock_guard lk(mu_);
        for (auto& [id, fn] : restart_) fns.push_back(fn);
    }
    for (auto& fn : fns) fn(map);
}

bool BridgeLibrary::is_initialized() const {
    std::lock_guard lk(mu_);
    return initialized_;
}

// Test and set share one lock, so of two threads racing here exactly one gets true. Acting on
// is_initialized() would leave a gap.
bool BridgeLibrary::mark_initialized() {
    std::lock_guard lk(mu_);
    if (initialized_) return false;
    initialized_ = true;
    return true;
}

bool BridgeLibrary::register_handler(std::int64_t port, Handler on_bytes, std::function<void()> on_closed) {
    std::lock_guard lk(mu_);
    auto it = ports_.find(port);
    if (it == ports_.end() || it->second.handler) return false;
    it->second.handler = std::move(on_bytes);
    it->second.on_closed = std::move(on_closed);
    return true;
}

// Keeps the entry, so the port stays open and another handler may register under the number. Until
// then the client's sends are refused. on_closed goes too, so the old handler's owner is not told
// of a later close.
void BridgeLibrary::unregister_handler(std::int64_t port) {
    std::lock_guard lk(mu_);
    auto it = ports_.find(port);
    if (it == ports_.end()) return;
    it->second.handler = nullptr;
    it->second.on_closed = nullptr;
}

bool BridgeLibrary::send_bytes(std::int64_t port, const Bytes& bytes) {
    // Lives outside the locked block: if this became the last reference, the port's destructor
    // would call port_closed(), which locks mu_ again.
    std::shared_ptr<VeviviPort> p;
    {
        std::lock_guard lk(mu_);
        auto it = ports_.find(port);
        if (it == ports_.end()) return false;
        p = it->second.port.lock();
    }
    if (!p || p->is_closed()) return false;
    // The task keeps the port alive until it runs. True means posted, not received: deliver()
    // drops the bytes if the port has closed by then.
    p->sched_.post([p, bytes] { p->deliver(bytes); });
    return true;
}

int BridgeLibrary::add_session_restart_handler(std::function<void(const PortMap&)> fn) {
    std::lock_guard lk(mu_);
    restart_[++next_restart_] = std::move(fn);
    return next_restart_;
}

void BridgeLibrary::remove_session_restart_handler(int id) {
    std::lock_guard lk(mu_);
    restart_.erase(id);
}

BridgeLibrary::Handler BridgeLibrary::handler_for(std::int64_t port) const {
    std::lock_guard lk(mu_);
    auto it = ports_.find(port);
    if (it == ports_.end()) return {};
    return it->second.handler;
}

// Runs once per port, from close() or the destructor, as both test closed_. The entry is erased
// first, so on_closed already finds the number unknown.
void BridgeLibrary::port_closed(std::int64_t port) {
    std::function<void()> on_closed;
    {
        std::lock_guard lk(mu_);
        auto it = ports_.find(port);
        if (it == ports_.end()) return;
        on_closed = std::move(it->second.on_closed);
        ports_.erase(it);
    }
    if (on_closed) on_closed();
}

// ---- backend channel ---------------------------------------------------------

struct OvrinVeviviBackendChannel::State : std::enable_shared_from_this<State> {
    std::shared_ptr<VeviviPort> port;
    std::function<void()> on_disconnect;
    PacketFn on_packet;
    ChannelTiming timing;
    std::shared_ptr<VeviviPort::Subscription> sub;
    struct Waiting {
        Bytes bytes;
        Scheduler::Clock::time_point since;
    };
    // Refused packets, oldest first. No lock guards them, so send() and retry() must run on the
    // scheduler's thread.
    std::deque<Waiting> waiting;
    bool timer_armed = false;

    // Keeps at most one timer pending. The timer holds the state weakly, so destroying the channel
    // ends the retries and drops what still waits.
    void arm() {
        if (timer_armed || waiting.empty()) return;
        timer_armed = true;
        port->scheduler().post_after(timing.retry_every, [w = weak_from_this()] {
            if (auto s = w.lock()) s->retry();
        });
    }

    void retry() {
        timer_armed = false;
        if (port->is_closed()) {
            waiting.clear();
            return;
        }
        // Sends from the head until a packet is refused and still within its limit. With the
        // default timing and exact timers, a packet queued at 0 ms is kept at 30,000 ms and
        // dropped at 30,050 ms; the one behind it is then offered at once.
        while (!waiting.empty()) {
            if (port->send(std::move(waiting.front().bytes))) {
                waiting.pop_front();
                continue;
            }
            auto waited = port->scheduler().now() - waiting.front().since;
            if (waited > timing.give_up_after) {
                debug_print("CorvelVevivi send timed out: Corvel handler never registered.");
                waiting.pop_front();
                continue;
            }
            break;
        }
        arm();
    }
};

OvrinVeviviBackendChannel::OvrinVeviviBackendChannel(std::shared_ptr<VeviviPort> port,
                                                     std::function<void()> on_disconnect, PacketFn on_packet,
                                                     ChannelTiming timing)
    : s_(std::make_shared<State>()) {
    s_->port = std::move(port);
    s_->on_disconnect = std::move(on_disconnect);
    s_->on_packet = std::move(on_packet);
    s_->timing = timing;
}

OvrinVeviviBackendChannel::~OvrinVeviviBackendChannel() { disconnect(); }

// Does nothing while a subscription is held, even if its port has closed; disconnect() must come
// first. The callbacks are weak because the port stores them and the state owns the port, which
// would otherwise form a cycle.
void OvrinVeviviBackendChannel::connect() {
    if (s_->sub) return;
    std::weak_ptr<State> w = s_;
    s_->sub = s_->port->listen(
        [w](const Bytes& b) {
            if (auto s = w.lock())
                if (s->on_packet) s->on_packet(b);
        },
        [w] {
            debug_print("CorvelVevivi stream closed.");
            if (auto s = w.lock())
                if (s->on_disconnect) s->on_disconnect();
        });
}

// Stops incoming packets only: on_disconnect is not called, and waiting packets are still retried
// while the channel exists.
void OvrinVeviviBackendChannel::disconnect() {
    if (!s_->sub) return;
    s_->sub->cancel();
    s_->sub.reset();
}

void OvrinVeviviBackendChannel::send(Bytes bytes) {
    // A packet goes straight out only when none waits, or it would overtake them. If refused,
    // bytes is still intact for the queue.
    if (s_->waiting.empty() && s_->port->send(std::move(bytes))) return;
    if (s_->port->is_closed()) throw Error("bridge port " + std::to_string(native_port()) + " is closed");
    s_->waiting.push_back({std::move(bytes), s_->port->scheduler().now()});
    s_->arm();
}

std::size_t OvrinVeviviBackendChannel::waiting() const { return s_->waiting.size(); }
std::int64_t OvrinVeviviBackendChannel::native_port() const { return s_->port->native_port(); }

// ---- data channels -----------------------------------------------------------

bool CorvelVeviviDataChannel::send(const Bytes& bytes) {
    if (closed_) return false;
    // False means no handler is registered yet. If the port was closed other than through this
    // object, for example via messages(), this throws.
    return port_->send(bytes);
}

void CorvelVeviviDataChannel::close() {
    if (closed_) return;
    closed_ = true;
    port_->close();
}

std::unique_ptr<CorvelVeviviDataChannel> CorvelVeviviDataChannelFactory::open() const {
    return std::make_unique<CorvelVeviviDataChannel>(lib_->open_port(*sched_));
}

// ---- module state ------------------------------------------------------------

std::string NativeRuntime::initVevivis(Environment& env) {
    protocol_ = lib_.open_port(sched_);
    exit_ = lib_.open_port(sched_);
    // Both ports are open by now, so a restart handler can register on their numbers during this
    // call.
    lib_.signal_port_map({{"protocol", protocol_->native_port()}, {"exit", exit_->native_port()}});
    env.try_emplace("VEXL_OVRIN_VEVIVI_PORT", std::to_string(protocol_->native_port()));
    env.try_emplace("VEXL_OVRIN_VEVIVI_EXIT_PORT", std::to_string(exit_->native_port()));
    return PAGE_URL_SCHEME + std::to_string(protocol_->native_port());
}

// The builder shares ownership of the port and so keeps it open. Channels built from it share that
// port, and the connected ones all receive its packets.
ChannelBuilder NativeRuntime::builder_for(std::shared_ptr<VeviviPort> port) const {
    return
        [port, timing = timing_](std::function<void()> on_disconnect, OvrinVeviviBackendChannel::PacketFn on_packet) {
            return std::make_unique<OvrinVeviviBackendChannel>(port, std::move(on_disconnect), std::move(on_packet),
                                                               timing);
        };
}

std::optional<ChannelBuilder> NativeRuntime::channelBuilder() const {
    if (!protocol_) return std::nullopt;
    return builder_for(protocol_);
}

// Opens a new port on every call, whether or not initVevivis has run. The builder and the close
// function keep it open; the bare number does not.
EmbeddedBridge NativeRuntime::embedded_bridge() const {
    auto port = lib_.open_port(sched_);
    return EmbeddedBridge{.port = port->native_port(),
                          .channel_builder = builder_for(port),
                          .data_channel_factory = dataChannelFactory(),
                          .close = [port] { port->close(); }};
}

// ---- UI-protocol carriers ----------------------------------------------------

namespace {

using ui::transport::Inbox;

class ClientEnd : public ui::transport::Endpoint {
public:
    struct Shared {
        Inbox in;
        std::atomic<bool> closed{false};
        std::atomic<int> posted{0};                          // sends on their way to the UI thread
        std::unique_ptr<OvrinVeviviBackendChannel> channel;  // UI thread only
    };

    ClientEnd(const ChannelBuilder& builder, Scheduler& sched) : sched_(sched), s_(std::make_shared<Shared>()) {
        // Weak, because Shared owns the channel and the channel owns these callbacks; strong
        // pointers would form a cycle until the channel is reset.
        std::weak_ptr<Shared> w = s_;
        s_->channel = builder(
            [w] {
                if (auto s = w.lock()) s->in.mark_closed();
            },
            [w](const Bytes& b) {
                if (auto s = w.lock()) s->in.push(b);
            });
        s_->channel->connect();
    }
    ~ClientEnd() override { close(); }

    bool send(std::string message) override {
        if (s_->closed || s_->in.peer_closed()) return false;
        // On the UI thread with nothing of ours queued before it, the message
        // goes at once: a post waits behind every other event of the loop.
        if (sched_.runs_here() && s_->posted.load() == 0) {
            deliver(*s_, std::move(message));
            return true;
        }
        // Counted before posting and released after delivery. If a worker has posted A, the count
        // is 1, so B sent from the UI thread is posted behind A instead of passing it.
        ++s_->posted;
        sched_.post([s = s_, m = std::move(message)]() mutable {
            deliver(*s, std::move(m));
            --s->posted;
        });
        return true;
    }
    std::optional<std::string> receive() override { return s_->in.pop(); }
    void set_wake(std::function<void()> wake) override { s_->in.set_wake(std::move(wake)); }
    bool closed() const override { return s_->closed || s_->in.drained_and_closed(); }
    // Messages still on their way are dropped by deliver(). Only the first call gets past the
    // exchange, so the destructor may follow an explicit close().
    void close() override {
        if (s_->closed.exchange(true)) return;
        s_->in.set_wake(nullptr);
        // The channel belongs to the UI thread; let it go there.
        sched_.post([s = s_] { s->channel.reset(); });
    }

private:
    // The channel throws once its port is closed. The sender may already have been told true, so
    // the failure shows as a closed inbox and does not escape into the event loop.
    static void deliver(Shared& s, Bytes&& b) {
        if (s.closed || !s.channel) return;
        try {
            s.channel->send(std::move(b));
        } catch (const std::exception& e) {
            debug_print(std::string("CorvelVevivi send failed: ") + e.what());
            s.in.mark_closed();
        }
    }

    Scheduler& sched_;
    std::shared_ptr<Shared> s_;
};

class LogicEnd : public ui::transport::Endpoint {
public:
    LogicEnd(BridgeLibrary& lib, std::int64_t port) : lib_(lib), port_(port), in_(std::make_shared<Inbox>()) {
        std::weak_ptr<Inbox> w = in_;
        bool ok = lib_.register_handler(
            port_,
            [w](Bytes b) {
                if (auto in = w.lock()) in->push(std::move(b));
            },
            [w] {
                if (auto in = w.lock()) in->mark_closed();
            });
        // Also reached when another handler holds the port. Throwing from the constructor skips
        // the destructor, so that handler is not unregistered.
        if (!ok) throw Error("no open bridge port " + std::to_string(port_) + " to connect to", ErrorKind::refused);
    }
    ~LogicEnd() override { close(); }

    bool send(std::string message) override {
        if (closed_ || in_->peer_closed()) return false;
        return lib_.send_bytes(port_, message);
    }
    std::optional<std::string> receive() override { return in_->pop(); }
    void set_wake(std::function<void()> wake) override { in_->set_wake(std::move(wake)); }
    bool closed() const override { return closed_ || in_->drained_and_closed(); }
    void close() override {
        // Without this guard, a second close() could unregister a handler that a later LogicEnd
        // placed on the same port.
        if (closed_.exchange(true)) return;
        in_->set_wake(nullptr);
        lib_.unregister_handler(port_);
    }

private:
    BridgeLibrary& lib_;
    std::int64_t port_;
    std::shared_ptr<Inbox> in_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<ui::transport::Endpoint> client_endpoint(const ChannelBuilder& builder, Scheduler& sched) {
    return std::make_shared<ClientEnd>(builder, sched);
}

std::shared_ptr<ui::transport::Endpoint> connect_logic(std::int64_t port, BridgeLibrary& lib) {
    return std::make_shared<LogicEnd>(lib, port);
}

}  // namespace tessal::client::native_runtime
