// Port probe, listener lookup, reclaiming from stale copies, the instance lock
// and the process-wide server lifecycle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/error.hpp"
#include "core/process.hpp"
#include "services/webportal.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "tests/services/webportal_support.hpp"

namespace wp = tessal::services::webportal;
namespace proc = tessal::core::process;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace webportal_test;
using namespace std::chrono_literals;

namespace {

// The path of a helper program, set by the build. The same string is what gets spawned and what
// the fixture registers as ours, so both uses have to keep naming one executable.
const std::string HOLDER = WEBPORTAL_HOLDER;

struct ScratchDir {
    fs::path path;
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "webportal-XXXXXX").string();
        // mkdtemp replaces the trailing X characters inside the buffer it is given, so the
        // template has to be a writable string of our own and not a temporary or a literal.
        path = ::mkdtemp(tmpl.data());
    }
    ~ScratchDir() {
        // The overload taking an error code reports a failed removal without throwing, because an
        // exception leaving a destructor would end the whole test run.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Whether the listener lookup can name a process: wine's TCP tables give every
// socket the owner 0, Linux and Windows name it.
bool listeners_named() {
#ifdef _WIN32
    // Holds a port in this very process and asks who listens there. If our own pid is not in the
    // answer, the system does not name owners, and expectations must not depend on a pid.
    tessal::tests::HeldPort probe;
    return contains(wp::pids_listening_on_port(probe.port()), ::getpid());
#else
    return true;
#endif
}

// Polls every 10 ms against the steady clock, so a change of wall time cannot stretch or cut the
// wait. The condition is asked once more after the deadline: one that came true during the last
// sleep still counts, and a limit of zero still gets one check.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

// A child listening on the port as a station would.
struct Holder {
    // Stays -1 when the spawn fails, and the destructor relies on that to leave such a holder
    // alone.
    int pid = -1;
    // Returns once the lookup shows the child listening, or after the wait runs out, so a test can
    // use the port at once. A constructor cannot use the ASSERT macros, which return a value-less
    // result from the function, so a failure here is recorded and the test body still runs.
    Holder(int port, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {HOLDER, std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid = proc::spawn(argv).value_or(-1);
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(wait_for([&] { return contains(wp::pids_listening_on_port(port), pid); }))
            << "holder did not start listening";
    }
    ~Holder() {
        // Several tests expect the holder to be ended by the code they exercise, so one that is
        // already gone is skipped. The check for a positive pid keeps the -1 of a failed spawn
        // away from both calls.
        if (pid > 0 && proc::alive(pid)) proc::terminate(pid, 200ms);
    }
    bool alive() const { return proc::alive(pid); }
};

bool any_contains(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != std::string::npos; });
}

// Makes the holder program count as ours for the length of one test. Both the list of own
// executables and the running server are process-wide, so TearDown stops the server and empties
// the list; otherwise a test that follows in the same process would start with this one's state.
class OwnHolder : public ::testing::Test {
protected:
    void SetUp() override { wp::detail::set_own_executables({HOLDER}); }
    void TearDown() override {
        wp::stop_webportal();
        wp::detail::set_own_executables({});
    }
};

}  // namespace

TEST(WebportalPorts, ProbeAndListenerLookup) {
    // The values just outside the valid range 1 to 65535, and a negative one: they must read as a
    // free port without holders, not as an error.
    for (int bad : {0, -1, 65536}) {
        EXPECT_FALSE(wp::local_port_in_use(bad)) << bad;
        EXPECT_TRUE(wp::pids_listening_on_port(bad).empty()) << bad;
    }
    int port = tessal::tests::TcpCapture::unused_port();
    EXPECT_FALSE(wp::local_port_in_use(port));
    EXPECT_TRUE(wp::pids_listening_on_port(port).empty());

    // One process on two sockets, IPv4 loopback and the IPv6 wildcard: listed once.
    tessal::tests::HeldPort v4(port, "127.0.0.1");
    tessal::tests::HeldPort v6(port, "::");
    ASSERT_TRUE(v4.valid());
    ASSERT_TRUE(v6.valid());
    EXPECT_TRUE(wp::local_port_in_use(port));
    EXPECT_EQ(wp::pids_listening_on_port(port), std::vector<int>{::getpid()});
    v4.release();
    EXPECT_EQ(wp::pids_listening_on_port(port), std::vector<int>{::getpid()}) << "the IPv6 listener counts";
    v6.release();

    // A listener on another local address counts as a holder too.
    tessal::tests::HeldPort lo2(port, "127.0.0.2");
    ASSERT_TRUE(lo2.valid());
    EXPECT_EQ(wp::pids_listening_on_port(port), std::vector<int>{::getpid()});
    lo2.release();

    // Established connections on the port are not listeners.
    tessal::tests::HeldPort l(port);
    int client = connect_to(port);
    int err = 0;
    // Accepting before the listener is released leaves a full connection whose accepted end still
    // has this port as its local number. A lookup that matched on the number and ignored the
    // socket state would wrongly report our pid.
    int accepted = net::accept(l.fd(), err);
    l.release();
    EXPECT_TRUE(wp::pids_listening_on_port(port).empty());
    net::close(client);
    net::close(accepted);
}

TEST(WebportalPorts, ServedConnectionsDoNotKeepThePortBusy) {
    int port = tessal::tests::TcpCapture::unused_port();
    // Calls side by side leave several acceptors waiting on the listener; the
    // port is free once the server is closed, and the next one binds it.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // The callback can be empty because the clients send OPTIONS, which is answered with 204
        // and does not reach it.
        wp::VeviviHttpServer s({}, {.port = port});
        std::thread t([&] { s.serve_forever(); });
        std::vector<std::thread> clients;
        for (int i = 0; i < 3; ++i)
            clients.emplace_back([port] {
                EXPECT_EQ(http_exchange(port, "OPTIONS / HTTP/1.0\r\n\r\n").status_line, "HTTP/1.0 204 No Content");
            });
        for (auto& c : clients) c.join();
        // The order matters: shutdown ends serve_forever, closing gives up the listener, and the
        // join must come before the end of the round, since the thread uses the server by
        // reference.
        s.shutdown();
        s.server_close();
        t.join();
        // The closed connections sit in TIME_WAIT; the port is free all the same.
#ifdef _WIN32
        ASSERT_FALSE(wp::local_port_in_use(port));
#else
        // Tests run side by side: another program's connection may take the
        // number as its own end meanwhile. No listener of ours may be left.
        if (wp::local_port_in_use(port)) {
            const auto holders = wp::pids_listening_on_port(port);
            ASSERT_EQ(std::count(holders.begin(), holders.end(), static_cast<int>(::getpid())), 0);
        }
#endif
    }
    EXPECT_TRUE(wp::reclaim_our_vevivi_port(port));
    wp::VeviviHttpServer again({}, {.port = port});
    EXPECT_EQ(again.port(), port);
}

TEST(WebportalPorts, ReclaimRefusals) {
    ScopedCapture cap;
    for (int bad : {0, -1, 65536}) EXPECT_FALSE(wp::reclaim_our_vevivi_port(bad));
    int port = tessal::tests::TcpCapture::unused_port();
    EXPECT_TRUE(wp::reclaim_our_vevivi_port(port));
    EXPECT_TRUE(cap->messages().empty()) << "invalid and free ports log nothing";

    // Held only by this process: nothing to end.
    tessal::tests::HeldPort held(port);
    EXPECT_FALSE(wp::reclaim_our_vevivi_port(port));
    auto lines = cap->messages();
    ASSERT_EQ(lines.size(), 1u);
    // With pid 4321 the expected line ends in "foreign=False ours=[] holders=[4321]": our own
    // process shows up as a holder but is counted neither as foreign nor as one to end. Where
    // owners cannot be named, the list is empty.
    const std::string holders = listeners_named() ? std::to_string(::getpid()) : "";
    EXPECT_EQ(lines[0],
              "JS 桥端口 " + std::to_string(port) + " 未回收 foreign=False ours=[] holders=[" + holders + "]");
}

TEST_F(OwnHolder, ReclaimEndsAStaleHolder) {
    // One holder that ends when asked and one started to ignore the request. For the second the
    // reclaim must take at least 1000 ms, which shows that it gave the process time before ending
    // it by force.
    struct Case {
        bool ignores_term;
        std::chrono::milliseconds at_least;
    };
    for (const Case& c : {Case{false, 0ms}, Case{true, 1000ms}}) {
        ScopedCapture cap;
        int port = tessal::tests::TcpCapture::unused_port();
        Holder h(port, c.ignores_term ? std::vector<std::string>{"--ignore-term"} : std::vector<std::string>{});
        EXPECT_TRUE(wp::pid_is_ours(h.pid));
        // Being ours without holding the instance lock is what makes this holder stale; the next
        // test changes just the lock and expects the opposite outcome.
        EXPECT_FALSE(wp::pid_holds_instance_lock(h.pid));
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(wp::reclaim_our_vevivi_port(port)) << c.ignores_term;
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, c.at_least);
        EXPECT_FALSE(wp::local_port_in_use(port));
        // The port can be free a moment before the process is seen to be gone, so its end is
        // polled for and not checked once.
        EXPECT_TRUE(wait_for([&] { return !h.alive(); }));
        EXPECT_TRUE(any_contains(cap->messages(), "JS 桥端口 " + std::to_string(port) +
                                                      " 被本应用残留占用，结束 PID [" + std::to_string(h.pid) + "]"));
    }
}

TEST_F(OwnHolder, ReclaimNeverEndsALiveCopyOrAForeignProcess) {
    // Declared before the holder so that it is destroyed after it: the directory with the lock
    // file outlives the process that holds the lock.
    ScratchDir data;
    int port = tessal::tests::TcpCapture::unused_port();
    {
        // The constructor waits for the listener, not for the lock, so the checks below rely on
        // the holder taking its lock before it starts to listen.
        Holder live(port, {"--lock", data.path.string()});
        EXPECT_TRUE(wp::pid_is_ours(live.pid));
        EXPECT_TRUE(wp::pid_holds_instance_lock(live.pid));
        EXPECT_EQ(wp::acquire_instance_lock(data.path.string()), nullptr) << "the live copy holds the lock";
        EXPECT_FALSE(wp::reclaim_our_vevivi_port(port));
        // Gives a signal sent by mistake time to take effect; checked at once, a dying process
        // could still look alive.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(live.alive());
        EXPECT_TRUE(wp::local_port_in_use(port));
    }
    // The same program, not registered as ours, is a foreign process.
    wp::detail::set_own_executables({"/usr/bin/true"});
    // Can use the same port because the end of the block above has terminated the first holder.
    Holder foreign(port);
    EXPECT_FALSE(wp::pid_is_ours(foreign.pid));
    ScopedCapture cap;
    EXPECT_FALSE(wp::reclaim_our_vevivi_port(port));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(foreign.alive());
    EXPECT_TRUE(
        any_contains(cap->messages(), "未回收 foreign=True ours=[] holders=[" + std::to_string(foreign.pid) + "]"));
}

TEST(WebportalLock, InstanceLockIsExclusiveAndReleased) {
    ScratchDir data;
    auto first = wp::acquire_instance_lock(data.path.string());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fs::path(first->path()), data.path / "tessal.lock");
    // Refused even within one process. A lock that the system grants per process, as fcntl record
    // locks are, would let this second attempt through.
    EXPECT_EQ(wp::acquire_instance_lock(data.path.string()), nullptr);
#ifndef _WIN32
    // On Windows a named event of the holder's pid marks a live copy, and the
    // holder sees its own (webportal_wine_tests checks it).
    EXPECT_FALSE(wp::pid_holds_instance_lock(::getpid())) << "our own lock never makes us a live rival";
#endif
    first.reset();
    EXPECT_NE(wp::acquire_instance_lock(data.path.string()), nullptr);
    // A directory that does not exist is an error and throws, while a null result means that
    // another holder has the lock. Callers can tell the two apart.
    EXPECT_THROW(wp::acquire_instance_lock((data.path / "missing" / "deeper").string()), tessal::Error);
}

TEST(WebportalProc, ProcText) {
    // Two arguments, so that the joining of the command line is visible: the kernel separates them
    // with NUL bytes, and the text is expected with spaces and without a trailing separator.
    int pid = proc::spawn({"/bin/sleep", "30", "1"}).value_or(-1);
    ASSERT_GT(pid, 0);
    // comm changes at exec a moment before the new arguments are in place.
    ASSERT_TRUE(wait_for([&] { return wp::proc_text(pid, "cmdline").starts_with("/bin/sleep"); }));
    EXPECT_EQ(wp::proc_text(pid, "comm"), "sleep");
    EXPECT_EQ(wp::proc_text(pid, "cmdline"), "/bin/sleep 30 1");
    // A file that cannot be read gives an empty text and no exception, so a process that ends
    // during a lookup needs no special handling.
    EXPECT_EQ(wp::proc_text(pid, "no-such-file"), "");
    EXPECT_FALSE(wp::pid_is_ours(pid));
    proc::terminate(pid, 200ms);
    EXPECT_TRUE(wp::pid_is_ours(::getpid())) << "by default our own executable is ours";
}

// --- lifecycle ---------------------------------------------------------------

namespace {
// The callback holds a pointer to its Counter, which therefore has to live through each call that
// reaches it. The count is atomic because the server calls back from its own threads.
struct Counter {
    std::atomic<int> calls{0};
    wp::OnVevivi cb() {
        return [this](const std::string&, const json&, const std::optional<json>&) { ++calls; };
    }
};
// Sends the smallest valid call: the token in the query, a Host header for this port, and a body
// of "{}" that matches the length of 2. It returns when the answer is in, so the counters can be
// read right after it.
std::string call(int port) {
    return http_exchange(
               port, with_host("POST /dazo_vevivi?t=" + wp::vevivi_token() + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
                               port))
        .status_line;
}
}  // namespace

TEST_F(OwnHolder, StartReusesTheRunningServer) {
    ScopedCapture cap;
    Counter a, b;
    int port = tessal::tests::TcpCapture::unused_port();
    auto [s1, busy1] = wp::start_webportal(a.cb(), {.port = port, .allowed_origin = "http://one.test"});
    EXPECT_EQ(busy1, std::nullopt);
    EXPECT_EQ(s1->port(), port);
    EXPECT_EQ(wp::detail::active_vevivi(), s1);
    std::string serving =
        "JS 桥 HTTP 已监听 http://127.0.0.1:" + std::to_string(port) + "/dazo_vevivi requested=" + std::to_string(port);
    EXPECT_TRUE(any_contains(cap->messages(), serving));

    // Port 0 and the out-of-range values express no usable preference, so they too are met by the
    // running server. A value that does not parse is logged as requested=0.
    for (json again : {json(port), json(0), json(70000), json(-1)}) {
        cap->clear();
        auto [s2, busy2] = wp::start_webportal(b.cb(), {.port = again, .allowed_origin = "http://two.test"});
        EXPECT_EQ(s2, s1) << again;
        EXPECT_EQ(busy2, std::nullopt);
        int preferred = wp::parse_vevivi_port(again).value_or(0);
        EXPECT_EQ(cap->messages(), std::vector<std::string>{"JS 桥 HTTP 复用 http://127.0.0.1:" + std::to_string(port) +
                                                            "/dazo_vevivi requested=" + std::to_string(preferred)});
    }
    // Reuse keeps the socket but takes over the new settings: the origin is the second one, and
    // the call below reaches b and not a.
    EXPECT_EQ(s1->allowed_origin(), "http://two.test");
    EXPECT_EQ(call(port), "HTTP/1.0 200 OK");
    EXPECT_EQ(a.calls, 0);
    EXPECT_EQ(b.calls, 1);
}

TEST_F(OwnHolder, StartOnAnotherPortReplacesTheServer) {
    Counter a;
    int p1 = tessal::tests::TcpCapture::unused_port();
    auto [s1, busy1] = wp::start_webportal(a.cb(), {.port = p1});
    // Picked while the first server still holds p1, so the two numbers differ.
    int p2 = tessal::tests::TcpCapture::unused_port();
    auto [s2, busy2] = wp::start_webportal(a.cb(), {.port = p2});
    EXPECT_NE(s1, s2);
    EXPECT_EQ(s2->port(), p2);
    // s1 is still referenced here, so the port has to be released by closing the server and not by
    // the last reference going away.
    EXPECT_FALSE(wp::local_port_in_use(p1)) << "the old port is released";
    EXPECT_EQ(wp::detail::active_vevivi(), s2);
    EXPECT_EQ(call(p2), "HTTP/1.0 200 OK");

    // Capturing starts before the first stop, so the check below covers both stops: ending the
    // running server must be as silent as the second, empty one.
    ScopedCapture cap;
    wp::stop_webportal();
    EXPECT_EQ(wp::detail::active_vevivi(), nullptr);
    EXPECT_FALSE(wp::local_port_in_use(p2));
    wp::stop_webportal();
    EXPECT_TRUE(cap->messages(tessal::core::logging::DEBUG).empty()) << "stopping nothing logs nothing";
    auto [s3, busy3] = wp::start_webportal(a.cb(), {.port = p2});
    EXPECT_NE(s3, s2);
    EXPECT_EQ(s3->port(), p2);
}

TEST_F(OwnHolder, StartFallsBackWhenAForeignProcessHoldsThePort) {
    // Replaces the list set by the fixture, which turns the holder into a foreign process that
    // must be left running.
    wp::detail::set_own_executables({"/usr/bin/true"});
    int port = tessal::tests::TcpCapture::unused_port();
    // The long argument pushes the command line past the 240 characters that the log line keeps,
    // so the cut is exercised.
    Holder foreign(port, {std::string(300, 'c')});
    ScopedCapture cap;
    Counter a;
    auto [srv, busy] = wp::start_webportal(a.cb(), {.port = port});
    EXPECT_EQ(busy, port);
    EXPECT_NE(srv->port(), port);
    EXPECT_TRUE(foreign.alive());
    EXPECT_EQ(call(srv->port()), "HTTP/1.0 200 OK");
    EXPECT_EQ(a.calls, 1);

    auto lines = cap->messages(tessal::core::logging::WARNING);
    ASSERT_GE(lines.size(), 2u);
    // The kernel keeps 15 characters of a process name, hence "webportal_holde" without its last
    // letter.
    std::string holder_line = "JS 桥端口 " + std::to_string(port) + " 占用 PID=" + std::to_string(foreign.pid) +
                              " self=False ours=False comm=webportal_holde cmdline=";
    EXPECT_TRUE(lines[0].starts_with(holder_line)) << lines[0];
    std::string cmdline = wp::proc_text(foreign.pid, "cmdline");
    EXPECT_EQ(lines[0].substr(holder_line.size()), cmdline.substr(0, 240));
    EXPECT_EQ(lines.back(), "JS 桥端口 " + std::to_string(port) + " 不可用，改用系统分配");

    // Asking for the busy port again stops the fallback server and tries once more.
    int first_fallback = srv->port();
    // The running server sits on the fallback port, not on the one asked for, so it does not
    // qualify for reuse: it is replaced, the bind is tried again, and the port is reported busy
    // once more.
    auto [again, busy_again] = wp::start_webportal(a.cb(), {.port = port});
    EXPECT_NE(again, srv);
    EXPECT_EQ(busy_again, port);
    EXPECT_FALSE(wp::local_port_in_use(first_fallback));
}

TEST_F(OwnHolder, StartReclaimsThePortFromAStaleCopy) {
    int port = tessal::tests::TcpCapture::unused_port();
    Holder stale(port);
    ScopedCapture cap;
    Counter a;
    auto [srv, busy] = wp::start_webportal(a.cb(), {.port = port});
    // No busy port is reported although the first bind failed, since the requested port was won
    // back in the end.
    EXPECT_EQ(busy, std::nullopt);
    EXPECT_EQ(srv->port(), port);
    EXPECT_TRUE(wait_for([&] { return !stale.alive(); }));
    EXPECT_TRUE(any_contains(cap->messages(), "JS 桥端口 " + std::to_string(port) + " 回收后重新监听"));
    EXPECT_EQ(call(port), "HTTP/1.0 200 OK");
}

TEST_F(OwnHolder, ServingThreadIsNamed) {
    Counter a;
    auto [srv, busy] = wp::start_webportal(a.cb(), {.port = 0});
    EXPECT_GT(srv->port(), 0);
    // Linux lists the threads of a process under this directory with a name of at most 15
    // characters, and the expected one has 14. The search is repeated because the thread may set
    // its name after the start has returned; a thread that ends meanwhile yields an empty name and
    // is passed over.
    bool found = wait_for([] {
        for (auto& t : fs::directory_iterator("/proc/self/task")) {
            std::ifstream in(t.path() / "comm");
            std::string name;
            std::getline(in, name);
            if (name == "dazo-webportal") return true;
        }
        return false;
    });
    EXPECT_TRUE(found);
}
