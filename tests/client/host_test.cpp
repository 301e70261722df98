// The client host without a display: modes and environment, bridge channels,
// the logic's thread with console.log and the exit watch, worker children.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "client/console_tee.hpp"
#include "client/debug_print.hpp"
#include "client/host.hpp"
#include "client/native_runtime.hpp"
#include "core/error.hpp"
#include "launcher/workers.hpp"
#include "ui/controls.hpp"
#include "ui/protocol.hpp"
#include "ui/runtime.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessal::client;
using namespace tessal::client::host;
using native_runtime::BridgeLibrary;
using native_runtime::Bytes;
using native_runtime::NativeRuntime;
using native_runtime::OvrinVeviviBackendChannel;
using ::testing::HasSubstr;

namespace {

// Bridge packets are byte vectors, and these two convert both ways by copying, so a test can
// compare payloads as strings. The length comes from the view, so an empty payload stays an empty
// packet.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Binary mode keeps the bytes as written, so a comparison with the log or the pid file is exact. A
// file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch and not as an error here.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The host passes its values on through the process environment: the round trip test reads the
// port back with getenv. What one test leaves there would look like a preset to the next test in
// the same process, so the fixture clears these names before and after. A new host variable
// belongs in this list too.
const char* const HOST_VARS[] = {
    "VEXL_APP_STORAGE_DATA", "VEXL_APP_STORAGE_CACHE", "VEXL_APP_STORAGE_TEMP",       "VEXL_APP_CONSOLE",
    "VEXL_PLATFORM",         "VEXL_OVRIN_VEVIVI_PORT", "VEXL_OVRIN_VEVIVI_EXIT_PORT", "VEXL_ASSETS_DIR"};

// Gives a test its own folder tree, a clean set of host variables and a capture of debug output.
// Everything the host writes is steered under `dir` through options(), so removing that one folder
// undoes it.
class Scratch : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart, and the test name
        // separates tests within one process. For parameterised tests the name holds a slash, as
        // in "ChoosesModeAndCompletesEnvironment/no_arguments", so the folder is nested and
        // create_directories has to make the level above as well.
        dir = fs::temp_directory_path() / ("host-test-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that died before TearDown may have left a folder of the
        // same name.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (auto* v : HOST_VARS) ::unsetenv(v);
        // The callback holds `this`, so it must be taken out again before the fixture is
        // destroyed; TearDown does that first.
        set_debug_print([this](std::string_view l) { debug_lines.emplace_back(l); });
    }
    void TearDown() override {
        reset_debug_print();
        for (auto* v : HOST_VARS) ::unsetenv(v);
        fs::remove_all(dir);
    }
    // The process id is a fixed number so that the pid file has a known content, and the working
    // directory is left alone because it belongs to the whole test process. The app folder
    // callback holds `this`, so the options must not outlive the fixture.
    HostOptions options(Args args, Environment env = {}) {
        return HostOptions{.args = std::move(args),
                           .environment = std::move(env),
                           .folders = HostFolders{dir / "support", dir / "cache", dir / "tmp"},
                           .prepare_app_dir = [this] { return dir / "app"; },
                           .pid = 4242,
                           .change_directory = false};
    }
    fs::path dir;
    std::vector<std::string> debug_lines;
};

// ---- modes and environment --------------------------------------------------

struct ModeCase {
    const char* name;
    // The table is built before SetUp has chosen the scratch folder, so paths are written with a
    // leading "@" and resolved inside the test: "@app.pid" becomes `dir`/app.pid. The same holds
    // for the values in `expect`.
    Args args;
    // Variables the host finds already set when it starts; its own values must not replace them.
    Environment preset;
    // Decides which half of the checks at the end of the test applies: ports and folders for
    // production, or the page address and the absence of ports for developer mode.
    bool developer;
    std::map<std::string, std::string> expect;  // "" = must be present, any value
    std::vector<std::string> absent;
};

class ModeTest : public Scratch, public ::testing::WithParamInterface<ModeCase> {};

// Runs prepareApp on one row of the table and checks the mode, the completed environment and what
// was opened on the bridge. Production opens a protocol and an exit port and publishes their
// numbers; developer mode takes its page address from the arguments and opens neither.
TEST_P(ModeTest, ChoosesModeAndCompletesEnvironment) {
    const auto& c = GetParam();
    ManualScheduler sched;
    BridgeLibrary lib;
    NativeRuntime bridge(lib, sched);
    // Placeholders name folders inside the scratch folder.
    Args args = c.args;
    for (auto& a : args)
        if (a.rfind("@", 0) == 0) a = (dir / a.substr(1)).string();
    ClientHost host(options(args, c.preset), bridge);
    host.prepareApp();
    EXPECT_EQ(host.developer_mode(), c.developer);
    const auto& env = host.environmentVariables();
    for (const auto& [k, v] : c.expect) {
        auto want = v;
        if (want.rfind("@", 0) == 0) want = (dir / want.substr(1)).string();
        // Stops before the lookup below, since at() throws for a missing key and the message would
        // then not name the variable.
        ASSERT_TRUE(env.count(k)) << k;
        if (!want.empty()) {
            EXPECT_EQ(env.at(k), want) << k;
        }
    }
    for (const auto& k : c.absent) EXPECT_FALSE(env.count(k)) << k;
    if (!c.developer) {
        // Both ports are dereferenced below, so a missing one must end the test here.
        ASSERT_TRUE(bridge.protocol_port() && bridge.exit_port());
        EXPECT_EQ(host.page_url(), "ovrinbridge://" + std::to_string(bridge.protocol_port()->native_port()));
        // With a preset port number the variable keeps that number, "7" in the table, while the
        // bridge still opens a port of its own. The page address checked above follows the opened
        // port in either case, so the two may differ.
        if (!c.preset.count("VEXL_OVRIN_VEVIVI_PORT")) {
            EXPECT_EQ(env.at("VEXL_OVRIN_VEVIVI_PORT"), std::to_string(bridge.protocol_port()->native_port()));
            EXPECT_EQ(env.at("VEXL_OVRIN_VEVIVI_EXIT_PORT"), std::to_string(bridge.exit_port()->native_port()));
        }
        EXPECT_TRUE(fs::is_directory(dir / "support" / "data"));
        EXPECT_EQ(host.console_log(), dir / "cache" / "console.log");
    } else {
        // For the arguments "--debug" and then an address, the flag has been removed by now and
        // the address has moved to the front.
        EXPECT_EQ(host.page_url(), host.args().front());
        EXPECT_NE(host.page_url(), "--debug");
        // In developer mode the client talks to the address it was given, so no port is opened and
        // there is no channel builder to hand out.
        EXPECT_FALSE(bridge.protocol_port());
        EXPECT_FALSE(bridge.channelBuilder());
    }
}

// What selects developer mode is an argument left over once "--debug" is removed. So "--debug"
// alone is still production, and "--debug" with an address is developer mode. The three developer
// arguments are address, pid file and assets folder, in that order; without the third,
// VEXL_ASSETS_DIR stays unset.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeTest,
    ::testing::Values(
        ModeCase{"no_arguments",
                 {},
                 {},
                 false,
                 {{"VEXL_APP_STORAGE_DATA", "@support/data"},
                  {"VEXL_APP_STORAGE_CACHE", "@cache"},
                  {"VEXL_APP_STORAGE_TEMP", "@tmp"},
                  {"VEXL_APP_CONSOLE", "@cache/console.log"},
                  {"VEXL_PLATFORM", "linux"},
                  {"VEXL_OVRIN_VEVIVI_PORT", ""},
                  {"VEXL_OVRIN_VEVIVI_EXIT_PORT", ""},
                  {"VEXL_ASSETS_DIR", "@app/assets"}},
                 {}},
        ModeCase{"only_debug", {"--debug"}, {}, false, {{"VEXL_PLATFORM", "linux"}}, {}},
        ModeCase{"preset_values_stay",
                 {},
                 {{"VEXL_PLATFORM", "windows"},
                  {"VEXL_APP_CONSOLE", "/elsewhere/console.log"},
                  {"VEXL_OVRIN_VEVIVI_PORT", "7"}},
                 false,
                 {{"VEXL_PLATFORM", "windows"},
                  {"VEXL_APP_CONSOLE", "/elsewhere/console.log"},
                  {"VEXL_OVRIN_VEVIVI_PORT", "7"}},
                 {}},
        ModeCase{"developer_url_only",
                 {"tcp://127.0.0.1:8550"},
                 {},
                 true,
                 {},
                 {"VEXL_ASSETS_DIR", "VEXL_PLATFORM", "VEXL_OVRIN_VEVIVI_PORT", "VEXL_APP_CONSOLE"}},
        ModeCase{"developer_with_pid_and_assets",
                 {"tcp://127.0.0.1:8550", "@app.pid", "@assets"},
                 {},
                 true,
                 {{"VEXL_ASSETS_DIR", "@assets"}},
                 {"VEXL_PLATFORM", "VEXL_OVRIN_VEVIVI_EXIT_PORT"}},
        ModeCase{"debug_with_url_is_developer", {"--debug", "tcp://127.0.0.1:8550"}, {}, true, {}, {"VEXL_PLATFORM"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The host keeps two lists: args() drives its own choice of mode and lacks the flag, while
// entry_args() stays as received because it is what the logic is given.
TEST_F(Scratch, DebugIsTakenOutOfTheArgumentsButNotOutOfTheEntryArguments) {
    ManualScheduler sched;
    BridgeLibrary lib;
    NativeRuntime bridge(lib, sched);
    ClientHost host(options({"--debug"}), bridge);
    host.prepareApp();
    EXPECT_TRUE(host.debug());
    EXPECT_TRUE(host.args().empty());
    EXPECT_EQ(host.entry_args(), Args{"--debug"});
}

TEST_F(Scratch, PidFileHoldsTheProcessIdAndReplacesOldContent) {
    auto pid = dir / "run.pid";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // host runs. It is longer than "4242", so a write that did not truncate the file would leave a
    // visible tail.
    std::ofstream(pid) << "999999999 old content";
    ManualScheduler sched;
    BridgeLibrary lib;
    NativeRuntime bridge(lib, sched);
    ClientHost host(options({"tcp://127.0.0.1:1", pid.string()}), bridge);
    host.prepareApp();
    EXPECT_EQ(slurp(pid), "4242");
}

// A failure in prepareApp must not escape boot(). It ends up as the message of the boot status,
// with the stage still at preparing and the window callback never called, so the user sees which
// file was at fault.
TEST_F(Scratch, PidFileInAMissingFolderStopsStartUpOnTheBootScreen) {
    ManualScheduler sched;
    BridgeLibrary lib;
    NativeRuntime bridge(lib, sched);
    ClientHost host(options({"tcp://127.0.0.1:1", (dir / "missing" / "run.pid").string()}), bridge);
    LogicRuntime runtime(lib, {});
    LogicStarter starter(host, runtime);
    BootStatusNotifier status;
    bool built = false;
    BootHost boot(host, starter, status, [&](const ClientAppConfig&) { built = true; });
    boot.boot();
    EXPECT_FALSE(built);
    EXPECT_EQ(status.value().stage, BootStage::preparing);
    ASSERT_TRUE(status.value().message);
    // The message has to name the file, or the user could not tell which argument was wrong.
    EXPECT_THAT(*status.value().message, HasSubstr("run.pid"));
}

TEST_F(Scratch, ProductionMakesTheDataFolderTheWorkingDirectory) {
    auto before = fs::current_path();
    ManualScheduler sched;
    BridgeLibrary lib;
    NativeRuntime bridge(lib, sched);
    auto o = options({});
    // The shared options turn this off, and this test needs the real change.
    o.change_directory = true;
    ClientHost host(o, bridge);
    host.prepareApp();
    auto now = fs::current_path();
    // The old directory is restored before anything is checked, because TearDown deletes the
    // folder the process is standing in and later tests may rely on the old one.
    fs::current_path(before);
    // The system reports the working directory with symbolic links resolved, so the expected path
    // is resolved as well; a temporary folder behind a link would otherwise compare unequal.
    EXPECT_EQ(now, fs::canonical(dir / "support" / "data"));
}

// Another local user reads nothing of the station: its folders are made
// 0700 (and tightened when an older run left them wider), and what it
// creates from then on is 0600 whatever umask it was started with; the
// console copy of the log too, even over an older, wider file.
TEST_F(Scratch, StationFoldersAndFilesAreTheOwnersAlone) {
    // Sets a known, permissive mask to start from and keeps the caller's for the end. The mask
    // belongs to the whole process.
    const mode_t outer = ::umask(022);
    fs::create_directories(dir / "support" / "data");
    // Both folders start wider than allowed, which covers the tightening of existing ones. The
    // cache folder is not made here, so it covers creation.
    fs::permissions(dir / "support", fs::perms(0755));
    fs::permissions(dir / "support" / "data", fs::perms(0775));
    ManualScheduler sched;
    BridgeLibrary lib;
    NativeRuntime bridge(lib, sched);
    ClientHost host(options({}), bridge);
    host.prepareApp();
    // The mask can only be read by setting it, and the returned value is the one prepareApp left.
    // Setting 022 here also matters for the rest of the test: with 077 still in force a new file
    // would be 0600 anyway, and the checks on the console log would prove nothing.
    const mode_t now = ::umask(022);
    EXPECT_EQ(now, 077);
    for (const auto& d : {dir / "support", dir / "support" / "data", dir / "cache"})
        EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms(0700)) << d;

    std::ofstream(host.console_log()) << "old lines";
    // An existing file keeps its mode when it is opened for writing, so the tee has to narrow this
    // one explicitly.
    fs::permissions(host.console_log(), fs::perms(0644));
    {
        ConsoleTee tee(host.console_log());
        EXPECT_EQ(fs::status(host.console_log()).permissions() & fs::perms::all, fs::perms(0600));
    }
    // The second round starts without a file. Under mask 022 an ordinary creation with 0666 would
    // give 0644, so 0600 shows that the tee asks for the narrow mode itself.
    fs::remove(host.console_log());
    {
        ConsoleTee tee(host.console_log());
        EXPECT_EQ(fs::status(host.console_log()).permissions() & fs::perms::all, fs::perms(0600));
    }
    ::umask(outer);
}

// The environment is passed in as a map, so the real one plays no part. An XDG variable replaces
// the whole base folder and the application name is appended to it: "/d" gives "/d/tessal". TMPDIR
// is used as it stands, with /tmp as its default. Without HOME or the XDG variables there is
// nowhere to put the data, and that is an error.
TEST(HostFoldersTest, FollowXdgThenHome) {
    auto a = default_folders({{"HOME", "/h"}});
    EXPECT_EQ(a.application_support, "/h/.local/share/tessal");
    EXPECT_EQ(a.cache, "/h/.cache/tessal");
    EXPECT_EQ(a.temp, "/tmp");
    auto b = default_folders({{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"TMPDIR", "/t"}});
    EXPECT_EQ(b.application_support, "/d/tessal");
    EXPECT_EQ(b.cache, "/c/tessal");
    EXPECT_EQ(b.temp, "/t");
    EXPECT_THROW(default_folders({}), tessal::Error);
}

// ---- bridge channels -----------------------------------------------------------

class ChannelTest : public Scratch {
protected:
    ManualScheduler sched;
    BridgeLibrary lib;
    // Opened from the two members above, so it has to stay declared after them. The port exists
    // from the start, but no logic listens on it until a test calls register_logic().
    std::shared_ptr<native_runtime::VeviviPort> port = lib.open_port(sched);
    std::vector<std::string> logic_got;
    void register_logic() {
        // Registering tells the library where to deliver what the client sends to this port. The
        // handler holds `this`, which outlives it because the library is a member of the same
        // fixture.
        ASSERT_TRUE(lib.register_handler(port->native_port(), [this](const Bytes& b) { logic_got.push_back(S(b)); }));
    }
};

// While no handler is registered the channel keeps packets and tries them again on the scheduler's
// clock. Anything sent while older packets wait joins the end of that queue, even if it could be
// delivered at once.
TEST_F(ChannelTest, PacketsRefusedBeforeTheLogicRegistersArriveInOrder) {
    OvrinVeviviBackendChannel ch(
        port, [] {}, [](const Bytes&) {});
    ch.connect();
    ch.send(B("1"));
    ch.send(B("2"));
    // Lets time for several retries pass with nobody registered; they must neither lose nor repeat
    // the packets.
    sched.advance(120ms);
    register_logic();
    // Sent after registration while older packets still wait: must not overtake them.
    ch.send(B("3"));
    // The logic is registered by now, so "3" could have gone through directly. An empty list shows
    // that it queued behind "1" and "2" until the next retry.
    EXPECT_TRUE(logic_got.empty());
    sched.advance(50ms);
    EXPECT_EQ(logic_got, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(ch.waiting(), 0u);
    ch.send(B("4"));  // nothing waits now: straight through
    EXPECT_EQ(logic_got.back(), "4");
}

// The renderer's carrier: a message sent on the UI thread while the loop
// runs goes at once, but never before those other threads queued earlier.
TEST(ClientCarrier, MessagesSentOnTheUiThreadKeepTheirPlace) {
    // Lets the test say whether the caller counts as being on the UI thread, so both ways of
    // sending can be exercised from a single thread.
    struct Here : ManualScheduler {
        bool here = false;
        bool runs_here() const override { return here; }
    } sched;
    BridgeLibrary lib;
    native_runtime::NativeRuntime rt(lib, sched);
    native_runtime::Environment env;
    rt.initVevivis(env);
    std::vector<std::string> got;
    ASSERT_TRUE(lib.register_handler(rt.protocol_port()->native_port(), [&](const Bytes& b) { got.push_back(S(b)); }));
    auto ep = native_runtime::client_endpoint(*rt.channelBuilder(), sched);
    ep->send("1");  // from another thread: posted
    ep->send("2");
    sched.here = true;
    ep->send("3");  // on the UI thread, behind the two
    // "3" was allowed to go directly, but two posted messages are still in the scheduler's queue.
    // Sending it now would give the logic 3, 1, 2.
    EXPECT_TRUE(got.empty());
    sched.run_pending();
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
    ep->send("4");  // nothing queued: straight through
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4"}));
    sched.here = false;
    ep->send("5");
    // Still four: away from the UI thread the message is posted, even with nothing queued before
    // it.
    EXPECT_EQ(got.size(), 4u);
    sched.run_pending();
    EXPECT_EQ(got.back(), "5");
    ep->close();
    // Runs whatever is still queued while the library and the scheduler it refers to exist.
    sched.run_pending();
}

// Each packet has its own age. "early" is sent at 0 ms and "later" at 1000 ms; at 30000 ms "early"
// is exactly at the limit and stays, at 30050 ms it is over and goes. "later" is then 29050 ms old
// and remains deliverable once a handler is registered.
TEST_F(ChannelTest, PacketRefusedForMoreThanThirtySecondsIsDroppedOnce) {
    OvrinVeviviBackendChannel ch(
        port, [] {}, [](const Bytes&) {});
    ch.send(B("early"));
    sched.advance(1000ms);
    ch.send(B("later"));
    sched.advance(29000ms);  // "early" has waited exactly 30 s: still kept
    EXPECT_EQ(ch.waiting(), 2u);
    sched.advance(50ms);
    EXPECT_EQ(ch.waiting(), 1u);
    auto timed_out = std::count(debug_lines.begin(), debug_lines.end(),
                                "CorvelVevivi send timed out: Corvel handler never registered.");
    // One dropped packet gives one line in the debug output, although the retries went on many
    // times before.
    EXPECT_EQ(timed_out, 1);
    register_logic();
    sched.advance(50ms);
    EXPECT_EQ(logic_got, std::vector<std::string>{"later"});
}

// A closed port can never gain a handler, so waiting packets are given up at the next retry
// instead of after thirty seconds, and a new send fails at once where the caller can notice it.
TEST_F(ChannelTest, ClosingThePortDropsWaitingPacketsAndLaterSendsFail) {
    OvrinVeviviBackendChannel ch(
        port, [] {}, [](const Bytes&) {});
    ch.send(B("x"));
    port->close();
    sched.advance(100ms);
    EXPECT_EQ(ch.waiting(), 0u);
    EXPECT_THROW(ch.send(B("y")), tessal::Error);
}

// disconnect() stops listening without closing the port. A packet that arrives in between is lost,
// not kept for the next connect(), which is why "b" is absent from the result.
TEST_F(ChannelTest, DisconnectAndConnectAgainReceivesLaterPackets) {
    std::vector<std::string> got;
    int disconnects = 0;
    OvrinVeviviBackendChannel ch(
        port, [&] { ++disconnects; }, [&](const Bytes& b) { got.push_back(S(b)); });
    ch.connect();
    lib.send_bytes(port->native_port(), B("a"));
    sched.run_pending();
    ch.disconnect();
    lib.send_bytes(port->native_port(), B("b"));
    sched.run_pending();
    ch.connect();
    lib.send_bytes(port->native_port(), B("c"));
    sched.run_pending();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));
    port->close();
    sched.run_pending();
    // The callback reports the end of the port, so the earlier call to disconnect() does not
    // count.
    EXPECT_EQ(disconnects, 1);
}

// Ids must differ between factories as well as within one, since they are port numbers in the
// shared library and handlers are registered under them.
TEST_F(ChannelTest, DataChannelsGetTheirOwnPortsAndCloseOnce) {
    NativeRuntime rt(lib, sched);
    auto f1 = rt.dataChannelFactory();
    auto f2 = rt.dataChannelFactory();
    auto a = f1.open();
    auto b = f2.open();
    auto c = f1.open();
    EXPECT_NE(a->id(), b->id());
    EXPECT_NE(a->id(), c->id());
    EXPECT_NE(b->id(), c->id());
    int ended = 0;
    a->messages().listen([](const Bytes&) {}, [&] { ++ended; });
    // Unlike the protocol channel, a data channel does not hold a packet for a handler still to
    // come: it reports the refusal and leaves the rest to the caller.
    EXPECT_FALSE(a->send(B("no handler yet")));
    ASSERT_TRUE(lib.register_handler(a->id(), [](const Bytes&) {}));
    EXPECT_TRUE(a->send(B("taken")));
    a->close();
    a->close();
    sched.run_pending();
    // The second close() does nothing, so the listener hears the end once.
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(a->send(B("after close")));
}

TEST_F(ChannelTest, PortMapReachesRestartHandlers) {
    std::vector<native_runtime::PortMap> maps;
    // Added before the ports are opened, because the map is announced during initVevivis.
    lib.add_session_restart_handler([&](const native_runtime::PortMap& m) { maps.push_back(m); });
    NativeRuntime rt(lib, sched);
    Environment env;
    rt.initVevivis(env);
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].at("protocol"), rt.protocol_port()->native_port());
    EXPECT_EQ(maps[0].at("exit"), rt.exit_port()->native_port());
}

// ---- bootstrap -----------------------------------------------------------------

TEST(BootstrapTest, ValuesAreFilledOnceAndReadBack) {
    // The values contain the template's own placeholders and a quoted argument. Filling must
    // therefore go over the template once and leave inserted text alone: replacing one name after
    // another would expand "{argv}" inside the log path. The quotes must survive the way into the
    // text and back.
    BootstrapValues v{.out_log_filename = "/tmp/{argv}/console.log",
                      .module_name = "main",
                      .argv = {"{host_executable}", "a \"quoted\" arg"},
                      .host_executable = "/opt/{module_name}/tessal"};
    auto text = fill_bootstrap(BOOTSTRAP_TEMPLATE, v);
    auto back = read_bootstrap(text);
    EXPECT_EQ(back.out_log_filename, v.out_log_filename);
    EXPECT_EQ(back.module_name, v.module_name);
    EXPECT_EQ(back.argv, v.argv);
    EXPECT_EQ(back.host_executable, v.host_executable);
    // A placeholder that occurs twice is filled in both places.
    EXPECT_EQ(fill_bootstrap("{argv}{argv}",
                             {.out_log_filename = "", .module_name = "main", .argv = {"x"}, .host_executable = ""}),
              R"(["x"]["x"])");
    EXPECT_THROW(read_bootstrap("{not json"), tessal::Error);
}

// White space around the number is ignored and one sign is allowed, but the rest must be digits to
// the end: "3 4" and "0x10" are refused instead of being cut to 3 and 0. A number too large for an
// int is refused as well, not wrapped.
TEST(ExitCodeTest, ParsesDecimalTextOnly) {
    struct Case {
        const char* text;
        std::optional<int> code;
    } cases[] = {{"0", 0},
                 {"100", 100},
                 {"3\n", 3},
                 {"  42 ", 42},
                 {"-2", -2},
                 {"+5", 5},
                 {"", std::nullopt},
                 {"bye", std::nullopt},
                 {"3 4", std::nullopt},
                 {"0x10", std::nullopt},
                 {"++1", std::nullopt},
                 {"99999999999", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_exit_code(c.text), c.code) << '"' << c.text << '"';
}

// ---- logic start and exit watch -------------------------------------------------

struct Outcome {
    // Set when the process would have ended. If both members are empty, the wait ran out.
    std::optional<int> exit_code;
    // Filled when the boot screen has a message; a status without one is still an ordinary start.
    std::optional<BootStatus> status;
};

// Runs the logic on its real thread while the test plays the UI thread by running the scheduler.
// Ending the process is replaced by storing the code in `exit_code`, so the test survives it.
class ExitTest : public Scratch {
protected:
    ManualScheduler sched;
    BridgeLibrary lib;
    NativeRuntime bridge{lib, sched};
    BootStatusNotifier status;
    std::optional<int> exit_code;

    // Starts `modules` the way production does and waits until the process
    // would end or the boot screen gets a message.
    Outcome run(ModuleTable modules, Args args = {}, std::function<void()> after_start = {},
                std::chrono::milliseconds wait = 5s) {
        // The host, runtime and starter live in this function, and the logic's thread uses them.
        // It therefore has to be joined before returning, however the wait ended.
        ClientHost host(options(args), bridge);
        LogicRuntime runtime(lib, std::move(modules));
        LogicStarter starter(host, runtime, {.exit_process = [this](int c) { exit_code = c; }});
        BootHost boot(host, starter, status, [](const ClientAppConfig&) {});
        boot.boot();
        // Runs on the test's thread once boot() has returned, when the logic may already be
        // running. Tests that need a fixed order hold the logic back with a flag of their own.
        if (after_start) after_start();
        auto until = std::chrono::steady_clock::now() + wait;
        // Real time, because the logic is a real thread that the manual clock does not govern.
        // Running the scheduler in the loop matters: the exit code and the boot message reach this
        // side through posted work.
        while (!exit_code && !status.value().message && std::chrono::steady_clock::now() < until) {
            sched.run_pending();
            std::this_thread::sleep_for(1ms);
        }
        runtime.join();
        // What the logic posted just before it ended may have come after the last turn of the
        // loop, so it is run here before the outcome is read.
        sched.run_pending();
        Outcome o{exit_code, std::nullopt};
        if (status.value().message) o.status = status.value();
        return o;
    }
    // Has to match the cache folder given in options().
    fs::path console() const { return dir / "cache" / "console.log"; }
};

struct ExitCase {
    const char* name;
    LogicModule module;
    std::optional<int> exit_code;  // none: the window stays and shows the console
};

class ExitRowTest : public ExitTest, public ::testing::WithParamInterface<ExitCase> {};

// A code either ends the process or, where the row has none, leaves the window up with the log as
// its message. The stage is starting_up then, because preparation had succeeded and the logic was
// already running.
TEST_P(ExitRowTest, EndsTheProcessOrShowsTheConsole) {
    const auto& c = GetParam();
    auto o = run({{"main", c.module}});
    EXPECT_EQ(o.exit_code, c.exit_code);
    if (!c.exit_code) {
        ASSERT_TRUE(o.status);
        EXPECT_EQ(o.status->stage, BootStage::starting_up);
        EXPECT_FALSE(o.status->ready);
        // The message is the whole log, character for character, so nothing may be written to the
        // file after it was read for the screen.
        EXPECT_EQ(*o.status->message, slurp(console()));
    } else {
        EXPECT_FALSE(o.status);
    }
}

// Code 100 and an exception both keep the window open. With vexl_exit the first code counts: 7
// followed by a return of 0 ends with 7, and a call without a code means 0 even though 5 is
// returned afterwards.
INSTANTIATE_TEST_SUITE_P(Table, ExitRowTest,
                         ::testing::Values(ExitCase{"returns_normally", [](const Args&) { return 0; }, 0},
                                           ExitCase{"returns_a_code", [](const Args&) { return 3; }, 3},
                                           ExitCase{"returns_100", [](const Args&) { return 100; }, std::nullopt},
                                           ExitCase{"throws",
                                                    [](const Args&) -> int {
                                                        std::printf("before the failure\n");
                                                        throw std::runtime_error("boom");
                                                    },
                                                    std::nullopt},
                                           ExitCase{"exit_function_with_a_code_first_wins",
                                                    [](const Args&) {
                                                        vexl_exit(7);
                                                        return 0;
                                                    },
                                                    7},
                                           ExitCase{"exit_function_without_a_code",
                                                    [](const Args&) {
                                                        vexl_exit();
                                                        return 5;
                                                    },
                                                    0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExitTest, ConsoleLogHoldsWhatTheLogicPrintedAndItsFailure) {
    auto o = run({{"main", [](const Args&) -> int {
                       std::printf("line one\n");
                       // Standard output is buffered when it does not go to a terminal, while
                       // standard error is not. Without this flush "warned" could land in the log
                       // ahead of "line one".
                       std::fflush(stdout);
                       std::cerr << "warned\n" << std::flush;
                       // Deliberately neither flushed nor ended with a line break: the text must
                       // still be in the log, ahead of the failure, when the log is read.
                       std::printf("no line break at the end");
                       throw std::runtime_error("the failure text");
                   }}});
    ASSERT_TRUE(o.status);
    auto log = slurp(console());
    EXPECT_THAT(log, HasSubstr("line one\nwarned\nno line break at the end"));
    EXPECT_THAT(log, HasSubstr("the failure text"));
    EXPECT_EQ(*o.status->message, log);
}

TEST_F(ExitTest, LogicGetsTheArgumentsAsReceived) {
    Args seen;
    run({{"main", [&](const Args& a) {
              seen = a;
              return 0;
          }}});
    // An empty argument list reaches the logic as one empty string, not as an empty list.
    EXPECT_EQ(seen, Args{""});
    exit_code.reset();
    // A library of its own, because the logic starts only once per library and the run above has
    // used up the fixture's.
    BridgeLibrary lib2;
    NativeRuntime bridge2(lib2, sched);
    ClientHost host(options({"--debug"}), bridge2);
    LogicRuntime runtime(lib2, {{"main", [&](const Args& a) {
                                     seen = a;
                                     return 0;
                                 }}});
    LogicStarter starter(host, runtime, {.exit_process = [](int) {}});
    BootHost boot(host, starter, status, {});
    boot.boot();
    runtime.join();
    sched.run_pending();  // what the logic posted holds ports of lib2
    EXPECT_EQ(seen, Args{"--debug"});
}

// The table has no "main", and that failure is shown in the same way as an exception from the
// logic.
TEST_F(ExitTest, MissingMainModuleShowsItsFailure) {
    auto o = run({});
    ASSERT_TRUE(o.status);
    EXPECT_THAT(*o.status->message, HasSubstr("module 'main' not found"));
}

struct RawExitCase {
    const char* name;
    std::optional<std::string> message;  // none: the exit port closes first
    int exit_code;
};

class RawExitTest : public ExitTest, public ::testing::WithParamInterface<RawExitCase> {};

TEST_P(RawExitTest, ExitMessageBecomesTheProcessCode) {
    const auto& c = GetParam();
    // Holds the logic back until the test's own message is through. Its normal return sends a code
    // over the same port, and a 0 arriving first would decide the outcome.
    std::atomic<bool> release{false};
    auto o = run({{"main",
                   [&](const Args&) {
                       while (!release) std::this_thread::sleep_for(1ms);
                       return 0;
                   }}},
                 {}, [&] {
                     auto port = bridge.exit_port();
                     if (c.message) lib.send_bytes(port->native_port(), B(*c.message));
                     else port->close();
                     // Delivers the message to the exit watch before the logic is let go. The 0
                     // returned afterwards comes too late to change the code.
                     sched.run_pending();
                     release = true;
                 });
    EXPECT_EQ(o.exit_code, c.exit_code);
}

// Anything on the exit port that is not a number becomes 1, and so does a port that closes without
// a message: an end that cannot be understood must not look like success.
INSTANTIATE_TEST_SUITE_P(Table, RawExitTest,
                         ::testing::Values(RawExitCase{"code_with_white_space", std::string("3\n"), 3},
                                           RawExitCase{"not_a_number_is_a_failure", std::string("bye"), 1},
                                           RawExitCase{"empty_message_is_a_failure", std::string(""), 1},
                                           RawExitCase{"port_ends_first_is_a_failure", std::nullopt, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExitTest, LogicThatCannotStartIsShownOnTheBootScreen) {
    // console.log cannot be created: the cache folder is a file.
    std::ofstream(dir / "cache") << "in the way";
    ClientHost host(options({}), bridge);
    // prepareApp needs a real cache folder, so the obstacle is removed for that call and put back
    // after it. The failure then appears where the log is opened, at the start of the logic.
    fs::remove(dir / "cache");
    host.prepareApp();
    fs::remove_all(dir / "cache");
    std::ofstream(dir / "cache") << "in the way";
    bool started = false;
    LogicRuntime runtime(lib, {{"main", [&](const Args&) {
                                    started = true;
                                    return 0;
                                }}});
    LogicStarter starter(host, runtime, {.exit_process = [this](int c) { exit_code = c; }});
    std::optional<std::string> error;
    // The starter is called directly, without the boot host. The error is checked right after the
    // call with no scheduler turn between, so it has to be reported before the call returns.
    starter.runCorvelApp({}, {.on_result = {}, .on_error = [&](const std::string& e) { error = e; }});
    ASSERT_TRUE(error);
    EXPECT_THAT(*error, HasSubstr("console.log"));
    // The log is opened before the logic starts. Logic running without it would have nowhere to
    // leave its output.
    EXPECT_FALSE(started);
    EXPECT_FALSE(exit_code);
}

TEST_F(ExitTest, SecondStartInTheSameProcessDoesNotRunTheLogicAgain) {
    int runs = 0;
    auto o = run({{"main", [&](const Args&) {
                       ++runs;
                       // This code leaves the process running, which is the situation in which a
                       // second start can happen at all.
                       return 100;
                   }}});
    ASSERT_TRUE(o.status);
    ManualScheduler sched2;
    NativeRuntime bridge2(lib, sched2);  // same library: the runtime already ran here
    ClientHost host(options({}), bridge2);
    host.prepareApp();
    LogicRuntime runtime(lib, {{"main", [&](const Args&) {
                                    ++runs;
                                    return 0;
                                }}});
    LogicStarter starter(host, runtime, {.exit_process = [this](int c) { exit_code = c; }});
    // The answer comes from the shared library, not from this starter or runtime, which are both
    // new.
    EXPECT_TRUE(starter.corvelAlreadyRunning());
    bool called = false;
    starter.runCorvelApp({}, {.on_result = [&](auto) { called = true; }, .on_error = [&](auto&) { called = true; }});
    // Gives a callback that was merely posted the chance to show itself. Neither may come, since
    // there is no new run to report on.
    sched2.advance(100ms);
    runtime.join();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(called);
}

TEST_F(ExitTest, RestartedClientsExitPortReceivesTheCode) {
    std::atomic<bool> release{false};
    // Declared outside the call because the new port must stay open after run() has returned.
    std::shared_ptr<native_runtime::VeviviPort> new_exit;
    std::string got;
    // Neither outcome is expected here, so the wait is cut to 300 ms; with the default the test
    // would sit through the full five seconds.
    auto o = run(
        {{"main",
          [&](const Args&) {
              while (!release) std::this_thread::sleep_for(1ms);
              return 9;
          }}},
        {},
        [&] {
            // A new client opens its own ports and signals them.
            new_exit = lib.open_port(sched);
            new_exit->listen([&](const Bytes& b) { got += S(b); });
            // Must come before the release. The logic sends its code to the exit port it knows
            // when it ends, and by then that has to be the new one.
            lib.signal_port_map({{"protocol", 1}, {"exit", new_exit->native_port()}});
            release = true;
        },
        300ms);
    // The code comes from another thread and is delivered through the scheduler, so a few more
    // turns are allowed, ending as soon as something has arrived.
    for (int i = 0; i < 100 && got.empty(); ++i) {
        sched.run_pending();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(got, "9");
    EXPECT_FALSE(o.exit_code);  // the old watch heard nothing
}

// ---- the whole round trip ----------------------------------------------------------

TEST_F(ExitTest, ClientAndLogicTalkOverTheProtocolPort) {
    ClientHost host(options({}), bridge);
    LogicRuntime runtime(
        lib, {{"main", [&](const Args&) {
                   // The number was put there by the host, so this also checks that the variables
                   // are really exported and not just kept in the host's map.
                   auto port = std::stoll(std::getenv("VEXL_OVRIN_VEVIVI_PORT"));
                   tessal::ui::Runtime rt(native_runtime::connect_logic(port, lib));
                   rt.start([](tessal::ui::Page& page) { page.add(tessal::ui::Text::make({.value = "hello"})); });
                   // Returns when the client has gone; until then the logic's thread stays in
                   // here.
                   rt.run();
                   return 0;
               }}});
    LogicStarter starter(host, runtime, {.exit_process = [this](int c) { exit_code = c; }});
    std::shared_ptr<tessal::ui::transport::Endpoint> ep;
    BootHost boot(host, starter, status, [&](const ClientAppConfig& c) {
        ASSERT_TRUE(c.in_process);
        ep = c.connect();
    });
    boot.boot();
    ASSERT_TRUE(ep);
    // Sent at once, before the logic has registered: held and delivered.
    ep->send(tessal::ui::protocol::encode(
        tessal::ui::protocol::ready({{"platform", "linux"}, {"width", 1280}, {"height", 720}, {"route", "/"}})));
    std::string all;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (all.find("hello") == std::string::npos && std::chrono::steady_clock::now() < until) {
        // Moves the clock as well as running the queue. The first message is held until the logic
        // registers and is tried again by time, so run_pending alone would leave it waiting.
        sched.advance(10ms);
        while (auto m = ep->receive()) all += *m;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_THAT(all, HasSubstr("\"hello\""));
    ep->close();
    sched.run_pending();
    bridge.protocol_port()->close();  // the logic hears the client go
    until = std::chrono::steady_clock::now() + 5s;
    // A fresh five seconds for the way down: the logic has to notice the closed port, return, and
    // have its code delivered through this scheduler.
    while (!exit_code && std::chrono::steady_clock::now() < until) {
        sched.run_pending();
        std::this_thread::sleep_for(1ms);
    }
    runtime.join();
    EXPECT_EQ(exit_code, 0);
}

// ---- worker children ------------------------------------------------------------

TEST(WorkerTest, DispatchesByNameAndRefusesUnknownWorkers) {
    namespace w = tessal::launcher::workers;
    struct Case {
        const char* name;
        w::Args argv;
        std::string input;
        // Whether the arguments ask for a worker at all. It can be true for a request that is then
        // refused, such as an unknown name.
        bool worker;
        int code;
        // Texts that must occur in the output and the error stream. An empty one means that the
        // stream is not checked.
        std::string out_has, err_has;
    } cases[] = {
        {"plain_start", {"tessal"}, "", false, 0, "", ""},
        {"developer_start", {"tessal", "tcp://127.0.0.1:1", "--worker"}, "", false, 0, "", ""},
        {"unknown", {"tessal", "--worker", "nope"}, "", true, w::EXIT_UNKNOWN_WORKER, "", "unknown worker \"nope\""},
        {"no_name", {"tessal", "--worker"}, "", true, w::EXIT_UNKNOWN_WORKER, "", "needs a worker name"},
        {"spool_bad_request",
         {"tessal", "--worker", "win_spool_subprocess"},
         "{oops",
         true,
         1,
         R"("ok": false)",
         "not JSON"},
        {"spool_missing_keys",
         {"tessal", "--worker", "win_spool_subprocess"},
         R"({"printer":"P"})",
         true,
         1,
         "printer and data_b64 are required",
         ""},
        {"spool_no_spooler",
         {"tessal", "--worker", "win_spool_subprocess"},
         R"({"printer":"P","doc_name":"d","paged":true,"data_b64":"AAE="})",
         true,
         1,
         "winspool.drv cannot be loaded",
         ""},
        {"spool_extra_arguments",
         {"tessal", "--worker", "win_spool_subprocess", "C:\\evil"},
         "",
         true,
         w::EXIT_UNKNOWN_WORKER,
         "",
         "takes no arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag counts directly after the program name. In "developer_start" it stands behind
        // an address, so that is an ordinary start of the client.
        EXPECT_EQ(w::is_worker_child(c.argv), c.worker);
        // An ordinary start has no worker to run, so its code and texts in the table are unused.
        if (!c.worker) continue;
        std::istringstream in(c.input);
        std::ostringstream out, err;
        EXPECT_EQ(w::run_worker_child(c.argv, in, out, err), c.code);
        if (!c.out_has.empty()) {
            EXPECT_THAT(out.str(), HasSubstr(c.out_has));
            // The reply is the last line and is JSON.
            auto text = out.str();
            // Finds the start of the last line. The search begins at size - 2 to step over the
            // final line break: in "a\n{}\n", of size 5, it starts at index 3, finds the break at
            // 1, and the line begins at 2. Without an earlier break it begins at 0. The text must
            // hold at least two characters, which the expected substring provides.
            auto last = text.substr(
                text.rfind('\n', text.size() - 2) == std::string::npos ? 0 : text.rfind('\n', text.size() - 2) + 1);
            EXPECT_TRUE(nlohmann::json::accept(last)) << last;
        }
        if (!c.err_has.empty()) {
            EXPECT_THAT(err.str(), HasSubstr(c.err_has));
        }
    }
    // The command a parent starts a worker with has the form that the dispatcher above accepts:
    // program, flag, name and nothing more. The two have to change together.
    EXPECT_EQ(w::worker_command("/opt/tessal", "win_spool_subprocess"),
              (w::Args{"/opt/tessal", "--worker", "win_spool_subprocess"}));
}

}  // namespace
