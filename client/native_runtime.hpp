#pragma once
// In-process bridge channels between the UI client and the logic running in
// the same process: numbered bridge ports, the protocol and exit ports that
// start-up opens, and the carriers the client's UI framework talks through.
//
// A port lives on the client side (its stream is delivered on the UI thread).
// The logic side registers a handler under the port's number to receive what
// the client sends, and posts bytes to that number for the client.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/scheduler.hpp"
#include "ui/transport.hpp"

namespace tessal::client::native_runtime {

// A message's bytes. A string, so the UI protocol's text moves from one
// carrier end to the other without being copied.
using Bytes = std::string;
using PortMap = std::map<std::string, std::int64_t>;  // "protocol", "exit"
using Environment = std::map<std::string, std::string>;

inline constexpr const char* PAGE_URL_SCHEME = "ovrinbridge://";

class BridgeLibrary;

class VeviviPort : public std::enable_shared_from_this<VeviviPort> {
public:
    using DataFn = std::function<void(const Bytes&)>;
    using DoneFn = std::function<void()>;

    class Subscription {
    public:
        void cancel();
        bool active() const;

    private:
        friend class VeviviPort;
        std::weak_ptr<VeviviPort> port_;
        int id_ = 0;
    };

    ~VeviviPort();
    std::int64_t native_port() const { return number_; }
    // Broadcast stream: what the logic posts from now on, on the UI thread;
    // done once when the port closes.
    std::shared_ptr<Subscription> listen(DataFn on_data, DoneFn on_done = {});
    // True when a logic-side handler took the bytes, false while none is
    // registered; throws tessal::Error once the port is closed. Refused
    // bytes are left as they were, so the caller can offer them again.
    bool send(const Bytes& bytes);
    bool send(Bytes&& bytes);
    void close();
    bool is_closed() const;
    Scheduler& scheduler() const { return sched_; }

private:
    friend class BridgeLibrary;
    VeviviPort(BridgeLibrary& lib, Scheduler& sched, std::int64_t number);
    void deliver(const Bytes& bytes);
    void unlisten(int id);

    BridgeLibrary& lib_;
    Scheduler& sched_;
    const std::int64_t number_;
    mutable std::mutex mu_;
    bool closed_ = false;
    std::map<int, std::pair<DataFn, DoneFn>> listeners_;
    int next_listener_ = 0;
};

// The process-wide registry of ports, logic handlers and restart handlers.
class BridgeLibrary {
public:
    static BridgeLibrary& instance();
    BridgeLibrary() = default;
    BridgeLibrary(const BridgeLibrary&) = delete;
    BridgeLibrary& operator=(const BridgeLibrary&) = delete;

    // Client side.
    std::shared_ptr<VeviviPort> open_port(Scheduler& sched);
    // Hands the map to the restart handlers of a logic already running here.
    void signal_port_map(const PortMap& map);
    // Whether the logic runtime has been started in this process.
    bool is_initialized() const;
    // True for the one caller that starts it.
    bool mark_initialized();

    // Logic side (any thread).
    using Handler = std::function<void(Bytes)>;
    // False when no open port has that number or one is already registered.
    bool register_handler(std::int64_t port, Handler on_bytes, std::function<void()> on_closed = {});
    void unregister_handler(std::int64_t port);
    // Posts bytes to the client's port; false when no open port has the number.
    bool send_bytes(std::int64_t port, const Bytes& bytes);
    int add_session_restart_handler(std::function<void(const PortMap&)> fn);
    void remove_session_restart_handler(int id);

private:
    friend class VeviviPort;
    struct Entry {
        std::weak_ptr<VeviviPort> port;
        Handler handler;
        std::function<void()> on_closed;
    };
    // The handler registered for the port, or none.
    Handler handler_for(std::int64_t port) const;
    void port_closed(std::int64_t port);

    mutable std::mutex mu_;
    std::int64_t next_port_ = 0x1000;
    std::map<std::int64_t, Entry> ports_;
    std::map<int, std::function<void(const PortMap&)>> restart_;
    int next_restart_ = 0;
    bool initialized_ = false;
};

struct ChannelTiming {
    std::chrono::milliseconds retry_every{50};
    // A packet refused for strictly longer than this is dropped.
    std::chrono::microseconds give_up_after{30'000'000};
};

// The UI framework's protocol connection over a bridge port. Refused packets
// wait in order: the head is offered again every retry_every, and what comes
// after it is not sent before it, so the logic sees the client's order.
class OvrinVeviviBackendChannel {
public:
    using PacketFn = std::function<void(const Bytes&)>;
    OvrinVeviviBackendChannel(std::shared_ptr<VeviviPort> port, std::function<void()> on_disconnect, PacketFn on_packet,
                              ChannelTiming timing = {});
    ~OvrinVeviviBackendChannel();
    void connect();
    void disconnect();
    // Throws tessal::Error when the port is closed.
    void send(Bytes bytes);
    std::chrono::milliseconds default_reconnect_interval() const { return std::chrono::milliseconds(0); }
    std::size_t waiting() const;
    std::int64_t native_port() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};

using ChannelBuilder = std::function<std::unique_ptr<OvrinVeviviBackendChannel>(
    std::function<void()> on_disconnect, OvrinVeviviBackendChannel::PacketFn on_packet)>;

class CorvelVeviviDataChannel {
public:
    explicit CorvelVeviviDataChannel(std::shared_ptr<VeviviPort> port) : port_(std::move(port)) {}
    std::int64_t id() const { return port_->native_port(); }
    VeviviPort& messages() const { return *port_; }
    bool send(const Bytes& bytes);
    void close();
    bool closed() const { return closed_; }

private:
    std::shared_ptr<VeviviPort> port_;
    bool closed_ = false;
};

class CorvelVeviviDataChannelFactory {
public:
    CorvelVeviviDataChannelFactory(BridgeLibrary& lib, Scheduler& sched) : lib_(&lib), sched_(&sched) {}
    std::unique_ptr<CorvelVeviviDataChannel> open() const;

private:
    BridgeLibrary* lib_;
    Scheduler* sched_;
};

// A nested app's own bridge.
struct EmbeddedBridge {
    std::int64_t port = 0;
    ChannelBuilder channel_builder;
    CorvelVeviviDataChannelFactory data_channel_factory;
    std::function<void()> close;
};

// The module state: the protocol and exit ports once initVevivis has run.
class NativeRuntime {
public:
    NativeRuntime(BridgeLibrary& lib, Scheduler& sched, ChannelTiming timing = {})
        : lib_(lib), sched_(sched), timing_(timing) {}

    // Opens both ports, signals the port map, adds the two port variables to
    // env (only when absent) and returns the page URL.
    std::string initVevivis(Environment& env);
    std::shared_ptr<VeviviPort> protocol_port() const { return protocol_; }
    std::shared_ptr<VeviviPort> exit_port() const { return exit_; }
    // None before initVevivis.
    std::optional<ChannelBuilder> channelBuilder() const;
    CorvelVeviviDataChannelFactory dataChannelFactory() const { return {lib_, sched_}; }
    // The hook for nested apps (a URL starting with the page-URL scheme).
    EmbeddedBridge embedded_bridge() const;

    BridgeLibrary& library() const { return lib_; }
    Scheduler& scheduler() const { return sched_; }

private:
    ChannelBuilder builder_for(std::shared_ptr<VeviviPort> port) const;

    BridgeLibrary& lib_;
    Scheduler& sched_;
    ChannelTiming timing_;
    std::shared_ptr<VeviviPort> protocol_;
    std::shared_ptr<VeviviPort> exit_;
};

// The client's UI-protocol carrier over a backend channel: what the renderer
// talks through in production, like the loopback socket in developer mode.
std::shared_ptr<ui::transport::Endpoint> client_endpoint(const ChannelBuilder& builder, Scheduler& sched);

// The logic's carrier: registers on the port number the client opened.
// Throws tessal::Error when no such port is open.
std::shared_ptr<ui::transport::Endpoint> connect_logic(std::int64_t port,
                                                       BridgeLibrary& lib = BridgeLibrary::instance());

}  // namespace tessal::client::native_runtime
