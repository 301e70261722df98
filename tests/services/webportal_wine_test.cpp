// The bridge's Windows roads beside the shared suites (webportal_tests): the
// listener lookup through the TCP tables, the named event of the instance
// lock, and the reclaim of the port from a stale copy (a holder child) through
// a pinned process handle.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "platform/windows/processes.hpp"
#include "services/webportal.hpp"
#include "services/webportal/internal.hpp"
#include "tests/fixtures/tcp_capture.hpp"

namespace wp = tessal::services::webportal;
namespace proc = tessal::core::process;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A bridge on a system port, serving on a thread of the test.
struct Served {
    std::shared_ptr<wp::VeviviHttpServer> server = std::make_shared<wp::VeviviHttpServer>(wp::OnVevivi{});
    std::thread thread{[s = server] { s->serve_forever(); }};
    ~Served() {
        server->shutdown();
        server->server_close();
        thread.join();
    }
};

// Polls until f holds, with no limit a busy machine can reach: a condition
// that never comes is ended by the test's own time-out.
template <class F>
void wait_until(F f) {
    while (!f()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string holder_path() {
    // Beside this test program, named as Windows names it.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return (fs::path(self).parent_path() / "webportal_holder.exe").string();
}

// The bridge's log lines while it lives.
class LogLines {
public:
    LogLines() : level_(logger_.level()) {
        logger_.set_level(tessal::core::logging::DEBUG);
        logger_.add_handler(sink_);
    }
    ~LogLines() {
        logger_.remove_handler(sink_);
        logger_.set_level(level_);
    }
    bool has(const std::string& line) {
        std::lock_guard l(sink_->mu);
        return std::find(sink_->lines.begin(), sink_->lines.end(), line) != sink_->lines.end();
    }

private:
    struct Sink : tessal::core::logging::Handler {
        std::mutex mu;
        std::vector<std::string> lines;
        void emit(const tessal::core::logging::Record& r) override {
            std::lock_guard l(mu);
            lines.push_back(r.message);
        }
    };
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
    tessal::core::logging::Logger& logger_ = tessal::core::logging::get_logger("services.webportal");
    std::optional<int> level_;
};

}  // namespace

// Whether the TCP tables name the owner of a listener (Windows does; wine 8
// gives every socket the owner 0).
bool owners_known() {
    Served s;
    auto pids = wp::pids_listening_on_port(s.server->port());
    return std::find(pids.begin(), pids.end(), static_cast<int>(GetCurrentProcessId())) != pids.end();
}

TEST(WebportalWine, ListenerLookupAndProcessTexts) {
    int port = 0;
    const int me = static_cast<int>(GetCurrentProcessId());
    {
        Served s;
        port = s.server->port();
        // Never a pid that is no process: only this one, or none where the
        // tables name no owners.
        auto pids = wp::pids_listening_on_port(port);
        EXPECT_TRUE(pids.empty() || pids == std::vector<int>{me}) << ::testing::PrintToString(pids);
        EXPECT_TRUE(wp::pid_is_ours(me));
        EXPECT_EQ(wp::proc_text(me, "comm"), "webportal_wine_tests.exe");
        EXPECT_EQ(wp::proc_text(me, "environ"), "");
    }
    // Closed: the port is free at once.
    EXPECT_FALSE(wp::local_port_in_use(port));
    EXPECT_TRUE(wp::pids_listening_on_port(port).empty());
}

// A held lock is shown to other processes by a named event of the holder's pid.
TEST(WebportalWine, InstanceLockMarksALiveCopy) {
    auto dir = fs::temp_directory_path() / ("wp-lock-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
    const int me = static_cast<int>(GetCurrentProcessId());
    {
        auto lock = wp::acquire_instance_lock(dir.string());
        ASSERT_TRUE(lock);
        EXPECT_TRUE(wp::pid_holds_instance_lock(me));
    }
    EXPECT_FALSE(wp::pid_holds_instance_lock(me));
    fs::remove_all(dir);
}

struct Holder : ::testing::Test {
    int port = tessal::tests::TcpCapture::unused_port();
    std::optional<int> pid;
    fs::path dir = fs::temp_directory_path() / ("wp-holder-" + std::to_string(GetCurrentProcessId()));

    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{holder_path(), std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid = proc::spawn(argv);
        ASSERT_TRUE(pid);
        // Asked by connecting: the port probe binds the port, and a probe at
        // the moment the holder binds would make the holder's bind fail.
        auto answers = [&] {
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(1, 0);
            return static_cast<bool>(client.Get("/"));
        };
        wait_until([&] { return answers() || !proc::alive(*pid); });
        ASSERT_TRUE(answers()) << "the holder ended before it listened";
        wp::detail::set_own_executables({holder_path()});
    }
    void TearDown() override {
        wp::detail::set_own_executables({});
        wp::detail::set_session_lookup({});
        if (pid && proc::alive(*pid)) proc::terminate(*pid);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST_F(Holder, AStaleCopyIsJudgedOursAndEndedThroughItsPin) {
    start();
    EXPECT_TRUE(wp::pid_is_ours(*pid));
    EXPECT_FALSE(wp::pid_holds_instance_lock(*pid));
    EXPECT_EQ(wp::proc_text(*pid, "comm"), "webportal_holder.exe");
    auto pin = tessal::platform::windows::PinnedProcess::open(*pid);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->image(), tessal::platform::windows::process_image(*pid));
    EXPECT_FALSE(pin->wait_ended(0));
    EXPECT_TRUE(pin->terminate(1));
    EXPECT_TRUE(pin->wait_ended(INFINITE));
    wait_until([&] { return !wp::local_port_in_use(port); });
}

TEST_F(Holder, ReclaimEndsAStaleCopy) {
    if (!owners_known()) GTEST_SKIP() << "the TCP tables name no listener's process here";
    start();
    EXPECT_TRUE(wp::reclaim_our_vevivi_port(port));
    EXPECT_FALSE(wp::local_port_in_use(port));
    wait_until([&] { return !proc::alive(*pid); });
    auto [srv, conflicted] = wp::start_webportal({}, {.port = port});
    EXPECT_EQ(srv->port(), port);
    EXPECT_FALSE(conflicted);
    wp::stop_webportal(srv);
}

TEST_F(Holder, WithoutKnownOwnersABusyPortIsNeverReclaimed) {
    if (owners_known()) GTEST_SKIP() << "the TCP tables name the listeners here";
    start();
    LogLines log;
    EXPECT_FALSE(wp::reclaim_our_vevivi_port(port));
    EXPECT_TRUE(proc::alive(*pid));
    EXPECT_TRUE(log.has("JS 桥端口 " + std::to_string(port) + " 未回收 foreign=False ours=[] holders=[]"));
    auto [srv, conflicted] = wp::start_webportal({}, {.port = port});
    EXPECT_NE(srv->port(), port);
    ASSERT_TRUE(conflicted);
    EXPECT_EQ(*conflicted, port);
    EXPECT_TRUE(log.has("JS 桥端口 " + std::to_string(port) + " 占用，但 /proc 未解析到监听 PID"));
    wp::stop_webportal(srv);
    EXPECT_TRUE(proc::alive(*pid));
}

TEST_F(Holder, ALiveCopyOrAForeignProgramIsLeftAlone) {
    fs::create_directories(dir);
    start({"--lock", dir.string()});
    wait_until([&] { return wp::pid_holds_instance_lock(*pid) || !proc::alive(*pid); });
    ASSERT_TRUE(wp::pid_holds_instance_lock(*pid)) << "the holder ended before it took the lock";
    EXPECT_FALSE(wp::acquire_instance_lock(dir.string()));
    EXPECT_FALSE(wp::reclaim_our_vevivi_port(port));
    // Not our executable: a foreign program.
    wp::detail::set_own_executables({"C:\\elsewhere\\tessal.exe"});
    EXPECT_FALSE(wp::pid_is_ours(*pid));
    EXPECT_FALSE(wp::reclaim_our_vevivi_port(port));
    auto [srv, conflicted] = wp::start_webportal({}, {.port = port});
    EXPECT_TRUE(conflicted);
    wp::stop_webportal(srv);
    EXPECT_TRUE(proc::alive(*pid));
    EXPECT_TRUE(wp::local_port_in_use(port));
}

// Another user's station marks itself in its own session, where this one
// cannot see the mark: a copy in another session is never ended; a stale copy
// in this session still is, and so is one whose session cannot be read (the
// mark decides, as before).
TEST_F(Holder, ACopyInAnotherSessionIsLeftAlone) {
    start();
    const int holder = *pid;
    struct Case {
        const char* what;
        std::optional<unsigned long> holder_session;
        bool live;
    } cases[] = {
        {"another session", 2, true},
        {"this session", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        wp::detail::set_session_lookup([&](int p) { return p == holder ? c.holder_session : 1ul; });
        EXPECT_EQ(wp::pid_holds_instance_lock(holder), c.live);
        wp::internal::end_stale_copies(port, {holder});
        if (c.live) EXPECT_TRUE(proc::alive(holder));
        else wait_until([&] { return !proc::alive(holder); });
    }
}
