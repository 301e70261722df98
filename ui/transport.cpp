/*
 * Carries protocol messages between two Endpoint objects, either through memory or over a TCP
 * connection. On both routes an arriving message lands in an Inbox, which runs the wake callback
 * and is then drained through receive() by the owner. The in-process pair shares two inboxes
 * crosswise, while the socket kind fills its own inbox from a reader thread and ends each message
 * with a newline. Closing one end shows at the other as a closed inbox, and messages already
 * queued there can still be read first.
 */
#include "ui/transport.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "platform/net.hpp"
#include "ui/inbox.hpp"

namespace tessal::ui::transport {

namespace {

namespace net = tessal::platform::net;

std::string socket_error() { return net::error_text(net::last_error()); }

auto& tlog() { return core::logging::get_logger("vexl_transport"); }

class ChannelEnd : public Endpoint {
public:
    std::shared_ptr<Inbox> in, out;
    std::atomic<bool> self_closed{false};
    std::weak_ptr<ChannelEnd> peer;

    bool send(std::string m) override {
        // The peer's close() marks its out, which is this end's in, so a closed in means nobody is
        // left to read what would be pushed.
        if (self_closed || in->peer_closed()) return false;
        out->push(std::move(m));
        return true;
    }
    std::optional<std::string> receive() override { return in->pop(); }
    void set_wake(std::function<void()> w) override { in->set_wake(std::move(w)); }
    bool closed() const override { return self_closed || in->drained_and_closed(); }
    void close() override {
        // The exchange lets the body run once, so the destructor may call close() again after an
        // explicit close.
        if (self_closed.exchange(true)) return;
        out->mark_closed();
        in->set_wake(nullptr);
    }
    ~ChannelEnd() override { close(); }
};

class SocketEnd : public Endpoint {
public:
    explicit SocketEnd(int fd) : fd_(fd) {
        net::set_no_delay(fd_);
        reader_ = std::thread([this] { read_loop(); });
    }
    ~SocketEnd() override {
        // The order matters: close() shuts the socket down, which ends a blocked receive so that
        // the join can return. The descriptor is released last, when the reader can no longer use
        // it.
        close();
        if (reader_.joinable()) reader_.join();
        net::close(fd_);
    }
    bool send(std::string m) override {
        if (closed_) return false;
        // The newline is the only message boundary, so the text itself must not contain a raw one.
        // The lock covers the whole write, which keeps messages from several threads from mixing
        // within a line.
        m.push_back('\n');
        std::lock_guard lk(write_mu_);
        if (!net::write_all(fd_, m)) {
            tlog().warning("send failed: %s", socket_error());
            return false;
        }
        return true;
    }
    std::optional<std::string> receive() override { return in_.pop(); }
    void set_wake(std::function<void()> w) override { in_.set_wake(std::move(w)); }
    bool closed() const override { return closed_ || in_.drained_and_closed(); }
    void close() override {
        if (closed_.exchange(true)) return;
        net::shut_both(fd_);
        in_.set_wake(nullptr);
    }

private:
    void read_loop() {
        std::string buf;
        char chunk[65536];
        for (;;) {
            const long n = net::receive(fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            // Cuts off each complete line and skips empty ones. With {"a":1}\n{"b" in the buffer,
            // nl is 7, the first seven characters are pushed and start becomes 8; the erase then
            // leaves {"b" to be completed by the next chunk.
            for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
                if (nl > start) in_.push(buf.substr(start, nl - start));
            buf.erase(0, start);
        }
        // Reached on end of stream or a read error; an unfinished last line is dropped.
        in_.mark_closed();
    }

    int fd_;
    std::atomic<bool> closed_{false};
    std::mutex write_mu_;
    Inbox in_;
    std::thread reader_;
};

}  // namespace

std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<Endpoint>> make_channel() {
    auto a = std::make_shared<ChannelEnd>();
    auto b = std::make_shared<ChannelEnd>();
    a->in = std::make_shared<Inbox>();
    b->in = std::make_shared<Inbox>();
    // Crossing the inboxes makes each end's out the very object the other end reads from.
    a->out = b->in;
    b->out = a->in;
    return {a, b};
}

SocketServer::SocketServer(std::uint16_t port) {
    // Not exclusive: on Windows that would let another program take the port.
    auto listening = net::listen_loopback(port, {.backlog = 4});
    if (listening.error) {
        const std::string why = net::error_text(listening.error);
        if (std::string_view(listening.step) == "socket") throw Error("socket: " + why);
        throw Error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why, ErrorKind::refused);
    }
    fd_ = listening.socket.release();
    // Taken from the listening socket, not the argument, because port 0 asks for any free port.
    port_ = static_cast<std::uint16_t>(listening.port);
    tlog().info("listening on 127.0.0.1:%d", static_cast<int>(port_));
}

SocketServer::~SocketServer() { close(); }

void SocketServer::close() {
    if (fd_ >= 0) {
        net::shut_both(fd_);
        net::close(fd_);
        fd_ = -1;
    }
}

std::shared_ptr<Endpoint> SocketServer::accept(std::optional<std::chrono::milliseconds> timeout) {
    if (fd_ < 0) return nullptr;
    if (!net::readable_within(fd_, timeout ? static_cast<int>(timeout->count()) : -1)) return nullptr;
    int err = 0;
    const int c = net::accept(fd_, err);
    if (c < 0) return nullptr;
    tlog().info("client connected");
    return std::make_shared<SocketEnd>(c);
}

std::shared_ptr<Endpoint> connect_socket(const std::string& host, std::uint16_t port) {
    // No name lookup happens here: besides "localhost", only a numeric IPv4 address is accepted.
    const auto address = net::ipv4_address(host == "localhost" ? "127.0.0.1" : host, port);
    if (!address) throw Error("not an IPv4 address: " + host, ErrorKind::invalid);
    net::Socket sock;
    if (int err = net::connect_blocking(*address, sock))
        throw Error("cannot connect to " + host + ":" + std::to_string(port) + ": " + net::error_text(err),
                    ErrorKind::refused);
    return std::make_shared<SocketEnd>(sock.release());
}

}  // namespace tessal::ui::transport
