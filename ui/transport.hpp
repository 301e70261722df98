#pragma once
// Carriers of UI-protocol messages between the logic and a client. A message
// is one JSON text. Both ends look alike: send from any thread, and a wake-up
// callback that says "something arrived" (or "the peer is gone"), after which
// the owner drains `receive()` on its own thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace tessal::ui::transport {

class Endpoint {
public:
    virtual ~Endpoint() = default;
    // Queues one message for the peer; false once the connection is closed.
    virtual bool send(std::string message) = 0;
    // The next received message, if one is waiting (never blocks).
    virtual std::optional<std::string> receive() = 0;
    // Called on any thread after a message arrives or the peer goes away.
    // Setting it calls it once at once when messages are already waiting.
    virtual void set_wake(std::function<void()> wake) = 0;
    // True when the peer has gone and nothing is left to receive.
    virtual bool closed() const = 0;
    virtual void close() = 0;
};

// Two connected in-process ends: what one sends the other receives.
std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<Endpoint>> make_channel();

// Loopback socket carrier for developer mode: one JSON text per line over TCP.
// The logic listens on 127.0.0.1; the client connects to it.
class SocketServer {
public:
    // port 0 picks a free one.
    explicit SocketServer(std::uint16_t port = 0);
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;
    std::uint16_t port() const { return port_; }
    // Waits for one client; null when the time runs out or the server closes.
    std::shared_ptr<Endpoint> accept(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    void close();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Connects to a logic listening on host:port; throws tessal::Error (refused)
// when nothing listens there.
std::shared_ptr<Endpoint> connect_socket(const std::string& host, std::uint16_t port);

}  // namespace tessal::ui::transport
