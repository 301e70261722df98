// The socket layer on loopback, the same on both systems: what the bridge,
// the UI transport and the printer road count on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.hpp"

namespace net = tessal::platform::net;
using namespace std::chrono_literals;

namespace {

// The listener stays open as long as the pair, so a test can open a second connection through
// port. An empty server means the setup failed, which is why the tests assert on it before they
// use either end.
struct Pair {
    net::Socket listener, client, server;
    int port = 0;
};

// A connected pair on a port the system picked, both ends blocking.
Pair connected() {
    Pair p;
    auto listening = net::listen_loopback(0);
    EXPECT_EQ(listening.error, 0) << (listening.step ? listening.step : "");
    p.listener = std::move(listening.socket);
    p.port = listening.port;
    auto address = net::ipv4_address("127.0.0.1", p.port);
    EXPECT_TRUE(address);
    // ASSERT_ macros return void and can't be used in a function with a result, so a missing
    // address is left by hand, with client and server still empty.
    if (!address) return p;
    EXPECT_EQ(net::connect_blocking(*address, p.client), 0);
    int err = 0;
    // Connecting first and accepting afterwards works on a single thread: the system finishes the
    // handshake against the listen queue, so the blocking connect returns before anybody accepts.
    p.server = net::Socket(net::accept(p.listener.get(), err));
    EXPECT_TRUE(p.server) << net::error_text(err);
    return p;
}

}  // namespace

TEST(SocketLayer, ListeningHoldsThePortUntilClosed) {
    auto first = net::listen_loopback(0, {.exclusive = true});
    ASSERT_EQ(first.error, 0) << first.step;
    ASSERT_GT(first.port, 0);
    // Nothing has called accept here; listening alone must make the port count as taken.
    EXPECT_TRUE(net::loopback_port_taken(first.port));
    // A second listener is refused at the bind, and says so.
    auto second = net::listen_loopback(first.port, {.exclusive = true});
    EXPECT_NE(second.error, 0);
    ASSERT_NE(second.step, nullptr);
    EXPECT_STREQ(second.step, "bind");
    EXPECT_FALSE(second.socket);
    EXPECT_FALSE(net::error_text(second.error).empty());
    // This drops the one listener on the port, and the same probe must turn false at once, with no
    // retry or wait.
    first.socket.reset();
    EXPECT_FALSE(net::loopback_port_taken(first.port));
}

TEST(SocketLayer, ReadsWritesAndTheEndOfInput) {
    Pair p = connected();
    ASSERT_TRUE(p.server);
    // Five bytes fit in the socket buffers, so the write can finish before this same thread starts
    // to read.
    ASSERT_TRUE(net::write_all(p.client.get(), "hello"));
    std::string got;
    const auto far = net::Clock::now() + 60s;
    // TCP keeps no message borders: "hello" may come as "hel" and "lo". read_some appends to got,
    // so the loop runs until five bytes are there or the result is something other than data.
    while (got.size() < 5 && net::read_some(p.server.get(), got, 65536, far) == net::Read::data) {}
    EXPECT_EQ(got, "hello");
    // Nothing more comes before a deadline already past.
    EXPECT_EQ(net::read_some(p.server.get(), got, 65536, net::Clock::now()), net::Read::timeout);
    // A half-close is the end of input on the other side, which may still answer.
    net::shut_send(p.client.get());
    // The deadline is still far off, so eof here comes from the half-close and not from running
    // out of time.
    EXPECT_EQ(net::read_some(p.server.get(), got, 65536, far), net::Read::eof);
    ASSERT_TRUE(net::write_all(p.server.get(), "bye"));
    char buf[16];
    std::string answer;
    // The size is tested before each receive: once "bye" is complete, one more call would block,
    // since the server end is still open. The buffer gets no terminating zero, hence the append by
    // count.
    for (long n; answer.size() < 3 && (n = net::receive(p.client.get(), buf, sizeof buf)) > 0;)
        answer.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(answer, "bye");
}

TEST(SocketLayer, InterruptingAReaderWakesIt) {
    Pair p = connected();
    ASSERT_TRUE(p.server);
    const net::SocketFd fd = p.server.get();
    // With a deferred launch the lambda would first run inside get(), after the interrupt and on
    // this thread. The descriptor is a plain copy; p still owns it and outlives the reader.
    auto reader = std::async(std::launch::async, [fd] {
        std::string sink;
        return net::read_some(fd, sink, 65536, net::Clock::now() + 120s);
    });
    // Nothing synchronises with the reader, so the interrupt may come before its wait or during
    // it. Both must end the read.
    net::interrupt_reader(fd);
    // Not the time-out: the wait ended with the input.
    EXPECT_NE(reader.get(), net::Read::timeout);
}

TEST(SocketLayer, AWakeStaysSignalled) {
    net::Wake wake;
    EXPECT_FALSE(net::readable_within(wake.fd(), 0));
    wake.signal();
    EXPECT_TRUE(net::readable_within(wake.fd(), -1));
    // A second look still finds the signal: readable_within does not consume it.
    EXPECT_TRUE(net::readable_within(wake.fd(), 0));
}

TEST(SocketLayer, ReadableAmongNamesOnlyTheSocketsWithInput) {
    Pair quiet = connected();
    Pair talking = connected();
    ASSERT_TRUE(quiet.server);
    ASSERT_TRUE(talking.server);
    // The results are positions in this list, not descriptors: 0 is quiet and 1 is talking.
    const std::vector<net::SocketFd> fds{quiet.server.get(), talking.server.get()};
    EXPECT_TRUE(net::readable_among(fds, 0).empty());
    ASSERT_TRUE(net::write_all(talking.client.get(), "x"));
    EXPECT_EQ(net::readable_among(fds, -1), std::vector<std::size_t>{1});
    // The end of input counts as something to read.
    quiet.client.reset();
    // The "x" was never read, so position 1 is reported again beside the newly ended position 0.
    EXPECT_EQ(net::readable_among(fds, -1), (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(net::readable_among({}, 0).empty());
}

TEST(SocketLayer, AClosedHandleIsNoLongerOpen) {
    Pair p = connected();
    ASSERT_TRUE(p.server);
    EXPECT_TRUE(net::is_open(p.server.get()));
    // release() takes the descriptor out of the Socket, so the destructor won't close the same
    // number a second time after the explicit close.
    const net::SocketFd fd = p.server.release();
    net::close(fd);
    EXPECT_FALSE(net::is_open(fd));
}

TEST(SocketLayer, AnIpv6ListenerLeavesTheIpv4PortFree) {
    auto v6 = net::listen_at("::", 0);
    ASSERT_EQ(v6.error, 0) << (v6.step ? v6.step : "");
    // No mapped IPv4: the same port stays free on 127.0.0.1.
    EXPECT_FALSE(net::loopback_port_taken(v6.port));
    // A real bind confirms what the probe reported, and the port handed back must be the one asked
    // for.
    auto v4 = net::listen_at("127.0.0.1", v6.port);
    EXPECT_EQ(v4.error, 0) << (v4.step ? v4.step : "");
    EXPECT_EQ(v4.port, v6.port);
}

TEST(SocketLayer, ListeningOnATextThatIsNoAddressFailsBeforeASocket) {
    // An empty text, a name that would need a lookup, an octet above 255, and the bracketed form
    // that belongs in URLs.
    for (const char* text : {"", "localhost", "127.0.0.256", "[::1]"}) {
        auto l = net::listen_at(text, 0);
        EXPECT_FALSE(l.socket) << text;
        ASSERT_NE(l.step, nullptr) << text;
        EXPECT_STREQ(l.step, "address") << text;
        EXPECT_NE(l.error, 0) << text;
    }
}

TEST(SocketLayer, APeekLeavesTheBytesForTheNextRead) {
    Pair p = connected();
    ASSERT_TRUE(p.server);
    ASSERT_TRUE(net::write_all(p.client.get(), "ab"));
    ASSERT_TRUE(net::readable_within(p.server.get(), -1));
    char c = 0;
    ASSERT_EQ(net::peek(p.server.get(), &c, 1), 1);
    EXPECT_EQ(c, 'a');
    std::string got;
    const auto far = net::Clock::now() + 60s;
    // Had the peek consumed the 'a', got would stay at "b" and the loop would run until the
    // deadline.
    while (got.size() < 2 && net::read_some(p.server.get(), got, 65536, far) == net::Read::data) {}
    EXPECT_EQ(got, "ab");
    p.client.reset();
    // Both bytes have been read, so nothing stands before the end of input and the peek gives 0
    // instead of a count.
    EXPECT_EQ(net::peek(p.server.get(), &c, 1), 0);
}

TEST(SocketLayer, AStalledSendSaysHowMuchLeft) {
    Pair p = connected();
    ASSERT_TRUE(p.server);
    auto address = net::ipv4_address("127.0.0.1", p.port);
    ASSERT_TRUE(address);
    // A non-blocking end whose peer never reads: the buffers fill and the send stalls.
    net::Socket sender;
    ASSERT_EQ(net::connect(*address, 10s, sender), 0);
    int err = 0;
    // The pair's own connection was accepted in connected(), so this accept picks up the one from
    // sender.
    net::Socket silent(net::accept(p.listener.get(), err));
    ASSERT_TRUE(silent);
    // 64 << 20 is 67,108,864 bytes, far more than the buffers of both ends hold, so the send can't
    // complete. The fill value plays no part.
    const std::vector<std::uint8_t> job(64 << 20, 0x1b);
    std::size_t done = 0;
    const int result = net::send_all(sender.get(), job, 300ms, done);
    EXPECT_EQ(result, net::timed_out_code());
    EXPECT_EQ(net::fault_of(result), net::Fault::timed_out);
    EXPECT_EQ(net::error_text(result), "Connection timed out");
    // done must be filled in on failure too: some bytes went into the buffers, but not the whole
    // job.
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, job.size());
}

TEST(SocketLayer, AClosedPortRefusesTheConnection) {
    int port = 0;
    {
        // The inner block closes the listener at its end, leaving a port number that was just
        // valid and now has nobody listening.
        auto listening = net::listen_loopback(0);
        ASSERT_EQ(listening.error, 0);
        port = listening.port;
    }
    const net::Resolved found = net::resolve("127.0.0.1", port);
    ASSERT_EQ(found.error, 0) << found.error_text;
    ASSERT_FALSE(found.addresses.empty());
    net::Socket sock;
    const int err = net::connect(found.addresses.front(), 10s, sock);
    EXPECT_NE(err, 0);
    // A refusal must be told apart from a time-out, although connect was given ten seconds.
    EXPECT_EQ(net::fault_of(err), net::Fault::refused) << net::error_text(err);
    EXPECT_FALSE(sock);
}

TEST(SocketLayer, AddressTexts) {
    // Each text is put to both parsers. "1.2.3" must fail although some system parsers accept
    // fewer than four parts, and "[::1]" fails as IPv6 because of its brackets.
    struct Case {
        const char* text;
        bool ipv4, ipv6;
    } cases[] = {
        {"127.0.0.1", true, false}, {"localhost", false, false}, {"1.2.3", false, false}, {"::1", false, true},
        {"fe80::1", false, true},   {"[::1]", false, false},     {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(net::ipv4_address(c.text, 80).has_value(), c.ipv4);
        EXPECT_EQ(net::is_ipv6_address(c.text), c.ipv6);
    }
}
