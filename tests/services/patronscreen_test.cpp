// Customer display logic against fake runtimes, a fake browser (a script, or
// a copy of a small program on Windows) and a fake window system; the test
// page server is answered with curl.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <httplib.h>
#endif

#include "core/logging.hpp"
#include "core/process.hpp"
#include "platform/display_host.hpp"
#include "platform/fileops.hpp"
#include "services/patronscreen.hpp"

namespace ps = tessal::services::patronscreen;
namespace host = tessal::platform::display_host;
namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace tessal::services::patronscreen {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of Monitor
// and not in the anonymous one below. A failed comparison then shows, for example, {1920,0
// 1280x1024 'DP-1' '1280x1024'} instead of raw bytes.
void PrintTo(const Monitor& m, std::ostream* os) {
    *os << "{" << m.left << "," << m.top << " " << m.width << "x" << m.height << (m.primary ? " primary" : "") << " '"
        << m.name << "' '" << m.resolution << "'}";
}
}  // namespace tessal::services::patronscreen

namespace {

// Answers from two vectors that a test may change freely between calls. The expectations inside
// fail the running test if the service asks for inactive definitions or for a device type other
// than "display".
struct FakeFacade : ps::DisplayFacade {
    std::vector<ps::DisplayService> services;
    std::vector<ps::DisplayDevice> devices;
    std::vector<ps::DisplayService> list_definitions(bool active_only) override {
        EXPECT_TRUE(active_only);
        return services;
    }
    std::vector<ps::DisplayDevice> list_active(const std::string& type) override {
        EXPECT_EQ(type, "display");
        return devices;
    }
};

// Collects log messages so that tests can check what the service reported. The lock covers both
// writing and searching, so a record may arrive from another thread while a test is looking.
struct Capture : tessal::core::logging::Handler {
    std::mutex mu;
    std::vector<std::string> lines;
    void emit(const tessal::core::logging::Record& r) override {
        std::lock_guard lock(mu);
        lines.push_back(r.message);
    }
    // Compares whole messages, so the tests that call it pin the exact wording, numbers included.
    bool has(const std::string& s) {
        std::lock_guard lock(mu);
        return std::find(lines.begin(), lines.end(), s) != lines.end();
    }
    // For messages that end in text from the system, which differs between platforms. With a start
    // position of 0, rfind can match only at the beginning, which makes this a prefix test.
    bool any_starts(const std::string& s) {
        std::lock_guard lock(mu);
        for (auto& l : lines)
            if (l.rfind(s, 0) == 0) return true;
        return false;
    }
};

void write_exec(const fs::path& p, const std::string& body) {
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before it is made executable. Linux refuses to start a file that is still open for
    // writing.
    std::ofstream(p) << body;
    fs::permissions(p, fs::perms::owner_all);
}

// A file that cannot be opened gives an empty string, not an error; kill_and_wait relies on that.
// Binary mode keeps line ends as they were written.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_env(const char* name, const fs::path& value) { setenv(name, value.string().c_str(), 1); }

#ifdef _WIN32
constexpr const char* EXE = ".exe";
#else
constexpr const char* EXE = "";
#endif

// A scratch program at folder/name (".exe" added on Windows): it appends its
// process id to "<program>.pids" and each argument on a line of
// "<program>.args", writes its environment to "<program>.env", prints `out`,
// then ends with `exit_code`, or stays 30 s when none is given.
fs::path fake_program(const fs::path& folder, const std::string& name, std::optional<int> exit_code = std::nullopt,
                      const std::string& out = "") {
    fs::path p = folder / (name + EXE);
    // The companion files are written before the program itself, so they are in place by the time
    // it can first be started.
    if (!out.empty()) std::ofstream(p.string() + ".out", std::ios::binary) << out;
    // The check is whether a code was given, not its value: an exit code of 0 also creates the
    // file and makes the program end at once.
    if (exit_code) std::ofstream(p.string() + ".exit") << *exit_code;
#ifdef _WIN32
    fs::copy_file(FAKE_PROGRAM, p, fs::copy_options::overwrite_existing);
#else
    // Tools are called by full path because the fixture points PATH at the scratch folder. The
    // final exec replaces the shell, so the process id written to ".pids" is that of the sleeping
    // program, and killing it leaves no child behind.
    write_exec(p,
               "#!/bin/sh\necho $$ >> \"$0.pids\"\nfor a in \"$@\"; do echo \"$a\"; done >> \"$0.args\"\n"
               "export > \"$0.env\"\n[ -f \"$0.out\" ] && /usr/bin/cat \"$0.out\"\n"
               "[ -f \"$0.exit\" ] && exit \"$(/usr/bin/cat \"$0.exit\")\"\nexec /usr/bin/sleep 30\n");
#endif
    return p;
}

// Ends a process at once and waits until it is gone (a zombie counts as gone).
bool kill_and_wait(int pid) {
#ifdef _WIN32
    // Two rights are needed: one to end the process and one to wait on its handle afterwards.
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    const bool ok = TerminateProcess(h, 9) && WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ok;
#else
    if (::kill(pid, SIGKILL) != 0) return false;
    // In /proc/<pid>/stat the state letter follows the command name in parentheses, as in "123
    // (sh) Z 1". The last ')' is searched for because the name may contain parentheses itself. An
    // empty text means that the entry is gone, so the process has ended and was reaped.
    auto ended = [&] {
        std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.compare(close + 1, 2, " Z") == 0);
    };
    // Polls for at most about ten seconds (1000 times 10 ms). The state is read once more
    // afterwards, so a process that outlives the wait gives false.
    for (int i = 0; i < 1000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended();
#endif
}

// The default pair of monitors. SIDE stands to the right of PRIMARY, and its resolution is the one
// in the device name "Front|1280x1024", so display 5 lands there by resolution. Displays 6 and 7
// name no resolution and land there because it is not the primary one.
const ps::Monitor PRIMARY{0, 0, 1920, 1080, true, "HDMI-1", "1920x1080"};
const ps::Monitor SIDE{1920, 0, 1280, 1024, false, "DP-1", "1280x1024"};

// Gives each test its own folder, environment, clock, monitors and log capture. The service keeps
// its state in the module and not in an object, so what SetUp installs there must be taken out
// again in TearDown or it leaks into the next test.
class Display : public ::testing::Test {
protected:
    fs::path dir;
    // Time in seconds as the service sees it. It moves only when a test adds to it, so the
    // de-duplication window can be crossed without waiting.
    double clock = 0;
    std::shared_ptr<Capture> cap = std::make_shared<Capture>();
    // An empty optional records that the variable was not set at all. TearDown then removes it
    // again instead of leaving it set to an empty text.
    std::map<std::string, std::optional<std::string>> saved_env;

    void SetUp() override {
        // Reservations live in the module for the whole run: every test starts
        // far beyond the previous one's de-duplication window.
        static double base = 0;
        // The step of 1,000,000 s dwarfs the 30 s window, so a test may add some hundreds of
        // seconds to its clock and still end far before the start of the next one.
        base += 1e6;
        clock = base;
        std::string tmpl = (fs::temp_directory_path() / "tessal-display-XXXXXX").string();
        // mkdtemp writes the final name over the XXXXXX in place, which is why the template is a
        // modifiable string and is read back only after the call.
        ASSERT_TRUE(::mkdtemp(tmpl.data()));
        dir = tmpl;
        fs::create_directories(dir / "bin");
        // Variables outside this list are not restored by TearDown. A test that sets another one
        // has to undo it itself.
        for (const char* n :
             {"PATH", "HOME", "XDG_RUNTIME_DIR", "PELMAR_PATRONSCREEN_BROWSER", "PELMAR_PATRONSCREEN_WEBVIEW_POPUP",
              "TMPDIR", "LOCALAPPDATA", "TMP", "PROGRAMFILES", "PATHEXT"}) {
            const char* v = std::getenv(n);
            // The value is copied because the pointer from getenv may become invalid once the
            // variable is changed below.
            saved_env[n] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        // Nothing real is found on the search path: only our scratch programs.
        set_env("PATH", dir / "bin");
        // Folders that the service derives from the user's environment now fall inside the scratch
        // folder, so a test run leaves the user's own browser profile alone.
        set_env("HOME", dir);
        set_env("XDG_RUNTIME_DIR", dir / "run");
        fs::create_directories(dir / "run");
#ifdef _WIN32
        setenv("PATHEXT", EXE, 1);
        set_env("LOCALAPPDATA", dir / "local");  // the Windows profile folder's base
#endif
        // Both switches are cleared so that a setting in the developer's shell cannot change which
        // way a display is opened.
        unsetenv("PELMAR_PATRONSCREEN_BROWSER");
        unsetenv("PELMAR_PATRONSCREEN_WEBVIEW_POPUP");
        // The lambda holds a pointer to this fixture, so it must be removed before the fixture is
        // destroyed. Each call reads the current value, which lets a test move time between two
        // requests.
        ps::detail::set_clock([this] { return clock; });
        ps::detail::set_monitor_source([] { return std::vector<ps::Monitor>{PRIMARY, SIDE}; });
        auto& lg = tessal::core::logging::get_logger("services.patronscreen");
        // The level is lowered so that messages of low severity reach the capture as well.
        lg.set_level(tessal::core::logging::DEBUG);
        lg.add_handler(cap);
    }
    void TearDown() override {
        // The fake window system of a test is gone by now.
        ps::detail::set_platform(std::nullopt);
        // The override may still point at a FakeWindows that was a local variable of the finished
        // test body. It has to go before close_patronscreens, which looks at the open windows when
        // the platform is "win32".
        host::set_system_windows_override(nullptr, false);
        // Ends the fake browsers that are still sleeping. This brings the tracked process count
        // back to zero, on which the counts in later tests depend, and it happens before the
        // folder holding the programs is deleted.
        ps::close_patronscreens();
        tessal::core::logging::get_logger("services.patronscreen").remove_handler(cap);
        ps::detail::set_clock(nullptr);
        ps::detail::set_monitor_source(nullptr);
        ps::detail::set_platform(std::nullopt);
        host::set_system_windows_override(nullptr, false);
        for (auto& [k, v] : saved_env) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
        std::error_code ec;
        // The overload with an error code is used so that a file which cannot be deleted, such as
        // a program still in use on Windows, does not throw out of TearDown.
        fs::remove_all(dir, ec);
    }

    // A browser that writes its arguments and environment beside itself, then stays.
    fs::path fake_browser(const std::string& name = "fake-browser") { return fake_program(dir, name); }
    void use_browser(const fs::path& p) { set_env("PELMAR_PATRONSCREEN_BROWSER", p); }
    // Starting a browser returns before the program has written anything, so this waits up to
    // about three seconds for the file. If none appears the result is empty, and callers that use
    // at(0) then fail with an exception instead of reading past the end.
    std::vector<std::string> args_of(const fs::path& browser) {
        auto file = fs::path(browser.string() + ".args");
        for (int i = 0; i < 300 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The shell creates the file when it opens the redirection, before the first argument is
        // written. The short pause lets the remaining lines follow.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::vector<std::string> out;
        std::istringstream in(read(file));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    // Three registered displays: 5 names a resolution, 6 has only a label and 7 has an empty name.
    // The display service is bound to no device and so covers all three; the printer service bound
    // to 5 must not be mistaken for a display binding.
    FakeFacade facade_5_6_7() {
        FakeFacade f;
        f.devices = {{5, "Front|1280x1024"}, {6, "Back"}, {7, ""}};
        f.services = {{"display", std::nullopt}, {"printer", 5}};
        return f;
    }
};

// ---- planning ----

struct PlanCase {
    const char* what;
    std::string url;
    // Kept as JSON because a request may carry the id as a whole number, a real, a text or null,
    // and the table tries each of them.
    json display_id;
    std::vector<ps::DisplayService> services;  // empty: one display service bound to no device
    ojson answer;                              // in the service's key order
    // Empty when the request is refused. A blank URL is not a refusal: it succeeds with a plan
    // that is marked as skipped and has no monitor.
    std::optional<ps::ShowPlan> plan;
};

// The table fixes some uneven rules. A blank URL is answered before the id is looked at, so even
// "abc" passes. "about:blank" must be in small letters, while the scheme of a web address may be
// in capitals. The real 7.9 is cut to 7, but the text "7.5" is refused, and " 7 " is accepted
// after trimming.
TEST_F(Display, PlanningAnswersEachKindOfRequest) {
    auto no_mon = std::optional<ps::Monitor>();
    // Used for the rows whose service list is empty. A facade with no services at all therefore
    // cannot be written as a row here; the "no display service" row uses a lone printer service
    // instead.
    const std::vector<ps::DisplayService> unbound = {{"display", std::nullopt}};
    std::vector<PlanCase> cases = {
        {"blank with a bad id", "   ", "abc", {}, {{"success", true}}, ps::ShowPlan{"", 0, "", no_mon, true}},
        {"about:blank", "about:blank", 5, {}, {{"success", true}}, ps::ShowPlan{"", 0, "", no_mon, true}},
        {"about:blank in capitals",
         "ABOUT:BLANK",
         5,
         {},
         {{"success", false}, {"message", "Invalid customer display URL"}},
         std::nullopt},
        {"ftp", "ftp://h/x", 5, {}, {{"success", false}, {"message", "Invalid customer display URL"}}, std::nullopt},
        {"host and port",
         "host:8080/x",
         5,
         {},
         {{"success", false}, {"message", "Invalid customer display URL"}},
         std::nullopt},
        {"two slashes",
         "//host/x",
         5,
         {},
         {{"success", false}, {"message", "Invalid customer display URL"}},
         std::nullopt},
        {"scheme in capitals kept",
         " HTTP://h/a ",
         6,
         {},
         {{"success", true}, {"displayId", 6}, {"name", "Back"}},
         ps::ShowPlan{"HTTP://h/a", 6, "Back", SIDE, false}},
        {"id as text with blanks",
         "http://h/b",
         " 7 ",
         {},
         {{"success", true}, {"displayId", 7}, {"name", ""}},
         ps::ShowPlan{"http://h/b", 7, "", SIDE, false}},
        {"id as real",
         "http://h/c",
         7.9,
         {},
         {{"success", true}, {"displayId", 7}, {"name", ""}},
         ps::ShowPlan{"http://h/c", 7, "", SIDE, false}},
        {"id 7.5 as text",
         "http://h/d",
         "7.5",
         {},
         {{"success", false}, {"message", "Invalid display id"}},
         std::nullopt},
        {"id empty", "http://h/d", "", {}, {{"success", false}, {"message", "Invalid display id"}}, std::nullopt},
        {"id none", "http://h/d", nullptr, {}, {{"success", false}, {"message", "Invalid display id"}}, std::nullopt},
        {"unknown display",
         "http://h/d",
         99,
         {},
         {{"success", false}, {"message", "No registered display device: id=99"}},
         std::nullopt},
        {"no display service",
         "http://h/d",
         5,
         {{"printer", std::nullopt}},
         {{"success", false}, {"message", "Display service is disabled"}},
         std::nullopt},
        {"bound to another",
         "http://h/d",
         5,
         {{"display", 6}},
         {{"success", false}, {"message", "Display service is not bound to this device"}},
         std::nullopt},
        {"unbound service covers",
         "http://h/e",
         5,
         {{"display", 6}, {"display", std::nullopt}},
         {{"success", true}, {"displayId", 5}, {"name", "Front|1280x1024"}},
         ps::ShowPlan{"http://h/e", 5, "Front|1280x1024", SIDE, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = facade_5_6_7();
        f.services = c.services.empty() ? unbound : c.services;
        // A successful plan also reserves its URL and display, and the clock stands still during
        // the loop. The rows that succeed with a display therefore use different URLs; a new row
        // reusing such a pair would come back as a repeat.
        auto [plan, answer] = ps::plan_show_display(f, {.url = c.url, .display_id = c.display_id});
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(plan, c.plan);
    }
}

TEST_F(Display, RepeatsAreSkippedPerDisplayForThirtySeconds) {
    auto f = facade_5_6_7();
    auto plan = [&](const std::string& url, int id) {
        return ps::plan_show_display(f, {.url = url, .display_id = id});
    };
    auto first = plan("http://h/p", 5);
    ASSERT_TRUE(first.first && !first.first->skipped);

    // 29.9 s after the first plan is still inside the 30 s window.
    clock += 29.9;
    auto repeat = plan("http://h/p", 5);
    ASSERT_TRUE(repeat.first);
    EXPECT_TRUE(repeat.first->skipped);
    // A skipped plan names no monitor, because there is no window to place.
    EXPECT_EQ(repeat.first->monitor, std::nullopt);
    // In the service's key order, as the page reads it.
    EXPECT_EQ(repeat.second.dump(), R"({"success":true,"displayId":5,"name":"Front|1280x1024","deduped":true})");
    // The message gives the length of the window, 30.0 s, and not the 29.9 s that have passed.
    EXPECT_TRUE(cap->has("客显去重：跳过 30.0s 内重复打开"));

    // The same URL on another screen and another URL on this one are not repeats.
    EXPECT_FALSE(plan("http://h/p", 6).first->skipped);
    EXPECT_FALSE(plan("http://h/q", 7).first->skipped);

    clock += 0.2;  // 30.1 s after the first
    // The repeat at 29.9 s did not renew the window. This request comes only 0.2 s after that
    // repeat but 30.1 s after the first plan, and it goes through.
    EXPECT_FALSE(plan("http://h/p", 5).first->skipped);
}

// Listing treats bindings differently from planning. One service bound to display 6 narrows the
// list to that display even when an unbound service stands beside it, whereas planning lets the
// unbound one cover any display. If the bound ids match no registered device, the whole list is
// returned. An empty name is shown as "Display 7".
TEST_F(Display, ListingShowsBoundDisplaysOrAllOfThem) {
    struct Case {
        const char* what;
        std::vector<ps::DisplayDevice> devices;
        std::vector<ps::DisplayService> services;
        json data;
        std::string line;
    };
    std::vector<Case> cases = {
        {"no devices", {}, {{"display", std::nullopt}}, json::array(), "getDisplays：无登记的 active 显示器"},
        {"no service", {{5, "A"}}, {{"printer", 5}}, json::array(), "getDisplays：有显示器但无激活的显示服务"},
        {"bound to one",
         {{5, "A"}, {6, "B"}},
         {{"display", 6}, {"display", std::nullopt}},
         json::array({{{"displayId", 6}, {"name", "B"}}}),
         "getDisplays：1 台"},
        {"bound outside the list",
         {{5, "A"}, {7, ""}},
         {{"display", 9}},
         json::array({{{"displayId", 5}, {"name", "A"}}, {{"displayId", 7}, {"name", "Display 7"}}}),
         "getDisplays：2 台"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeFacade f;
        f.devices = c.devices;
        f.services = c.services;
        EXPECT_EQ(ps::list_displays(f), (ojson{{"success", true}, {"data", c.data}}));
        // The capture keeps the messages of earlier rows too. The check still holds for each row
        // because the four expected lines differ.
        EXPECT_TRUE(cap->has(c.line));
    }
}

TEST_F(Display, PopupScriptPlacesTheWindowAndEscapesTheUrl) {
    std::string expected =
        "(() => {\n"
        "  const url = \"http://h/a?\\\"q\\\"=\\u00e9\\ud83d\\ude00\";\n"
        "  const name = \"posPatronscreen\";\n"
        "  const features = [\n"
        "    \"popup=yes\",\n    \"location=no\",\n    \"toolbar=no\",\n    \"menubar=no\",\n"
        "    \"status=no\",\n    \"scrollbars=yes\",\n"
        "    \"left=-1920\",\n    \"top=0\",\n    \"width=1920\",\n    \"height=1080\",\n"
        "  ].join(\",\");\n"
        "  const w = window.open(url, name, features);\n"
        "  if (!w) { return false; }\n"
        "  try {\n"
        "    w.moveTo(-1920, 0);\n"
        "    w.resizeTo(1920, 1080);\n"
        "  } catch (e) {}\n"
        "  return true;\n"
        "})()";
    // A monitor to the left of the primary one has a negative position, which must reach both the
    // feature list and the moveTo call unchanged.
    ps::Monitor left{-1920, 0, 1920, 1080, false, "L", "1920x1080"};
    EXPECT_EQ(ps::window_open_js("http://h/a?\"q\"=\xC3\xA9\xF0\x9F\x98\x80", left), expected);
    // Without a monitor the popup falls back to a window of 1280x720 at (200, 200).
    auto plain = ps::window_open_js("http://h/", std::nullopt);
    for (const char* part : {"\"left=200\",", "\"top=200\",", "\"width=1280\",", "\"height=720\",",
                             "w.moveTo(200, 200);", "w.resizeTo(1280, 720);"})
        EXPECT_NE(plain.find(part), std::string::npos) << part;
}

TEST_F(Display, PopupSwitchReadsTheEnvironment) {
    // The value is trimmed and then compared with regard to case: " yes " switches the popup on,
    // while "YES" and "True" do not. An unset variable means off.
    std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {" yes ", true}, {"1", true},   {"true", true},       {"YES", false},
        {"True", false}, {"on", false}, {std::nullopt, false}};
    for (const auto& [value, want] : cases) {
        if (value) setenv("PELMAR_PATRONSCREEN_WEBVIEW_POPUP", value->c_str(), 1);
        else unsetenv("PELMAR_PATRONSCREEN_WEBVIEW_POPUP");
        EXPECT_EQ(ps::prefer_webview_popup(), want) << value.value_or("<unset>");
    }
}

// ---- monitor choice ----

TEST_F(Display, DeviceLabelsSplitIntoLabelAndResolution) {
    // With a bar, the text after it is kept as written, so "1920 x 1080" keeps its blanks. Without
    // one, a resolution at the start or end is cut out and normalised: "1920 X 1080" becomes
    // "1920x1080", and the multiplication sign counts as an x. "12x34" has too few digits and
    // stays a label. The literal with \x97 is split because the digits of 1080 would otherwise be
    // read as part of the hex escape.
    std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"Sales screen|1920x1080", "Sales screen", "1920x1080"},
        {"Dell U2419H - 1920 X 1080", "Dell U2419H", "1920x1080"},
        {"1920\xC3\x97"
         "1080 Samsung",
         "Samsung", "1920x1080"},
        {"1920x1080", "", "1920x1080"},
        {"HDMI-1|1920 x 1080", "HDMI-1", "1920 x 1080"},
        {"x|1920x1080", "x", "1920x1080"},
        {"  Lobby  ", "Lobby", ""},
        {"12x34", "12x34", ""},
    };
    for (const auto& [name, label, res] : cases)
        EXPECT_EQ(ps::parse_device_label(name), std::make_pair(label, res)) << name;
}

TEST_F(Display, MonitorChoiceFollowsTheDeviceName) {
    ps::Monitor a{0, 0, 1920, 1080, true, "A", "1920x1080"};
    ps::Monitor b{1920, 0, 1280, 1024, false, "B", "1280x1024"};
    ps::Monitor dell{0, 0, 1920, 1080, true, "DELL P2419H", "1920x1080"};
    ps::Monitor hp{1920, 0, 1920, 1080, false, "HP E24", "1920x1080"};
    ps::Monitor third{3840, 0, 1920, 1080, false, "C", "1920x1080"};
    ps::Monitor dell_a{0, 0, 800, 600, true, "DELL A", "800x600"};
    ps::Monitor dell_b{800, 0, 800, 600, false, "DELL B", "800x600"};
    ps::Monitor hdmi{0, 0, 1920, 1080, false, "HDMI-1", "1920x1080"};
    struct Case {
        std::string name;
        std::vector<ps::Monitor> monitors;
        std::optional<ps::Monitor> want;
    };
    // The order of preference shows in the rows. "1920x1080" fits three monitors and takes "C",
    // the first that is not primary. "hp e24 1920x1080" lets the label decide, in any case of
    // letters. "dell 640x480" fits no resolution, and of the two DELL monitors the one that is not
    // primary wins. An empty name takes the other monitor if there is one, else the sole one; no
    // monitors give no choice.
    std::vector<Case> cases = {
        {"Sales screen|1920x1080", {}, std::nullopt},
        {"Sales screen|1920x1080", {a, b}, a},
        {"1920x1080", {dell, third, hp}, third},
        {"hp e24 1920x1080", {dell, hp}, hp},
        {"nobody 1920x1080", {hp, dell}, hp},
        {"dell 640x480", {dell_a, dell_b}, dell_b},
        {"", {a, b}, b},
        {"", {a}, a},
        {"HDMI-1|1920 x 1080", {a, hdmi}, hdmi},
    };
    for (const auto& c : cases) {
        // The source is replaced for each row and reads the row by reference, so pick_monitor has
        // to be called within the same turn of the loop.
        ps::detail::set_monitor_source([&] { return c.monitors; });
        EXPECT_EQ(ps::pick_monitor(c.name), c.want) << c.name;
    }
}

// ---- monitor listing ----

const char* XRANDR =
    "Screen 0: minimum 8 x 8, current 3200 x 1080, maximum 32767 x 32767\n"
    "HDMI-1 connected 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n"
    "   1920x1080     60.00*+\n"
    "DP-1 connected primary 1280x1024+1920+56 inverted (normal left inverted right) 338mm x 270mm\n"
    "VGA-1 connected (normal left inverted right x axis y axis)\n"
    "DP-2 disconnected (normal left inverted right x axis y axis)\n";

// Outputs become monitors only if they are connected and have a geometry: VGA-1 is connected but
// shows no mode and is left out, as is the disconnected DP-2. The word "primary" before the
// geometry and "inverted" after it must not disturb the parsing of 1280x1024+1920+56.
TEST_F(Display, XrandrOutputsBecomeMonitorsNamedByTheirLabels) {
    std::vector<std::pair<std::string, std::string>> labels = {{"HDMI-A-1", "Dell Lobby"}, {"DP-1", "HP Counter"}};
    auto got = ps::detail::parse_xrandr(XRANDR, labels);
    std::vector<ps::Monitor> want = {{0, 0, 1920, 1080, false, "Dell Lobby", "1920x1080"},
                                     {1920, 56, 1280, 1024, true, "HP Counter", "1280x1024"}};
    EXPECT_EQ(got, want);
    // An output that matches no label keeps its own connector name.
    EXPECT_EQ(ps::detail::match_linux_label("VGA-1", labels), "VGA-1");
    // A single letter in the middle of a connector name is ignored on either side. That is how
    // "HDMI-1" finds the label of "HDMI-A-1" above, and "DP-B-1" finds that of "DP-1" here.
    EXPECT_EQ(ps::detail::match_linux_label("DP-B-1", labels), "HP Counter");
}

#ifndef _WIN32  // xrandr is the Linux road
TEST_F(Display, ListingRunsXrandrAndFallsBackToTheScan) {
    // Removing the fixture's fake monitors makes list_monitors take its real road, which runs the
    // xrandr found on PATH.
    ps::detail::set_monitor_source(nullptr);
    ps::detail::set_platform("linux");
    ps::set_monitor_discovery({
        .list_monitor_devices =
            [] {
                // The connector has blanks around it, so it must be trimmed before it can be
                // matched with the output HDMI-1.
                return std::vector<ps::DiscoveredMonitor>{{"Lobby", {{{"connector", " HDMI-A-1 "}}}}};
            },
        .scan_monitors =
            [] {
                return std::vector<ps::DiscoveredMonitor>{{"First", {{{"resolution", "1920x1080 60Hz"}}}},
                                                          {"Second", std::nullopt},
                                                          {"Third", {{{"resolution", "1920 x1080"}}}}};
            },
    });
    std::ofstream(dir / "xrandr.txt") << XRANDR;
    struct Case {
        const char* what;
        int exit;
        std::vector<ps::Monitor> want;
    };
    // The scan gives names and resolution texts but no positions. All monitors land at (0, 0) and
    // the first is taken as primary. A size is read from "1920x1080 60Hz" but not from "1920
    // x1080", whose text is still kept while width and height stay 0.
    std::vector<ps::Monitor> scanned = {{0, 0, 1920, 1080, true, "First", "1920x1080 60Hz"},
                                        {0, 0, 0, 0, false, "Second", ""},
                                        {0, 0, 0, 0, false, "Third", "1920 x1080"}};
    std::vector<Case> cases = {
        {"xrandr answers",
         0,
         {{0, 0, 1920, 1080, false, "Lobby", "1920x1080"}, {1920, 56, 1280, 1024, true, "DP-1", "1280x1024"}}},
        {"xrandr fails with valid lines", 1, scanned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fake answers only when its first argument is --query. In the second row it prints
        // the same valid lines but exits with 1: the exit code decides, and the output of a failed
        // run must not be used.
        write_exec(dir / "bin" / "xrandr", "#!/bin/sh\n[ \"$1\" = --query ] || exit 9\n/usr/bin/cat " +
                                               (dir / "xrandr.txt").string() + "\nexit " + std::to_string(c.exit) +
                                               "\n");
        EXPECT_EQ(ps::list_monitors(), c.want);
    }
    fs::remove(dir / "bin" / "xrandr");
    EXPECT_EQ(ps::list_monitors(), scanned) << "xrandr missing";
    // Discovery callbacks live in the module and TearDown does not reset them, so this line also
    // keeps them from reaching later tests.
    ps::set_monitor_discovery({});
    EXPECT_TRUE(ps::list_monitors().empty()) << "no fallback scan";
}
#endif

// ---- browser and profile ----

TEST_F(Display, BrowserSearchOrder) {
    // Puts a program that does nothing on the search path. It is only looked up here, not started.
    auto exe = [&](const std::string& n) {
        auto p = dir / "bin" / (n + EXE);
        write_exec(p, "#!/bin/sh\n");
        return p.string();
    };
    EXPECT_EQ(ps::find_chromium(), std::nullopt);
    // The programs are added from the least to the most preferred and none is removed. Each new
    // answer therefore shows that the newcomer outranks those already there: msedge, then
    // google-chrome, then chromium.
    const auto chromium = exe("chromium");
    EXPECT_EQ(ps::find_chromium(), chromium);
    const auto chrome = exe("google-chrome");
    EXPECT_EQ(ps::find_chromium(), chrome);
    const auto edge = exe("msedge");
    EXPECT_EQ(ps::find_chromium(), edge);
    // An override that names nothing or a folder is passed over.
    set_env("PELMAR_PATRONSCREEN_BROWSER", dir / "missing");
    EXPECT_EQ(ps::find_chromium(), edge);
    set_env("PELMAR_PATRONSCREEN_BROWSER", dir);
    EXPECT_EQ(ps::find_chromium(), edge);
    auto mine = fake_browser();
    // Blanks around the override are trimmed, and a usable override wins even though msedge is
    // still on the path.
    setenv("PELMAR_PATRONSCREEN_BROWSER", ("  " + mine.string() + " ").c_str(), 1);
    EXPECT_EQ(ps::find_chromium(), mine.string());
}

TEST_F(Display, WindowsInstallLocationsOnlyOnWindows) {
    set_env("PROGRAMFILES", dir / "pf");
    set_env("PROGRAMFILES(X86)", dir / "pf86");
    set_env("LOCALAPPDATA", dir / "local");
    auto chrome = dir / "local" / "Google" / "Chrome" / "Application" / "chrome.exe";
    fs::create_directories(chrome.parent_path());
    // An empty file is enough, because the search checks that the program exists and does not
    // start it.
    std::ofstream(chrome) << "";
    ps::detail::set_platform("linux");
    // The file is already in place at this point, so the empty answer shows that the platform
    // setting, and not a missing file, keeps these folders out of the search on Linux.
    EXPECT_EQ(ps::find_chromium(), std::nullopt);
    ps::detail::set_platform("win32");
    EXPECT_EQ(ps::find_chromium(), chrome.string());
    auto edge = dir / "pf86" / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    fs::create_directories(edge.parent_path());
    std::ofstream(edge) << "";
    // Edge under the program files folder is preferred to the Chrome found under LOCALAPPDATA a
    // moment ago.
    EXPECT_EQ(ps::find_chromium(), edge.string());
    // This name is not among the variables that SetUp saves, so it is cleared here.
    unsetenv("PROGRAMFILES(X86)");

    // The Windows profile folder lies under LOCALAPPDATA, else TMP.
    EXPECT_EQ(ps::patronscreen_profile(), (dir / "local" / "Pelmar" / "patronscreen_profile").string());
    // An empty LOCALAPPDATA counts as missing, and the profile moves to TMP.
    setenv("LOCALAPPDATA", "", 1);
    set_env("TMP", dir / "tmp");
    EXPECT_EQ(ps::patronscreen_profile(), (dir / "tmp" / "Pelmar" / "patronscreen_profile").string());
    // Asking for the profile path also creates the folder, with its parents.
    EXPECT_TRUE(fs::is_directory(dir / "tmp" / "Pelmar" / "patronscreen_profile"));
}

#ifdef _WIN32
// A user folder outside the ANSI code page, as a user named in Chinese has:
// the browser and the profile are found there, and named in UTF-8.
TEST_F(Display, WindowsFoldersOfAUserNamedInChinese) {
    const fs::path local = dir / fs::path(u8"Users/张三/AppData/Local");
    const fs::path chrome = local / "Google" / "Chrome" / "Application" / "chrome.exe";
    fs::create_directories(chrome.parent_path());
    std::ofstream(chrome) << "";
    // The value is set through the wide call because a narrow string in the ANSI code page may be
    // unable to hold these characters.
    ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", local.wstring().c_str()), 0);
    ps::detail::set_platform("win32");
    EXPECT_EQ(ps::find_chromium(), tessal::platform::files::utf8(chrome));
    EXPECT_EQ(ps::patronscreen_profile(), tessal::platform::files::utf8(local / "Pelmar" / "patronscreen_profile"));
    EXPECT_TRUE(fs::is_directory(local / "Pelmar" / "patronscreen_profile"));
}
#endif

#ifndef _WIN32  // POSIX modes, user ids and symbolic links
TEST_F(Display, LinuxProfileStaysWhereItsSocketPathFits) {
    // The folder name ends in the user id, so users who share /tmp do not end up with the same
    // profile folder.
    std::string name = "dazo-cd-" + std::to_string(::getuid());
    // The browser creates a socket of this name inside its profile. The length of a Unix socket
    // path is limited, so what counts is the whole path with this tail and not that of the profile
    // folder alone.
    std::string tail = "/" + name + "/SingletonSocket";
    // A runtime folder whose socket path is exactly 106 bytes, then exactly 107.
    auto runtime_of = [&](std::size_t total) {
        std::string base = (dir / "r").string() + "/";
        // Fills the path up to the wanted length. With a base of 29 bytes and a tail of 29, a
        // total of 106 needs 48 letters. The scratch folder must be short enough to leave at least
        // two bytes, since the subtraction is unsigned and would wrap around.
        std::string pad(total - base.size() - tail.size(), 'a');
        // Two letters give way to one character of two bytes, so the byte count stays the same
        // while the character count drops by one. A limit measured in characters would let the 107
        // byte path through.
        pad.replace(0, 2, "\xC3\xA9");  // counts as two bytes
        return base + pad;
    };
    for (auto [total, stays] : std::vector<std::pair<std::size_t, bool>>{{106, true}, {107, false}}) {
        std::string runtime = runtime_of(total);
        ASSERT_EQ((runtime + tail).size(), total);
        fs::create_directories(runtime);
        // The blanks check that the variable is trimmed before it is used and measured.
        setenv("XDG_RUNTIME_DIR", (" " + runtime + " ").c_str(), 1);
        std::string want = stays ? runtime + "/" + name : "/tmp/" + name;
        EXPECT_EQ(ps::linux_patronscreen_profile(), want) << total;
        // The first call has created the folder. The second must accept it as our own instead of
        // refusing what is already there.
        EXPECT_EQ(ps::linux_patronscreen_profile(), want) << "second call";
        if (stays) {
            struct stat st {};
            ASSERT_EQ(::stat(want.c_str(), &st), 0);
            // The profile holds the browser's private data, so group and others get no access.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
    }
    // Something other than our own real folder at the path is refused.
    auto runtime = dir / "r2";
    fs::create_directories(runtime);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The link leads to a real folder of the same user, and it is refused all the same: the path
    // itself has to be the folder, not something that points to one.
    fs::create_directory_symlink(dir, runtime / name);
    EXPECT_THROW(ps::linux_patronscreen_profile(), std::system_error);
    fs::remove(runtime / name);
    std::ofstream(runtime / name) << "";
    EXPECT_THROW(ps::linux_patronscreen_profile(), std::system_error);
}
#endif

// ---- showing ----

TEST_F(Display, ShowStartsTheBrowserOnTheChosenMonitor) {
    auto f = facade_5_6_7();
    auto browser = fake_browser();
    use_browser(browser);
    // Set to another folder so that the check below can tell a value given by the service from one
    // that was merely inherited.
    setenv("TMPDIR", "/var/elsewhere", 1);
    auto r = ps::show_display_and_go_to_url(f, {.url = "http://h/show", .display_id = 5});
    EXPECT_EQ(r, (ojson{{"success", true}, {"displayId", 5}, {"name", "Front|1280x1024"}}));
#ifdef _WIN32
    std::string profile = (dir / "local" / "Pelmar" / "patronscreen_profile").string();
#else
    std::string profile = (dir / "run" / ("dazo-cd-" + std::to_string(::getuid()))).string();
#endif
    // The arguments are compared in order. Position and size are those of SIDE, chosen through the
    // resolution in the name of display 5.
    EXPECT_EQ(args_of(browser),
              (std::vector<std::string>{"--app=http://h/show", "--start-fullscreen", "--user-data-dir=" + profile,
                                        "--window-position=1920,0", "--window-size=1280,1024"}));
#ifndef _WIN32  // only the Linux road gives the browser /tmp
    auto env = read(browser.string() + ".env");
    // The text looked for is the listing of the shell's own export command, such as export
    // TMP='/tmp', with the single quotes that dash prints.
    for (const char* v : {"TMPDIR", "TMP", "TEMP"})
        EXPECT_NE(env.find(std::string("export ") + v + "='/tmp'"), std::string::npos) << v;
#endif
    EXPECT_EQ(ps::detail::tracked_process_count(), 1u);
    EXPECT_TRUE(cap->has("客显已打开 displayId=5 name=Front|1280x1024 → DP-1 1280x1024 @(1920,0) 1280x1024 via=app"));
    // The open renewed the window: asking again is a repeat.
    EXPECT_EQ(ps::show_display_and_go_to_url(f, {.url = "http://h/show", .display_id = 5}).value("deduped", false),
              true);
}

TEST_F(Display, RepeatAfterTheBrowserEndedOpensAgain) {
    auto f = facade_5_6_7();
    // Each start appends its process id; exec keeps it for the browser itself.
    auto browser = fake_program(dir, "pid-browser");
    use_browser(browser);
    auto pids = [&] {
        std::vector<int> out;
        std::istringstream in(read(browser.string() + ".pids"));
        for (int p; in >> p;) out.push_back(p);
        return out;
    };
    // Waits up to about ten seconds for n starts and returns what is there, even if it is fewer.
    // The size assertion after each call then reports a start that never came.
    auto wait_pids = [&](std::size_t n) {
        for (int i = 0; i < 1000 && pids().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pids();
    };
    const ojson shown = {{"success", true}, {"displayId", 5}, {"name", "Front|1280x1024"}};
    EXPECT_EQ(ps::show_display_and_go_to_url(f, {.url = "http://h/cart", .display_id = 5}), shown);
    auto first = wait_pids(1);
    ASSERT_EQ(first.size(), 1u);
    // While the browser runs, a repeat inside the window changes nothing.
    clock += 1;
    EXPECT_EQ(ps::show_display_and_go_to_url(f, {.url = "http://h/cart", .display_id = 5}).value("deduped", false),
              true);

    // The browser is killed: still inside the window, the next show starts it again.
    ASSERT_TRUE(kill_and_wait(first[0]));
    clock += 1;
    // Only two seconds have passed since the first show, so by time alone this would be a repeat.
    // The service also has to check that the browser it started is still alive. The answer has no
    // "deduped" key, and the second process id below proves that a new browser was started.
    EXPECT_EQ(ps::show_display_and_go_to_url(f, {.url = "http://h/cart", .display_id = 5}), shown);
    auto now = wait_pids(2);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(ps::detail::tracked_process_count(), 1u) << "the killed one was reaped";
    // The new browser runs: a repeat is a repeat again.
    clock += 1;
    EXPECT_EQ(ps::show_display_and_go_to_url(f, {.url = "http://h/cart", .display_id = 5}).value("deduped", false),
              true);
}

// Each row shows display 6 with an opener at hand. Only an opener that returns true replaces the
// browser; one that declines or throws leads to the browser, and with the switch off it is not
// called at all. The caller gets the same answer in all four rows.
TEST_F(Display, OpenerIsTriedFirstWhenThePopupIsPreferred) {
    auto browser = fake_browser();
    use_browser(browser);
    struct Case {
        const char* what;
        const char* popup;
        int outcome;  // 1 opened, 0 declined, -1 throws
        bool opener_called;
        bool browser_started;
    };
    std::vector<Case> cases = {
        {"opened", "1", 1, true, false},
        {"declined", "1", 0, true, true},
        {"failed", "yes", -1, true, true},
        {"switch off", "", 1, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto f = facade_5_6_7();
        setenv("PELMAR_PATRONSCREEN_WEBVIEW_POPUP", c.popup, 1);
        bool called = false;
        // The clock does not move in this loop, so each row needs its own URL; otherwise every row
        // after the first would be skipped as a repeat.
        auto url = "http://h/opener" + std::to_string(n++);
        // Browsers of earlier rows are still running and still tracked, so the check below looks
        // at the difference and not at the total.
        auto before = ps::detail::tracked_process_count();
        auto r = ps::show_display_and_go_to_url(
            f, {.url = url,
                .display_id = 6,
                .open_via_webview = [&](const std::string& u, const std::optional<ps::Monitor>& m) {
                    called = true;
                    EXPECT_EQ(u, url);
                    EXPECT_EQ(m, SIDE);
                    // The exception must stay inside the service, which logs its text and goes on
                    // to the browser.
                    if (c.outcome < 0) throw std::runtime_error("no web view");
                    return c.outcome == 1;
                }});
        EXPECT_EQ(r, (ojson{{"success", true}, {"displayId", 6}, {"name", "Back"}}));
        EXPECT_EQ(called, c.opener_called);
        EXPECT_EQ(ps::detail::tracked_process_count() - before, c.browser_started ? 1u : 0u);
    }
    EXPECT_TRUE(cap->has("WebView 开客显失败，改 --app: no web view"));
}

// Plays the web view: it keeps the script it was given and returns a prepared result, so a test
// can act as a page whose popup was or was not blocked.
struct ScriptRunner : ps::PopupScriptRunner {
    json answer;
    std::string script;
    json run_javascript(const std::string& s) override {
        script = s;
        return answer;
    }
};

TEST_F(Display, BlockedPopupIsNotCountedAsOpened) {
    auto browser = fake_browser();
    use_browser(browser);
    setenv("PELMAR_PATRONSCREEN_WEBVIEW_POPUP", "1", 1);
    for (auto [answer, via_browser] :
         std::vector<std::pair<json, bool>>{{true, false}, {false, true}, {nullptr, true}}) {
        auto f = facade_5_6_7();
        ScriptRunner runner;
        runner.answer = answer;
        auto before = ps::detail::tracked_process_count();
        // The same URL and display are used in each round, so time moves beyond the 30 s window to
        // keep the later ones from being skipped.
        clock += 100;
        ps::show_display_and_go_to_url(
            f, {.url = "http://h/pop", .display_id = 6, .open_via_webview = ps::webview_popup_opener(runner)});
        EXPECT_EQ(runner.script, ps::window_open_js("http://h/pop", SIDE));
        EXPECT_EQ(ps::detail::tracked_process_count() - before, via_browser ? 1u : 0u) << answer;
    }
}

TEST_F(Display, FailedOpenGivesTheReservationBack) {
    auto f = facade_5_6_7();
    auto not_runnable = dir / "not-runnable";
    // The file is written without execute permission, so the browser search accepts it as an
    // existing file but starting it fails. On Windows it fails because the content is not a
    // program.
    std::ofstream(not_runnable) << "plain file";
    use_browser(not_runnable);
    auto r = ps::show_display_and_go_to_url(f, {.url = "http://h/fail", .display_id = 5});
    // The default is the opposite of what is expected, so an answer without the key fails the test
    // as well.
    EXPECT_EQ(r.value("success", true), false);
#ifdef _WIN32
    const std::string refused = std::system_category().message(ERROR_BAD_EXE_FORMAT);
#else
    const std::string refused = "Permission denied";
#endif
    EXPECT_NE(r.value("message", "").find(refused), std::string::npos) << r.dump();
    // Only the beginning is compared, since the rest comes from the operating system.
    EXPECT_TRUE(cap->any_starts("打开客显失败: "));
    EXPECT_EQ(ps::detail::tracked_process_count(), 0u);

    // A retry within the window really opens.
    auto browser = fake_browser();
    use_browser(browser);
    // One second is well inside the window. If the failed open had kept its reservation, this
    // retry would be answered as a repeat and no browser would start.
    clock += 1;
    r = ps::show_display_and_go_to_url(f, {.url = "http://h/fail", .display_id = 5});
    EXPECT_EQ(r, (ojson{{"success", true}, {"displayId", 5}, {"name", "Front|1280x1024"}}));
    EXPECT_EQ(args_of(browser).at(0), "--app=http://h/fail");
}

#ifndef _WIN32  // xdg-open is the Linux hand-off; Windows hands the URL to the shell
TEST_F(Display, DefaultBrowserHandOffMustSucceed) {
    // No Chromium anywhere: the URL goes to xdg-open, whose failure is a failure.
    auto f = facade_5_6_7();
    for (auto [code, ok] : std::vector<std::pair<int, bool>>{{0, true}, {3, false}}) {
        // Writes its first argument to a file and ends with the code of this round, which shows
        // both that the URL was handed over and that a non-zero code is reported as a failure.
        write_exec(dir / "bin" / "xdg-open",
                   "#!/bin/sh\necho \"$1\" > " + (dir / "opened").string() + "\nexit " + std::to_string(code) + "\n");
        clock += 100;
        auto r = ps::show_display_and_go_to_url(f, {.url = "http://h/default", .display_id = 6});
        EXPECT_EQ(r.value("success", !ok), ok) << r.dump();
        EXPECT_EQ(read(dir / "opened"), "http://h/default\n");
    }
    // A hand-off tool that stays (it became the browser) is not waited for.
    write_exec(dir / "bin" / "xdg-open", "#!/bin/sh\n/usr/bin/sleep 4\n");
    clock += 100;
    // Elapsed time is taken from the system's steady clock, because the fixture's clock stands
    // still. The tool sleeps for 4 s, so an answer within 3 s proves that its end was not awaited.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ps::show_display_and_go_to_url(f, {.url = "http://h/default", .display_id = 6}).value("success", false),
              true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    fs::remove(dir / "bin" / "xdg-open");
    clock += 100;
    // With neither a Chromium browser nor xdg-open on the path, there is nothing left to try and
    // the answer is a failure.
    EXPECT_EQ(ps::show_display_and_go_to_url(f, {.url = "http://h/default", .display_id = 6}).value("success", true),
              false);
    // What was handed to the default browser is not tracked, so closing the customer displays does
    // not end a browser that belongs to the user.
    EXPECT_EQ(ps::detail::tracked_process_count(), 0u);
}
#endif

// ---- closing ----

#ifndef _WIN32  // SIGTERM and its two seconds of grace are POSIX
TEST_F(Display, ClosingEndsTrackedBrowsers) {
    auto f = facade_5_6_7();
    auto stubborn = dir / "stubborn";
    // Ignores SIGTERM, so only SIGKILL can end it. The file that args_of waits for is written
    // after the trap is set; closing earlier would end the script at the first signal and the two
    // seconds would not be seen.
    write_exec(stubborn, "#!/bin/sh\ntrap '' TERM\necho ready > \"$0.args\"\nwhile :; do /usr/bin/sleep 0.05; done\n");
    auto quick = dir / "quick";
    write_exec(quick, "#!/bin/sh\necho done > \"$0.args\"\n");
    use_browser(quick);
    ps::show_display_and_go_to_url(f, {.url = "http://h/1", .display_id = 5});
    args_of(quick);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // quick has ended
    use_browser(stubborn);
    ps::show_display_and_go_to_url(f, {.url = "http://h/2", .display_id = 5});
    args_of(stubborn);
    // The ended one was reaped when the next was tracked: no zombie until quit.
    ASSERT_EQ(ps::detail::tracked_process_count(), 1u);

    auto t0 = std::chrono::steady_clock::now();
    ps::close_patronscreens();
    auto took = std::chrono::steady_clock::now() - t0;
    // The bound lies a little under two seconds, to leave room for timing differences.
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << "the stubborn one gets its two seconds";
    EXPECT_TRUE(cap->has("客显已随主程序关闭 hwnd=0 procs=1 profile_kill=0"));
    // pgrep searches full command lines for the script's path and ends with a non-zero code when
    // nothing matches, which shows that the stubborn process is gone.
    auto r = tessal::core::process::run({"/usr/bin/pgrep", "-f", stubborn.string()});
    EXPECT_NE(r.exit_code, 0) << r.out;
    // Closing again is allowed and finds nothing left to end.
    ps::close_patronscreens();
    EXPECT_TRUE(cap->has("客显已随主程序关闭 hwnd=0 procs=0 profile_kill=0"));
}
#endif

// ---- windows through the platform layer ----

struct FakeWindows : host::DesktopWindows {
    std::mutex mu;
    std::vector<host::TopWindow> windows;
    std::vector<std::pair<std::intptr_t, std::array<int, 4>>> covered;
    std::vector<std::intptr_t> closed;
    std::function<void()> on_list;
    std::vector<host::TopWindow> top_windows() override {
        // Runs before the lock is taken, because the callback locks the same mutex to change the
        // list and a std::mutex cannot be locked twice by one thread.
        if (on_list) on_list();
        std::lock_guard lock(mu);
        return windows;
    }
    void cover(std::intptr_t h, int l, int t, int w, int ht) override { covered.push_back({h, {l, t, w, ht}}); }
    void post_close(std::intptr_t h) override { closed.push_back(h); }
    std::vector<host::Screen> screens() override {
        return {{0, 0, 1920, 1080, true, "Main"}, {-1280, 0, 1280, 1024, false, ""}};
    }
};

TEST_F(Display, WindowNeedleComesFromTheDisplayPath) {
    std::string long_path = "pos_patronscreen/" + std::string(60, 'k');
    // Slashes at the ends, the query and the fragment are dropped and the path is cut to 48
    // characters: "pos_patronscreen/" takes 17 of them, which leaves 31 of the 60 k's. The result
    // is the text searched for in window titles.
    EXPECT_EQ(ps::detail::window_needle("http://h/" + long_path + "/?x=1#f"), long_path.substr(0, 48));
    // A path that does not begin with the display page falls back to the general word.
    EXPECT_EQ(ps::detail::window_needle("http://h/other/page"), "pos_patronscreen");
    EXPECT_EQ(ps::detail::window_needle("http://h//pos_patronscreen//"), "pos_patronscreen");
    EXPECT_EQ(ps::detail::window_needle("http://h/a?pos_patronscreen"), "pos_patronscreen");
}

TEST_F(Display, WindowsPlacementCoversTheMonitor) {
    ps::detail::set_platform("win32");
    FakeWindows fw;
    host::set_system_windows_override(&fw, true);
    ps::Monitor m{-1920, 0, 1920, 1080, false, "L", "1920x1080"};
    // Titles are compared without regard to case, so "Pos_Patronscreen/Shop1 - customer" fits the
    // URL path "pos_patronscreen/shop1". Window 2 is left out because it is hidden and window 4
    // because of its title.
    fw.windows = {{1, true, "POS_PATRONSCREEN in capitals"},
                  {2, false, "pos_patronscreen hidden"},
                  {3, true, "Pos_Patronscreen/Shop1 - customer"},
                  {4, true, "unrelated"}};
    EXPECT_TRUE(ps::detail::kiosk_place_customer_window("http://h/pos_patronscreen/shop1", m, true));
    ASSERT_EQ(fw.covered.size(), 1u);
    EXPECT_EQ(fw.covered[0].first, 3) << "the last match in enumeration order";
    EXPECT_EQ(fw.covered[0].second, (std::array<int, 4>{-1920, 0, 1920, 1080}));
    EXPECT_TRUE(cap->has("客显 kiosk 已铺满 1920x1080 @(-1920,0)"));

    fw.windows = {{9, true, "unrelated"}};
    // With true as the last argument a miss is not logged, and with false it is. The quiet call
    // has to come first, since the capture keeps the line once it has been written.
    EXPECT_FALSE(ps::detail::kiosk_place_customer_window("http://h/pos_patronscreen/a", m, true));
    EXPECT_FALSE(cap->any_starts("客显 kiosk：未找到匹配窗"));
    EXPECT_FALSE(ps::detail::kiosk_place_customer_window("http://h/pos_patronscreen/a", m, false));
    EXPECT_TRUE(cap->has("客显 kiosk：未找到匹配窗 title~=pos_patronscreen/a"));

    // Without the fake source, the listing goes through the platform layer to
    // FakeWindows::screens, and the resolution text is built from width and height.
    ps::detail::set_monitor_source(nullptr);
    EXPECT_EQ(ps::list_monitors(), (std::vector<ps::Monitor>{{0, 0, 1920, 1080, true, "Main", "1920x1080"},
                                                             {-1280, 0, 1280, 1024, false, "", "1280x1024"}}));
}

TEST_F(Display, WindowsShowReplacesAnOpenDisplayWindowAndSucceedsWithoutPlacement) {
    ps::detail::set_platform("win32");
    set_env("LOCALAPPDATA", dir / "local");
    FakeWindows fw;
    host::set_system_windows_override(&fw, true);
    auto browser = fake_browser();
    use_browser(browser);
    auto f = facade_5_6_7();
    fw.windows = {{10, true, "pos_patronscreen old page"}};
    // The browser's new window shows up once it has started.
    fw.on_list = [&] {
        // Plays the new browser window: it appears in a listing made after the browser has written
        // its arguments. The size check adds it once, however often the service lists the windows.
        std::lock_guard lock(fw.mu);
        if (fs::exists(browser.string() + ".args") && fw.windows.size() == 1)
            fw.windows.push_back({11, true, "pos_patronscreen new page"});
    };
    auto r = ps::show_display_and_go_to_url(f, {.url = "http://h/pos_patronscreen/new", .display_id = 5});
    EXPECT_EQ(r.value("success", false), true) << r.dump();
    EXPECT_EQ(args_of(browser).at(0), "--app=http://h/pos_patronscreen/new") << "the new URL is loaded";
    // Only the new window is covered, though the old one has a fitting title too. The old one is
    // closed once the new one is in place.
    ASSERT_EQ(fw.covered.size(), 1u);
    EXPECT_EQ(fw.covered[0].first, 11);
    EXPECT_EQ(fw.closed, std::vector<std::intptr_t>{10});

    // No window ever appears: logged, answered as done, so the page does not
    // retry and start a second browser; the old window stays.
    fw.on_list = nullptr;
    fw.windows = {{10, true, "pos_patronscreen old page"}};
    fw.closed.clear();
    fw.covered.clear();
    // Removed so that args_of waits for the browser started next and does not read the arguments
    // of the previous one.
    fs::remove(browser.string() + ".args");
    r = ps::show_display_and_go_to_url(f, {.url = "http://h/pos_patronscreen/none", .display_id = 5});
    EXPECT_EQ(r.value("success", false), true) << r.dump();
    EXPECT_EQ(args_of(browser).at(0), "--app=http://h/pos_patronscreen/none");
    EXPECT_TRUE(cap->has("客显 kiosk：未找到匹配窗 title~=pos_patronscreen/none"));
    EXPECT_TRUE(fw.covered.empty());
    EXPECT_TRUE(fw.closed.empty()) << "the only display window is not closed";
    fs::remove(browser.string() + ".args");
    auto again = ps::show_display_and_go_to_url(f, {.url = "http://h/pos_patronscreen/none", .display_id = 5});
    EXPECT_EQ(again.value("success", false), true);
    // Gives a browser that should not have been started enough time to write its file, so the
    // check that follows means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(browser.string() + ".args")) << "the retry started a second browser";
}

TEST_F(Display, WindowsClosingSweepsWindowsAndProfileBrowsers) {
    ps::detail::set_platform("win32");
    FakeWindows fw;
    host::set_system_windows_override(&fw, true);
    fw.windows = {{1, true, "POS_PATRONSCREEN"}, {2, false, "pos_patronscreen"}, {3, true, "other"}};
    // The list mixes good and bad lines: an empty value and "x1" must be passed over, and the
    // blanks and carriage returns around 101 and 202 trimmed. That leaves two processes.
    auto wmic =
        fake_program(dir / "bin", "wmic", 0, "\r\nProcessId=101\r\nProcessId=\r\nProcessId=x1\r\n  ProcessId=202 \r\n");
    // Ends with a failure code, yet the summary below still counts two: the count is of processes
    // taskkill was called for, not of successful calls.
    auto taskkill = fake_program(dir / "bin", "taskkill", 128);
    ps::close_patronscreens();
    EXPECT_EQ(fw.closed, std::vector<std::intptr_t>{1});
    EXPECT_EQ(read(wmic.string() + ".args"),
              "process\nwhere\nCommandLine like '%patronscreen_profile%'\nget\nProcessId\n/format:list\n");
    // One call is made for each process. /T includes its child processes and /F ends them by
    // force.
    EXPECT_EQ(read(taskkill.string() + ".args"), "/PID\n101\n/T\n/F\n/PID\n202\n/T\n/F\n");
    EXPECT_TRUE(cap->has("客显已随主程序关闭 hwnd=1 procs=0 profile_kill=2"));

    fs::remove(wmic);
    // Without wmic the closing still runs to its end and only logs that the processes could not be
    // looked up.
    ps::close_patronscreens();
    EXPECT_TRUE(cap->any_starts("wmic 查客显进程失败: "));
}

// ---- the test page ----

#ifdef _WIN32
// The Windows build has no curl program: cpp-httplib's client answers the
// same request ("-X METHOD", "-d DATA", then the URL) with the same
// "<code> <size> <type>" line, or the body.
tessal::core::process::RunResult fetch(const std::vector<std::string>& args, bool body) {
    std::string method = "GET", data, url;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-X" && i + 1 < args.size()) method = args[++i];
        else if (args[i] == "-d" && i + 1 < args.size()) data = args[++i];
        else url = args[i];
    }
    // The search starts after the two slashes of the scheme, so it finds the one that separates
    // host and port from the path.
    const auto slash = url.find('/', std::string("http://").size());
    httplib::Client client(url.substr(0, slash));
    client.set_connection_timeout(3);
    client.set_read_timeout(3);
    const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
    httplib::Result res = method == "POST"     ? client.Post(path, data, "application/x-www-form-urlencoded")
                          : method == "DELETE" ? client.Delete(path)
                                               : client.Get(path);
    tessal::core::process::RunResult r;
    r.started = true;
    // Any failed request is given curl's code for a refused connection, so the test can check for
    // a non-zero code on both platforms.
    r.exit_code = res ? 0 : 7;
    if (res)
        r.out = body ? res->body
                     : std::to_string(res->status) + " " + std::to_string(res->body.size()) + " " +
                           res->get_header_value("Content-Type");
    return r;
}
#else
tessal::core::process::RunResult fetch(const std::vector<std::string>& args, bool body) {
    // curl is named by its full path because PATH leads only to the scratch folder. The time limit
    // keeps a server that does not answer from blocking the test.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "3"};
    // Drops the body and prints one line in its place, such as "200 512 text/html; charset=utf-8"
    // for a page of 512 bytes.
    if (!body) argv.insert(argv.end(), {"-o", "/dev/null", "-w", "%{http_code} %{size_download} %{content_type}"});
    argv.insert(argv.end(), args.begin(), args.end());
    return tessal::core::process::run(argv);
}
#endif
tessal::core::process::RunResult curl(const std::vector<std::string>& args) { return fetch(args, false); }

TEST_F(Display, TestPageIsServedToGetOnlyAndGoesAway) {
    auto f = facade_5_6_7();
    auto browser = fake_browser();
    use_browser(browser);
    auto r = ps::test_display(f, 6);
    EXPECT_EQ(r, (ojson{{"success", true}, {"displayId", 6}, {"name", "Back"}}));
    auto args = args_of(browser);
    ASSERT_FALSE(args.empty());
    // The port is chosen when the server starts, so the test learns the address from the argument
    // the browser was given.
    std::string url = args[0].substr(std::string("--app=").size());
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    ASSERT_NE(url.find("/pos_patronscreen_test"), std::string::npos);
    std::string base = url.substr(0, url.find('/', 7));
    std::string size = std::to_string(ps::detail::TEST_PAGE.size());
    // Comparing the size with TEST_PAGE checks the length in bytes, which differs from the number
    // of characters because the page holds Chinese text.
    EXPECT_EQ(curl({url}).out, "200 " + size + " text/html; charset=utf-8");
    EXPECT_EQ(curl({base + "/"}).out, "200 " + size + " text/html; charset=utf-8");
    EXPECT_EQ(curl({base + "/any/other"}).out.substr(0, 3), "200");
    EXPECT_EQ(curl({"-X", "POST", "-d", "x", url}).out.substr(0, 3), "501");
    EXPECT_EQ(curl({"-X", "DELETE", url}).out.substr(0, 3), "501");
    auto body = fetch({url}, true);
    EXPECT_EQ(body.out, ps::detail::TEST_PAGE);
    EXPECT_NE(body.out.find("Customer Display Test<br/>\xE5\xAE\xA2\xE6\x98\xBE\xE6\xB5\x8B\xE8\xAF\x95</body>"),
              std::string::npos);

    // A second test right away is carried out too (a new port, a new URL).
    fs::remove(browser.string() + ".args");
    EXPECT_EQ(ps::test_display(f, 6).value("deduped", false), false);
    // The new port makes a different URL, and that is why the second test is not taken for a
    // repeat although the clock has not moved.
    EXPECT_NE(args_of(browser).at(0), args[0]);

    // This has to be a real wait, because the fixture's clock does not drive the server. After it,
    // a request to the first address must fail.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    auto gone = curl({url});
    EXPECT_NE(gone.exit_code, 0) << gone.out;
}

// A test page obeys the same binding rule as an ordinary show request. The refusal must come
// before anything is started, so no browser is tracked and none has written its arguments.
TEST_F(Display, TestOfAnUncoveredDeviceOpensNothing) {
    auto f = facade_5_6_7();
    f.services = {{"display", 6}};
    auto browser = fake_browser();
    use_browser(browser);
    EXPECT_EQ(ps::test_display(f, 5),
              (ojson{{"success", false}, {"message", "Display service is not bound to this device"}}));
    EXPECT_EQ(ps::detail::tracked_process_count(), 0u);
    EXPECT_FALSE(fs::exists(browser.string() + ".args"));
}

}  // namespace
