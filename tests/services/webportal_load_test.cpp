// The bridge under hostile senders and load: foreign Host names, the token in
// the debug log, deep JSON, connection and body caps, slow clients, and a
// process out of file descriptors.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "services/webportal.hpp"
#include "tests/services/webportal_support.hpp"

namespace wp = tessal::services::webportal;
using json = nlohmann::json;
using namespace webportal_test;
using namespace std::chrono_literals;

namespace {

struct Bridge {
    std::atomic<int> calls{0};
    std::shared_ptr<wp::VeviviHttpServer> server;
    std::thread serving;
    explicit Bridge(wp::VeviviHttpServerOptions options = {}) {
        server = std::make_shared<wp::VeviviHttpServer>(
            [this](const std::string&, const json&, const std::optional<json>&) { ++calls; }, options);
        serving = std::thread([s = server] { s->serve_forever(); });
    }
    ~Bridge() {
        server->shutdown();
        server->server_close();
        serving.join();
    }
    int port() const { return server->port(); }
    std::string request(const std::string& body, const std::string& host_line = "") const {
        std::string host = host_line.empty() ? "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n" : host_line;
        return "POST /dazo_vevivi?t=" + wp::vevivi_token() + " HTTP/1.1\r\n" + host +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::string call(const std::string& body = "{}") const { return http_exchange(port(), request(body)).status_line; }
};

// A connection that has sent `bytes` and waits.
int open_with(int port, const std::string& bytes) {
    int fd = connect_to(port);
    if (fd >= 0 && !bytes.empty()) net::write_all(fd, bytes);
    return fd;
}

// Asks again until the answer is `status`: a count, not a time, so that a
// busy machine only makes it slower.
bool answers_with(const std::function<std::string()>& ask, const std::string& status) {
    for (int asked = 0; asked < 10000; ++asked)
        if (ask() == status) return true;
    return false;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(WebportalSenders, OnlyLoopbackNamesWithTheServersPortAreHosts) {
    Bridge b;
    const std::string p = std::to_string(b.port());
    const struct {
        std::string host_line;
        const char* status;
    } cases[] = {
        {"Host: 127.0.0.1:" + p + "\r\n", "HTTP/1.0 200 OK"},
        {"Host: localhost:" + p + "\r\n", "HTTP/1.0 200 OK"},
        {"Host: LocalHost:" + p + "\r\n", "HTTP/1.0 200 OK"},
        {"Host: [::1]:" + p + "\r\n", "HTTP/1.0 200 OK"},
        {"Host: 127.0.0.1\r\n", "HTTP/1.0 403 Forbidden"},
        {"Host: 127.0.0.1:" + std::to_string(b.port() == 1 ? 2 : 1) + "\r\n", "HTTP/1.0 403 Forbidden"},
        {"Host: erp.attacker.example:" + p + "\r\n", "HTTP/1.0 403 Forbidden"},
        {"Host: localhost.attacker.example:" + p + "\r\n", "HTTP/1.0 403 Forbidden"},
        {"Host: 127.0.0.1:" + p + ".attacker.example\r\n", "HTTP/1.0 403 Forbidden"},
        {"X-No-Host: 1\r\n", "HTTP/1.0 403 Forbidden"},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_line);
        Answer a = http_exchange(b.port(), b.request(R"({"method":"open_drawer"})", c.host_line));
        EXPECT_EQ(a.status_line, c.status);
        if (std::string(c.status).find("200") != std::string::npos) ++accepted;
        else EXPECT_EQ(a.body, R"({"ok":false})");
        EXPECT_EQ(b.calls.load(), accepted);
    }
}

TEST(WebportalSenders, TheTokenNeverReachesTheLog) {
    ScopedCapture log;
    Bridge b;
    ASSERT_EQ(b.call(), "HTTP/1.0 200 OK");
    http_exchange(b.port(), "POST /dazo_vevivi?x=1&t=" + wp::vevivi_token() + "&y=2 HTTP/1.1\r\n\r\n");
    bool alone = false, among = false;
    for (const auto& m : log->messages(tessal::core::logging::DEBUG)) {
        EXPECT_EQ(m.find(wp::vevivi_token()), std::string::npos) << m;
        alone = alone || m.find("\"POST /dazo_vevivi?t=*** HTTP/1.1\" 200") != std::string::npos;
        among = among || m.find("?x=1&t=***&y=2 HTTP/1.1\" 403") != std::string::npos;
    }
    EXPECT_TRUE(alone);
    EXPECT_TRUE(among);
}

TEST(WebportalBodies, NestingIsBoundedWhileReading) {
    Bridge b;
    const struct {
        std::string body;
        const char* status;
    } cases[] = {
        {R"({"method":"x","args":{"a":)" + nested(510) + "}}", "HTTP/1.0 200 OK"},
        {R"({"method":"x","args":{"a":)" + nested(511) + "}}", "HTTP/1.0 400 Bad Request"},
        {nested(100000), "HTTP/1.0 400 Bad Request"},
        {std::string(200000, '{'), "HTTP/1.0 400 Bad Request"},
        // brackets inside strings are text, not nesting
        {R"({"method":"x","args":{"a":")" + std::string(5000, '[') + "\"}}", "HTTP/1.0 200 OK"},
        // args given as text are held to the same bound
        {R"({"method":"x","args":")" + std::string(100000, '[') + "\"}", "HTTP/1.0 200 OK"},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        Answer a = http_exchange(b.port(), b.request(c.body));
        EXPECT_EQ(a.status_line, c.status);
        if (std::string(c.status).find("400") != std::string::npos) {
            EXPECT_TRUE(a.body.starts_with(R"({"ok": false, "error": ")")) << a.body;
        } else {
            ++accepted;
        }
        EXPECT_EQ(b.calls.load(), accepted);
    }
}

TEST(WebportalLoad, PastTheCapsTheAnswerIs503AndServingGoesOn) {
    {
        Bridge b({.max_connections = 4});
        std::vector<int> held(4, -1);
        auto probe = [&] { return http_exchange(b.port(), "OPTIONS / HTTP/1.0\r\n\r\n").status_line; };
        // Past their heads, waiting for bodies that do not come: all four are
        // being served once a probe (which reaches no callback) is refused. One
        // taken while a probe was served is refused itself: then it comes again.
        const std::string past_head = "POST /dazo_vevivi?t=" + wp::vevivi_token() +
                                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port()) +
                                      "\r\nContent-Length: 10\r\n\r\n";
        auto while_held = [&] {
            for (int& fd : held)
                if (fd < 0 || net::readable_within(fd, 0)) {
                    if (fd >= 0) net::close(fd);
                    fd = open_with(b.port(), past_head);
                }
            return probe();
        };
        // A held head evicted to make room for a probe counts until its own
        // thread has answered it: a probe refused meanwhile proves nothing,
        // and the call after it may be served. Such a call is counted, the
        // evicted connection's answer waited for, and the slots filled again.
        Answer busy;
        int served = 0;
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(answers_with(while_held, "HTTP/1.0 503 Service Unavailable"));
            busy = http_exchange(b.port(), b.request("{}"));
            if (busy.status_line != "HTTP/1.0 200 OK") break;
            ++served;
            ASSERT_FALSE(net::readable_among(held, -1).empty());
        }
        EXPECT_EQ(busy.status_line, "HTTP/1.0 503 Service Unavailable") << busy.raw;
        for (int fd : held) net::close(fd);
        // Serving goes on once the held ones are gone. Their threads may not
        // have seen it yet: a call refused meanwhile reaches no callback.
        ASSERT_TRUE(answers_with([&] { return b.call(); }, "HTTP/1.0 200 OK"));
        EXPECT_EQ(b.calls.load(), 1 + served);
    }
    {
        Bridge b({.max_bytes_in_flight = 1000});
        std::string head = "POST /dazo_vevivi?t=" + wp::vevivi_token() +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port()) +
                           "\r\nContent-Length: 800\r\n\r\n{\"a\":";
        std::string big = "{\"method\":\"" + std::string(780, 'x') + "\"}";
        auto send_big = [&] { return http_exchange(b.port(), b.request(big)).status_line; };
        // Refused once the slow body's bytes are counted, for as long as it is read.
        // A slow client read while a probe's body was counted is refused itself:
        // then it comes again.
        int slow = -1;
        auto while_slow = [&] {
            if (slow < 0 || net::readable_within(slow, 0)) {
                if (slow >= 0) net::close(slow);
                slow = open_with(b.port(), head);
            }
            return send_big();
        };
        EXPECT_TRUE(answers_with(while_slow, "HTTP/1.0 503 Service Unavailable"));
        EXPECT_EQ(b.call(R"({"method":"small"})"), "HTTP/1.0 200 OK");
        EXPECT_EQ(send_big(), "HTTP/1.0 503 Service Unavailable");
        net::close(slow);
        EXPECT_TRUE(answers_with(send_big, "HTTP/1.0 200 OK"));
    }
}

#ifdef _WIN32
// Windows wakes the waiting reader only when both directions end: no answer.
const std::string GAVE_WAY = "";
#else
const std::string GAVE_WAY = "HTTP/1.0 503 Service Unavailable";
#endif

// Connections that never finish their request head (from any local program:
// no token or Origin is needed to open one) hold no slot against a call: when
// every slot is taken, the one that has waited longest makes room.
TEST(WebportalLoad, TheOldestUnfinishedHeadMakesRoom) {
    Bridge b({.max_connections = 4});
    std::vector<int> idle;
    auto open_idle = [&] {
        idle.push_back(open_with(b.port(), "POST /dazo_vevivi HTTP/1.1\r\nX-Slow: "));
        ASSERT_GE(idle.back(), 0);
    };
    // A call served after each makes sure the bridge is reading it.
    for (int i = 0; i < 3; ++i) {
        open_idle();
        ASSERT_EQ(b.call(), "HTTP/1.0 200 OK");
    }
    // The fifth finds the four slots taken: the first gives way.
    open_idle();
    open_idle();
    ASSERT_TRUE(net::readable_within(idle[0], -1));
    EXPECT_EQ(parse_answer(read_to_close(idle[0])).status_line, GAVE_WAY);
    for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(net::readable_within(idle[i], 0)) << i;
    // A call beside them is served, and the next oldest gives way to it.
    EXPECT_EQ(b.call(), "HTTP/1.0 200 OK");
    ASSERT_TRUE(net::readable_within(idle[1], -1));
    EXPECT_EQ(parse_answer(read_to_close(idle[1])).status_line, GAVE_WAY);
    for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_FALSE(net::readable_within(idle[i], 0)) << i;
    for (int fd : idle) net::close(fd);
    EXPECT_EQ(b.calls.load(), 4);
}

TEST(WebportalLoad, PrintsAreServedBesideFiveHundredIdleConnections) {
    Bridge b;
    // Another program holds 500 connections that never finish their head (half
    // of them send nothing at all) and opens a new one for each that ends.
    std::vector<int> idle(500, -1);
    auto open_idle = [&](std::size_t i) {
        return i % 2 ? connect_to(b.port()) : open_with(b.port(), "POST /dazo_vevivi HTTP/1.1\r\n");
    };
    for (std::size_t i = 0; i < idle.size(); ++i) idle[i] = open_idle(i);
    std::atomic<bool> done{false};
    std::mutex mu;
    std::condition_variable cv;
    int reopened = 0;
    std::thread holder([&] {
        while (!done) {
            for (std::size_t i : net::readable_among(idle, 50)) {
                net::close(idle[i]);
                idle[i] = open_idle(i);
                std::lock_guard lock(mu);
                ++reopened;
                cv.notify_all();
            }
        }
    });
    {
        // Every slot is taken once the bridge starts ending them.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return reopened > 0; });
    }
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string status = b.call(R"({"method":"posPrintReceipt","args":{"format":"escpos"}})");
        EXPECT_EQ(status, "HTTP/1.0 200 OK") << "call " << i;
        if (status == "HTTP/1.0 200 OK") ++ok;
    }
    done = true;
    holder.join();
    for (int fd : idle) net::close(fd);
    EXPECT_EQ(ok, 20);
    EXPECT_EQ(b.calls.load(), ok);
}

TEST(WebportalLoad, CallsAreServedWhileSlowClientsHoldConnections) {
    // No deadline a loaded machine can reach, on either side: a slow client
    // is never timed out, so one that got an answer was let go to make room;
    // and each call waits for its answer however long it takes.
    Bridge b({.read_timeout = std::chrono::hours(1)});
    auto call = [&] {
        const int fd = connect_to(b.port());
        if (fd < 0) return std::string("no connection");
        net::write_all(fd, b.request("{}"));
        const std::string raw = read_to_close(fd);
        net::close(fd);
        return parse_answer(raw).status_line;
    };
    // 200 clients that trickle a header byte now and then.
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) slow.push_back(open_with(b.port(), "POST /dazo_vevivi HTTP/1.1\r\nX-Slow: "));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (int fd : slow) net::write_all(fd, "a");
            std::this_thread::sleep_for(100ms);
        }
    });
    // Each call is answered, none waits behind a slow client.
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string status = call();
        EXPECT_EQ(status, "HTTP/1.0 200 OK") << "call " << i;
        if (status == "HTTP/1.0 200 OK") ++ok;
    }
    done = true;
    trickle.join();
    // The slow clients were held all along: none was answered.
    int answered = 0;
    for (int fd : slow) answered += net::readable_within(fd, 0) ? 1 : 0;
    EXPECT_EQ(answered, 0);
    for (int fd : slow) net::close(fd);
    EXPECT_EQ(b.calls.load(), ok);
}

// Descriptor limits are POSIX's.
#ifndef _WIN32
TEST(WebportalLoad, OutOfDescriptorsTheAcceptLoopWaitsInsteadOfSpinning) {
    Bridge b;
    ASSERT_EQ(b.call(), "HTTP/1.0 200 OK");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The client's socket first, then every descriptor below a lowered limit
    // filled, then the connection: no other thread can take the client's
    // descriptor meanwhile, and the bridge finds none free to accept with.
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    std::vector<int> filler;
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    filler.push_back(null_fd);
    for (int fd; (fd = ::dup(null_fd)) >= 0;) filler.push_back(fd);
    const auto address = net::ipv4_address("127.0.0.1", b.port());
    ASSERT_TRUE(address);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(address->bytes.data()),
                        static_cast<socklen_t>(address->size)),
              0);
    std::string req = b.request("{}");
    net::write_all(client, req);

    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(1s);
    ::getrusage(RUSAGE_SELF, &after);
    auto cpu_us = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    const long long spent = cpu_us(after) - cpu_us(before);

    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // The waiting connection is taken once descriptors are free again.
    Answer a = parse_answer(read_to_close(client));
    net::close(client);
    EXPECT_EQ(a.status_line, "HTTP/1.0 200 OK");
    // A spinning loop burns a whole core for the second.
    EXPECT_LT(spent, 300000) << "CPU microseconds while out of descriptors";
}
#endif
