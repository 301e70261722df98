// The bridge on Windows: a real HTTP client over loopback, the port probe,
// the listener lookup through the TCP tables, the instance lock and the
// reclaim of the port from a stale copy (a holder child).
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/logging.hpp"
#include "core/process.hpp"
#include "platform/windows/processes.hpp"
#include "services/webportal.hpp"

namespace wp = tessal::services::webportal;
namespace proc = tessal::core::process;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Drives the local HTTP bridge with real clients and real processes. Some tests run a server
// inside this program and record the calls its callback receives; others start a separate holder
// program on a free port and check whether the bridge may end it to get the port back. That
// decision rests on three things the tests vary: whether the system names the owner of a listener,
// whether the holder's executable counts as ours, and whether it holds the instance lock. The list
// of own executables is shared state within the process, so the fixture sets it after starting the
// holder and empties it afterwards.
struct Call {
    std::string method;
    json args;
    std::optional<json> callback_id;
};

// A running server with its recorded calls. The callback appends under mu, so a test takes the
// same lock before it looks at calls.
struct Served {
    std::mutex mu;
    std::vector<Call> calls;
    std::shared_ptr<wp::VeviviHttpServer> server;
    std::thread thread;

    explicit Served(std::string origin = "") {
        server = std::make_shared<wp::VeviviHttpServer>(
            [this](const std::string& m, const json& a, const std::optional<json>& id) {
                std::lock_guard l(mu);
                calls.push_back({m, a, id});
            },
            wp::VeviviHttpServerOptions{.port = 0, .allowed_origin = origin});
        // The thread holds its own reference to the server, which therefore lives at least as long
        // as serve_forever runs.
        thread = std::thread([s = server] { s->serve_forever(); });
    }
    ~Served() {
        server->shutdown();
        server->server_close();
        // Joined last: serve_forever has to be told to end first, or the join would wait for good.
        thread.join();
    }
};

// Polls every 20 ms. The condition is tried once more after the deadline, so it is evaluated at
// least once even with a limit of zero, and a change during the last sleep still counts.
template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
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
    // The logger is shared by the whole process, so both the handler and the level found at the
    // start are put back.
    ~LogLines() {
        logger_.remove_handler(sink_);
        logger_.set_level(level_);
    }
    // Matches a whole message, not a part of it.
    bool has(const std::string& line) {
        std::lock_guard l(sink_->mu);
        return std::find(sink_->lines.begin(), sink_->lines.end(), line) != sink_->lines.end();
    }

private:
    struct Sink : tessal::core::logging::Handler {
        // Guards lines, since messages may be logged on a server thread while a test searches
        // them.
        std::mutex mu;
        std::vector<std::string> lines;
        void emit(const tessal::core::logging::Record& r) override {
            std::lock_guard l(mu);
            lines.push_back(r.message);
        }
    };
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
    // Must stay declared before level_: members are initialised in order of declaration, and
    // level_ is read through this reference.
    tessal::core::logging::Logger& logger_ = tessal::core::logging::get_logger("services.webportal");
    std::optional<int> level_;
};

// A port nobody listens on. Wine closes the probe's socket only after its
// acceptors' polls return, so a holder started at once could find it taken.
int free_port() {
    int port = 0;
    {
        // The probe lives just for this block; its port number is used after it has closed.
        wp::VeviviHttpServer probe({}, {.port = 0});
        port = probe.port();
    }
    wait_until([&] { return !wp::local_port_in_use(port); });
    return port;
}

}  // namespace

TEST(WebportalWine, AClientIsAnsweredOverLoopback) {
    Served s("https://pos.example.com");
    const int port = s.server->port();
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    const std::string path = std::string(wp::VEVIVI_PATH) + "?" + wp::VEVIVI_TOKEN_PARAM + "=" + wp::vevivi_token();
    struct Case {
        const char* name;
        std::string target;
        httplib::Headers headers;
        int status;
        std::string body;
    };
    // A request passes with either the token or the registered origin. The last case carries a
    // valid token, so its 404 comes from the path alone.
    const Case cases[] = {
        {"token", path, {}, 200, "{\"ok\":true}"},
        {"registered origin", wp::VEVIVI_PATH, {{"Origin", "https://pos.example.com"}}, 200, "{\"ok\":true}"},
        {"no token", wp::VEVIVI_PATH, {}, 403, "{\"ok\":false}"},
        {"wrong token", std::string(wp::VEVIVI_PATH) + "?t=00", {}, 403, "{\"ok\":false}"},
        {"other origin", wp::VEVIVI_PATH, {{"Origin", "https://evil.example.com"}}, 403, "{\"ok\":false}"},
        {"other path", "/other?t=" + wp::vevivi_token(), {}, 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = client.Post(c.target, c.headers,
                             R"({"method":"posPrintReceipt","args":{"lines":3},"callbackId":7})", "application/json");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        // Refused requests carry this header as well, so a page can read the refusal.
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    }
    {
        std::lock_guard l(s.mu);
        // Two of the six cases are answered with 200; the four refused ones must not reach the
        // callback.
        ASSERT_EQ(s.calls.size(), 2u);
        for (const auto& call : s.calls) {
            EXPECT_EQ(call.method, "posPrintReceipt");
            EXPECT_EQ(call.args, json({{"lines", 3}}));
            ASSERT_TRUE(call.callback_id);
            EXPECT_EQ(*call.callback_id, 7);
        }
    }
    // The browser's pre-flight.
    auto pre = client.Options(wp::VEVIVI_PATH, {{"Origin", "https://pos.example.com"},
                                                {"Access-Control-Request-Method", "POST"}});
    ASSERT_TRUE(pre);
    // The pre-flight carries no token, just the registered origin.
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "POST, OPTIONS");
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Private-Network"), "true");
    // A body that is no JSON is refused; the server goes on.
    auto bad = client.Post(path, "{\"method\":", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // Arguments and callback id are left out here, and the request is still accepted.
    auto again = client.Post(path, R"({"method":"ping"})", "application/json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST(WebportalWine, CallsAreServedSideBySide) {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    bool both = false;
    wp::VeviviHttpServer server(
        [&](const std::string&, const json&, const std::optional<json>&) {
            // Waiting on the condition variable gives up this lock, which lets the second call
            // enter, raise inside to 2 and wake the first.
            std::unique_lock l(mu);
            ++inside;
            cv.notify_all();
            // Each call waits for the other: one request thread would hang here.
            both = cv.wait_for(l, std::chrono::seconds(30), [&] { return inside >= 2; }) || both;
        },
        {.port = 0});
    std::thread serving([&] { server.serve_forever(); });
    const std::string path = std::string(wp::VEVIVI_PATH) + "?t=" + wp::vevivi_token();
    auto post = [&] {
        httplib::Client c("127.0.0.1", server.port());
        // Longer than the 30 seconds a callback may wait, so the client does not give up before
        // the server answers.
        c.set_read_timeout(60, 0);
        auto r = c.Post(path, R"({"method":"a"})", "application/json");
        return r ? r->status : -1;
    };
    auto first = std::async(std::launch::async, post);
    auto second = std::async(std::launch::async, post);
    EXPECT_EQ(first.get(), 200);
    EXPECT_EQ(second.get(), 200);
    EXPECT_TRUE(both);
    // The callback refers to locals of this test, so serving has to end before they go out of
    // scope.
    server.shutdown();
    server.server_close();
    serving.join();
}

// Whether the TCP tables name the owner of a listener (Windows does; wine 8
// gives every socket the owner 0).
bool owners_known() {
    // Opens a listener of its own and looks for its own pid among the owners reported; this
    // decides which of the reclaim tests can run.
    Served s;
    auto pids = wp::pids_listening_on_port(s.server->port());
    return std::find(pids.begin(), pids.end(), static_cast<int>(GetCurrentProcessId())) != pids.end();
}

TEST(WebportalWine, ProbeAndListenerLookup) {
    int port = 0;
    const int me = static_cast<int>(GetCurrentProcessId());
    {
        Served s;
        port = s.server->port();
        EXPECT_TRUE(wp::local_port_in_use(port));
        // Never a pid that is no process: only this one, or none where the
        // tables name no owners.
        auto pids = wp::pids_listening_on_port(port);
        EXPECT_TRUE(pids.empty() || pids == std::vector<int>{me}) << ::testing::PrintToString(pids);
        EXPECT_TRUE(wp::pid_is_ours(me));
        EXPECT_EQ(wp::proc_text(me, "comm"), "webportal_wine_tests.exe");
        // The environment of a process is not offered here, even for this process itself; the
        // answer is empty text, not an error.
        EXPECT_EQ(wp::proc_text(me, "environ"), "");
        // A second server cannot share the port.
        EXPECT_THROW(wp::VeviviHttpServer({}, {.port = port}), std::system_error);
    }
    // Wine closes a socket once the acceptors' polls on it have returned.
    EXPECT_TRUE(wait_until([&] { return !wp::local_port_in_use(port); }));
    EXPECT_TRUE(wp::pids_listening_on_port(port).empty());
    // These lie outside the usable range of 1 to 65535; both calls answer false for them instead
    // of throwing.
    for (int bad : {0, -1, 65536}) {
        EXPECT_FALSE(wp::local_port_in_use(bad));
        EXPECT_FALSE(wp::reclaim_our_vevivi_port(bad));
    }
}

TEST(WebportalWine, InstanceLockIsExclusiveAndMarksALiveCopy) {
    // The pid in the name keeps test programs that run at the same time out of each other's
    // folder.
    auto dir = fs::temp_directory_path() / ("wp-lock-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
    const int me = static_cast<int>(GetCurrentProcessId());
    {
        auto lock = wp::acquire_instance_lock(dir.string());
        ASSERT_TRUE(lock);
        EXPECT_TRUE(fs::exists(dir / wp::INSTANCE_LOCK_NAME));
        // The lock excludes a second attempt from the same process too, not just from another one.
        EXPECT_FALSE(wp::acquire_instance_lock(dir.string()));
        EXPECT_TRUE(wp::pid_holds_instance_lock(me));
    }
    EXPECT_FALSE(wp::pid_holds_instance_lock(me));
    // The lock can be taken again once its holder is gone. This one is a temporary, released at
    // the end of the statement and so before the folder is removed.
    EXPECT_TRUE(wp::acquire_instance_lock(dir.string()));
    fs::remove_all(dir);
}

// Starts the holder program on a port found free beforehand and cleans up after it. By default the
// holder plays a stale copy: our executable, listening, without the instance lock. The folder is
// created just by the test that has the holder take the lock.
struct Holder : ::testing::Test {
    int port = free_port();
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
            // Any HTTP response counts, whatever its status; what matters is that something
            // listens.
            return static_cast<bool>(client.Get("/"));
        };
        // Also stops when the child has died, so a holder that fails early is reported at once and
        // not after 30 seconds.
        ASSERT_TRUE(wait_until([&] { return answers() || !proc::alive(*pid); }));
        ASSERT_TRUE(answers()) << "the holder ended before it listened";
        wp::detail::set_own_executables({holder_path()});
    }
    void TearDown() override {
        wp::detail::set_own_executables({});
        // End the holder before removing the folder: Windows may refuse to delete a lock file that
        // a live process has open.
        if (pid && proc::alive(*pid)) proc::terminate(*pid);
        // With an error code remove_all does not throw, so a failed removal does not fail the
        // test.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST_F(Holder, AStaleCopyIsJudgedOursAndEndedThroughItsPin) {
    start();
    EXPECT_TRUE(wp::pid_is_ours(*pid));
    // Ours but without the lock: this pair is what makes it a stale copy.
    EXPECT_FALSE(wp::pid_holds_instance_lock(*pid));
    EXPECT_EQ(wp::proc_text(*pid, "comm"), "webportal_holder.exe");
    auto pin = tessal::platform::windows::PinnedProcess::open(*pid);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->image(), tessal::platform::windows::process_image(*pid));
    // A wait of 0 ms just asks for the state; after terminate the same call allows up to 30
    // seconds.
    EXPECT_FALSE(pin->wait_ended(0));
    EXPECT_TRUE(pin->terminate(1));
    EXPECT_TRUE(pin->wait_ended(30000));
    EXPECT_TRUE(wait_until([&] { return !wp::local_port_in_use(port); }));
}

TEST_F(Holder, ReclaimEndsAStaleCopy) {
    // Reclaiming needs the pid behind the port. Where the tables give none, the test after this
    // one runs instead.
    if (!owners_known()) GTEST_SKIP() << "the TCP tables name no listener's process here";
    start();
    EXPECT_TRUE(wp::reclaim_our_vevivi_port(port));
    EXPECT_FALSE(wp::local_port_in_use(port));
    // Polled, since the port can be free slightly before the process counts as ended.
    EXPECT_TRUE(wait_until([&] { return !proc::alive(*pid); }));
    auto [srv, conflicted] = wp::start_webportal({}, {.port = port});
    EXPECT_EQ(srv->port(), port);
    // No conflict is reported once the port asked for could be taken.
    EXPECT_FALSE(conflicted);
    wp::stop_webportal(srv);
}

TEST_F(Holder, WithoutKnownOwnersABusyPortIsNeverReclaimed) {
    if (owners_known()) GTEST_SKIP() << "the TCP tables name the listeners here";
    start();
    // Created before the reclaim, as messages are collected just while this object lives.
    LogLines log;
    EXPECT_FALSE(wp::reclaim_our_vevivi_port(port));
    EXPECT_TRUE(proc::alive(*pid));
    EXPECT_TRUE(log.has("JS 桥端口 " + std::to_string(port) + " 未回收 foreign=False ours=[] holders=[]"));
    auto [srv, conflicted] = wp::start_webportal({}, {.port = port});
    // With the port still busy the server starts on another one, and conflicted names the port
    // that was asked for.
    EXPECT_NE(srv->port(), port);
    ASSERT_TRUE(conflicted);
    EXPECT_EQ(*conflicted, port);
    EXPECT_TRUE(log.has("JS 桥端口 " + std::to_string(port) + " 占用，但 /proc 未解析到监听 PID"));
    wp::stop_webportal(srv);
    EXPECT_TRUE(proc::alive(*pid));
}

TEST_F(Holder, ALiveCopyOrAForeignProgramIsLeftAlone) {
    // Made before the start, since the holder is given this folder for its lock.
    fs::create_directories(dir);
    start({"--lock", dir.string()});
    // The holder may answer before it has taken the lock, so its listening alone does not prove
    // that the lock is held.
    EXPECT_TRUE(wait_until([&] { return wp::pid_holds_instance_lock(*pid); }));
    EXPECT_FALSE(wp::acquire_instance_lock(dir.string()));
    // The executable is ours here, but the lock marks the holder as a live copy, so the port stays
    // with it.
    EXPECT_FALSE(wp::reclaim_our_vevivi_port(port));
    // Not our executable: a foreign program.
    wp::detail::set_own_executables({"C:\\elsewhere\\tessal.exe"});
    // The same process is judged anew: ownership follows the current list of executables, not who
    // started it.
    EXPECT_FALSE(wp::pid_is_ours(*pid));
    EXPECT_FALSE(wp::reclaim_our_vevivi_port(port));
    auto [srv, conflicted] = wp::start_webportal({}, {.port = port});
    EXPECT_TRUE(conflicted);
    wp::stop_webportal(srv);
    EXPECT_TRUE(proc::alive(*pid));
    // After two refused reclaims and a server started beside it, the holder still runs and keeps
    // its port.
    EXPECT_TRUE(wp::local_port_in_use(port));
}
