// The GTK main window and the tessal executable on a private Xvfb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <thread>

#include "client/boot_status.hpp"
#include "client/gtk/gobject.hpp"
#include "client/gtk/window.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "models/storefile.hpp"
#include "models/tabledata.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessal::client::BootStage;
using tessal::client::BootStatusNotifier;
using tessal::client::gtk::HostWindow;

namespace {

// One Xvfb for the whole program, started on a free display number.
class Display : public ::testing::Environment {
public:
    // Order matters here: DISPLAY has to name the new server before GTK is initialised, and the
    // HOME and XDG variables have to be set before GLib is first asked for the user's folders,
    // because it remembers the answers for the rest of the process.
    void SetUp() override {
        // The server picks a free display number itself and writes it, with a newline, to the
        // descriptor given by -displayfd. This pipe brings that number back to the parent.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            // A descriptor from pipe() stays open across exec, so the write end can be handed to
            // Xvfb by its number.
            std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x900x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent's copy of the write end is closed by now, so read() returns 0 once the child
        // is gone. A child that ends with 127 because Xvfb cannot be run leaves the number empty
        // and fails the assertion below, where an open copy would block here for good. An answer
        // of "99\n" gives DISPLAY ":99".
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // The process id keeps the folders of test programs running at the same time apart.
        scratch_ = fs::temp_directory_path() / ("host-gui-" + std::to_string(::getpid()));
        fs::create_directories(scratch_ / "home");
        ::setenv("HOME", (scratch_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (scratch_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (scratch_ / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (scratch_ / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (scratch_ / "run").c_str(), 1);
        fs::create_directories(scratch_ / "run");
        // The XDG rules ask for a runtime folder that only its owner can enter.
        fs::permissions(scratch_ / "run", fs::perms::owner_all);
        // Unlike gtk_init, the check variant returns false when the display cannot be opened, so
        // the run reports a failed assertion and the process does not exit.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    void TearDown() override {
        // The guard matters: kill() with -1, the value left by a failed fork or a set-up that
        // never got that far, would signal every process the user may signal. waitpid then reaps
        // the server before the folders go.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(scratch_);
    }
    static fs::path scratch() { return scratch_; }

private:
    pid_t pid_ = -1;
    // Static because the tests reach it through Display::scratch() and hold no pointer to the
    // environment object.
    static inline fs::path scratch_;
};

// Runs the GTK main loop for the full time given, whatever happens meanwhile. Use it where the
// expected result is that nothing changes, since there is no event to wait for; use spin_until
// where something should happen.
void spin(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        std::this_thread::sleep_for(5ms);
    }
}

// Polls ok between batches of GTK events and returns as soon as it holds. The condition is called
// many times, so it must bear repeating, and it may itself run the main loop, as the spinner
// test's does. The time limits the polling and not a single call: a condition that starts a
// process can carry the wait past the deadline.
bool spin_until(const std::function<bool()>& ok, std::chrono::milliseconds d = 3s) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        if (ok()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, for a change that arrived during the final sleep or a
    // condition slow enough to use up the whole time.
    return ok();
}

TEST(HostWindowTest, OpensAtTheGivenPlaceAndSizeUnderTheBootOverlayUntilReady) {
    // Declared before the window, so it is destroyed after it.
    BootStatusNotifier status;
    auto w = HostWindow::open(status, {.hide_on_start = false});
    ASSERT_TRUE(w);
    EXPECT_STREQ(gtk_window_get_title(w->window()), "Tessal");
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->window())); }));
    // The size is measured on the content slot, not on the window, and is waited for because GTK
    // hands out allocations from the main loop some time after mapping.
    ASSERT_TRUE(spin_until([&] {
        GtkAllocation a;
        gtk_widget_get_allocation(w->content_slot(), &a);
        return a.width == 1280 && a.height == 720;
    }));
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w->window())), &x, &y);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 10);
    EXPECT_TRUE(w->boot_overlay_shown());
    EXPECT_EQ(w->boot_error_text(), "");

    // The renderer's root goes under the overlay.
    auto* root = gtk_label_new("app");
    // Content is set while the overlay is still up; doing so must not take the overlay away, which
    // mark_ready does further down.
    w->set_content(root);
    EXPECT_EQ(gtk_widget_get_parent(root), w->content_slot());

    status.set({BootStage::starting_up, std::string("Error text of the logic"), false});
    spin(50ms);
    EXPECT_EQ(w->boot_error_text(), "Error text of the logic");

    w->mark_ready();
    spin(50ms);
    EXPECT_FALSE(w->boot_overlay_shown());
    // Once gone it never comes back.
    status.set({BootStage::starting_up, std::string("later"), false});
    // A fixed wait, since the overlay staying away gives nothing to poll for.
    spin(20ms);
    EXPECT_FALSE(w->boot_overlay_shown());
}

// The boot spinner: a white ring of 36 pixels round the window's middle on the
// boot background, whose gap turns.
TEST(HostWindowTest, TheBootSpinnerIsAWhiteRingThatTurns) {
    BootStatusNotifier status;
    auto w = HostWindow::open(status, {.hide_on_start = false});
    ASSERT_TRUE(w);
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w->window())); }));
    GdkWindow* win = gtk_widget_get_window(GTK_WIDGET(w->window()));
    // The ring's pixels, clockwise from the top: true where white.
    auto ring = [&] {
        // Lets the main loop draw a fresh frame before the pixels are read; without it repeated
        // calls could see the same picture.
        spin(30ms);
        // The middle comes from the real window size. At 1280 by 720 it is (640, 360), so the 40
        // by 40 square copied below starts at (620, 340) and the ring's centre falls on its pixel
        // (20, 20).
        const int cx = gdk_window_get_width(win) / 2, cy = gdk_window_get_height(win) / 2;
        // The call returns a new reference, or null when nothing could be read. adopt takes that
        // reference over, so the pixbuf is released when the lambda returns.
        auto pb =
            tessal::client::gtk::GRef<GdkPixbuf>::adopt(gdk_pixbuf_get_from_window(win, cx - 20, cy - 20, 40, 40));
        std::vector<bool> white;
        if (!pb) return white;
        const guchar* px = gdk_pixbuf_read_pixels(pb.get());
        // Rows may be padded and pixels may have three or four channels, so addresses are built
        // from the stride and channel count and not from the width.
        const int stride = gdk_pixbuf_get_rowstride(pb.get()), n = gdk_pixbuf_get_n_channels(pb.get());
        // One sample every 10 degrees on a circle of radius 16.5, just inside the ring's outer
        // radius of 18. Sine for x and minus cosine for y start at the top and go clockwise: step
        // 0 reads (20, 3), step 9 reads (37, 20) and step 18 reads (20, 37), so the samples stay
        // inside the 40 by 40 square.
        for (int step = 0; step < 36; ++step) {
            const double a = step * M_PI / 18;
            const int x = 20 + static_cast<int>(std::lround(16.5 * std::sin(a)));
            const int y = 20 - static_cast<int>(std::lround(16.5 * std::cos(a)));
            const guchar* p = px + y * stride + x * n;
            // The threshold lets slightly darkened, smoothed edge pixels count as white.
            white.push_back(p[0] > 0xE0 && p[1] > 0xE0 && p[2] > 0xE0);
        }
        const guchar* mid = px + 20 * stride + 20 * n;
        EXPECT_EQ((mid[0] << 16) | (mid[1] << 8) | mid[2], 0x6b3e66) << "the ring's middle shows the boot background";
        return white;
    };
    const auto first = ring();
    ASSERT_EQ(first.size(), 36u);
    // Each sample stands for 10 degrees, so the bounds of 20 and 32 ask for a gap of 4 to 16
    // samples, roughly 40 to 160 degrees.
    const auto lit = std::count(first.begin(), first.end(), true);
    EXPECT_GE(lit, 20) << "most of the ring is drawn";
    EXPECT_LE(lit, 32) << "the ring has a gap";
    EXPECT_TRUE(spin_until([&] { return ring() != first; }, 3s)) << "the gap turns";
}

TEST(HostWindowTest, StaysHiddenWhenTheEnvironmentSaysSo) {
    ::setenv("VEXL_HIDE_WINDOW_ON_START", "", 1);
    BootStatusNotifier status;
    // Opened without options, unlike the other window tests, so that the environment variable
    // decides. It is removed right after the call to keep it from later tests.
    auto w = HostWindow::open(status);
    ::unsetenv("VEXL_HIDE_WINDOW_ON_START");
    ASSERT_TRUE(w);
    spin(200ms);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w->window())));
    // Realized but not visible: the window already has its GdkWindow, though it was never put on
    // the screen.
    EXPECT_TRUE(gtk_widget_get_realized(GTK_WIDGET(w->window())));
}

TEST(HostWindowTest, ClosingTellsTheOwnerOnce) {
    BootStatusNotifier status;
    auto w = HostWindow::open(status, {.hide_on_start = false});
    ASSERT_TRUE(w);
    int closed = 0;
    w->on_destroyed = [&] { ++closed; };
    // The widget is destroyed from outside while the HostWindow object lives on, so its pointer to
    // the window has to be cleared, which the last check looks at.
    gtk_widget_destroy(GTK_WIDGET(w->window()));
    spin(20ms);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(w->window(), nullptr);
}

// The executable: its window on the display, and exit code 1 without one.
TEST(TessalProgramTest, OpensItsWindowAndNeedsADisplay) {
    const std::string exe = std::string(TESSAL_BINARY_DIR) + "/tessal";
    auto s = Display::scratch() / "program";
    // A string sets a variable for the child and an empty optional takes it away; variables not
    // named here, such as DISPLAY, come from this process. Folders of its own keep this station
    // from being taken for a second start of another test's.
    std::map<std::string, std::optional<std::string>> env = {{"PELMAR_DB_DIR", (s / "db").string()},
                                                             {"HOME", (s / "home").string()},
                                                             {"XDG_DATA_HOME", (s / "data").string()},
                                                             {"XDG_CACHE_HOME", (s / "cache").string()}};
    fs::create_directories(s / "home");

    // Changed on a copy, so the second start below still gets the display.
    auto no_display = env;
    no_display["DISPLAY"] = std::nullopt;
    // Deadlines are generous: a loaded machine starts the program slowly.
    auto r = tessal::core::process::run({exe}, {.env = no_display, .timeout = 60s});
    EXPECT_EQ(r.exit_code, 1) << r.err;

    auto pid = tessal::core::process::spawn({exe}, {.env = env, .new_session = true, .quiet = true});
    ASSERT_TRUE(pid);
    // With --sync xdotool waits until a matching visible window exists, hence the long timeout.
    // The anchors keep out windows that merely contain the name.
    auto found = tessal::core::process::run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tessal$"},
                                            {.timeout = 60s});
    // Several matches come one per line and the first is taken. No output gives an empty id, which
    // the assertion catches.
    std::string id = found.out.substr(0, found.out.find('\n'));
    ASSERT_FALSE(id.empty()) << found.err;
    auto info = tessal::core::process::run({"xwininfo", "-id", id});
    std::smatch m;
    // The match points into info.out, so that string has to stay alive and unchanged as long as m
    // is read.
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex(R"(Absolute upper-left X:\s+(\d+))")));
    EXPECT_EQ(m[1], "10");
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex(R"(Absolute upper-left Y:\s+(\d+))")));
    EXPECT_EQ(m[1], "10");
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex(R"(Width:\s+(\d+))")));
    EXPECT_EQ(m[1], "1280");
    ASSERT_TRUE(std::regex_search(info.out, m, std::regex(R"(Height:\s+(\d+))")));
    EXPECT_EQ(m[1], "720");
    // Production start-up made the folders and started the logic, which
    // wrote its console.
    EXPECT_TRUE(spin_until([&] { return fs::exists(s / "cache" / "tessal" / "console.log"); }));
    EXPECT_TRUE(fs::is_directory(s / "data" / "tessal" / "data"));
    // The renderer's first frame takes the boot screen away: the middle of the
    // window (away from the spinner) stops showing the boot background.
    auto sample = [&] {
        // Prints the one pixel at (100, 100) as text with its colour in hex. Lowering the case
        // lets "#6B3E66" match the search below.
        auto px = tessal::core::process::run({"import", "-window", id, "-crop", "1x1+100+100", "-depth", "8", "txt:-"},
                                             {.timeout = 10s});
        return tessal::core::text::lower(px.out);
    };
    EXPECT_TRUE(spin_until(
        [&] {
            auto c = sample();
            // Empty output means the picture could not be taken, and counts as not there yet, not
            // as a changed colour.
            return !c.empty() && c.find("#6b3e66") == std::string::npos;
        },
        60s))
        << sample();
    tessal::core::process::terminate(*pid);
}

// Returns the whole file, or an empty string when it cannot be opened. The tests rely on that to
// poll logs that the program has yet to create.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A second start on the data folder of a running station: it brings the
// running one's window forward and ends with 0, leaving that station, its
// console and its database alone.
TEST(TessalProgramTest, ASecondStartShowsTheRunningStationAndEnds) {
    const std::string exe = std::string(TESSAL_BINARY_DIR) + "/tessal";
    auto s = Display::scratch() / "second-start";
    // Both starts get this same environment; the shared data folder is what makes the second one
    // meet the first.
    std::map<std::string, std::optional<std::string>> env = {{"PELMAR_DB_DIR", (s / "db").string()},
                                                             {"HOME", (s / "home").string()},
                                                             {"XDG_DATA_HOME", (s / "data").string()},
                                                             {"XDG_CACHE_HOME", (s / "cache").string()}};
    fs::create_directories(s / "home");
    const fs::path console = s / "cache" / "tessal" / "console.log";

    auto first = tessal::core::process::spawn({exe}, {.env = env, .new_session = true, .quiet = true});
    ASSERT_TRUE(first);
    // A failed ASSERT returns from the test at once, so the station is ended by a destructor,
    // which runs on that way out too.
    struct Ender {
        int pid;
        ~Ender() { tessal::core::process::terminate(pid); }
    } ender{*first};
    // Booted: its home screen is on the way and its database is open.
    ASSERT_TRUE(spin_until([&] { return slurp(console).find("启动进入首页") != std::string::npos; }, 60s))
        << slurp(console);
    const fs::path db = s / "db" / "mobile.db";
    ASSERT_TRUE(fs::exists(db));
    // The time and the console text are taken after boot and before the second start, so the first
    // station's own start-up writing does not count as a change.
    const auto db_written = fs::last_write_time(db);
    const std::string console_before = slurp(console);

    auto second = tessal::core::process::run({exe}, {.env = env, .timeout = 60s});
    EXPECT_FALSE(second.timed_out) << "the second start kept running";
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_THAT(second.err, ::testing::HasSubstr("Tessal is already running on " + (s / "db").string()));

    EXPECT_TRUE(tessal::core::process::alive(*first)) << "the running station goes on";
    // Polled, because the running station may act on the request only after the second process has
    // ended.
    EXPECT_TRUE(spin_until([&] { return slurp(console).find("再次启动，显示已运行的窗口") != std::string::npos; }, 30s))
        << "the running station was asked for its window";
    // A prefix test: the console may have grown, but it must still begin with what it held before.
    // A console started afresh would fail here.
    EXPECT_EQ(slurp(console).rfind(console_before, 0), 0u) << "the running station's console is kept";
    EXPECT_EQ(fs::last_write_time(db), db_written) << "the database was not touched";
    EXPECT_FALSE(fs::exists(s / "db" / "tessal.show")) << "the request was taken";
}

// A station database with one table damaged. Opening the station reads the
// accounts table (to give accounts their web-view ids) but not the servers
// table, which only listing the accounts at boot reads.
void write_damaged_database(const fs::path& folder, const std::string& table) {
    // LocalDb runs inside the test process here, so that process is pointed at the source tree's
    // data for as long as the database is built, and set back afterwards.
    tessal::models::tabledata::detail::set_data_dir(fs::path(TESSAL_SOURCE_ROOT) / "data");
    {
        tessal::models::storefile::LocalDb db(folder);
        for (int i = 0; i < 40; ++i)
            db.accounts->upsert({.host = "http://127.0.0.1:1",
                                 .database = "demo",
                                 .username = "user" + std::to_string(i),
                                 .name = "Cashier " + std::to_string(i)});
        db.close();
    }
    tessal::models::tabledata::detail::set_data_dir({});
    long long page = 0, size = 0;
    {
        SQLite::Database d((folder / "mobile.db").string(), SQLite::OPEN_READWRITE);
        // Moves what is still in the write-ahead log into the main file and empties the log.
        // Otherwise pages in the log could stand in for the damaged one and hide the damage.
        d.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        page = d.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'").getInt64();
        size = d.execAndGet("PRAGMA page_size").getInt64();
    }
    // SQLite numbers pages from 1, and page 1 holds the file header and the schema. Damage there
    // would spoil the whole database and not just one table.
    ASSERT_GT(page, 1);
    std::fstream f(folder / "mobile.db", std::ios::in | std::ios::out | std::ios::binary);
    // Page n starts at byte (n - 1) * size: with pages of 4096 bytes, root page 5 begins at 16384.
    // Opening for both reading and writing keeps the rest of the file, where writing alone would
    // empty it.
    f.seekp((page - 1) * size);
    std::string junk(static_cast<std::size_t>(size), '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// Start-up that fails on the database ends on the boot screen with the reason
// and the database's path, never on an endless spinner. The launcher also
// writes what the boot screen says to its standard error.
TEST(TessalProgramTest, ADatabaseThatCannotBeUsedEndsOnTheBootScreen) {
    const std::string exe = std::string(TESSAL_BINARY_DIR) + "/tessal";
    // Mounting in a namespace of one's own needs rights that a test machine may not give, so it is
    // tried once. The mount vanishes with the namespace when the shell ends.
    const bool can_mount =
        tessal::core::process::run({"unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /mnt"}, {.timeout = 10s})
            .exit_code == 0;
    struct Case {
        // Also names the case's folder, and for the names starting with "dazo_" it is the table to
        // damage.
        const char* name;
        // exe is passed as the shell's "$0". exec puts the station in the shell's place, so the
        // spawned process id is the station's own and the later check that it is alive means the
        // station.
        const char* wrap;  // the shell line that starts the station ("$D" is the data folder)
        // Compared with the output in lower case, so it must be written in lower case here.
        const char* reason;
        bool needs_mount;
    };
    // The read-only case mounts the data folder over itself; the full case covers it with an empty
    // file system of 16 KiB, too small for the new database. Both mounts touch only "$D", so the
    // error file beside it stays writable.
    const Case cases[] = {
        {"dazo_users", "exec \"$0\" 2>\"$ERR\"", "malformed", false},
        {"dazo_server", "exec \"$0\" 2>\"$ERR\"", "malformed", false},
        {"read-only", "mount --bind -o ro \"$D\" \"$D\" && exec \"$0\" 2>\"$ERR\"", "read-only file system", true},
        {"full", "mount -t tmpfs -o size=16k tmpfs \"$D\" && exec \"$0\" 2>\"$ERR\"", "full", true},
        {"foreign", "exec \"$0\" 2>\"$ERR\"", "was not written by this station", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_mount && !can_mount) {
            std::printf("skipped %s: no mount namespace here\n", c.name);
            continue;
        }
        auto s = Display::scratch() / (std::string("bad-db-") + c.name);
        fs::create_directories(s / "home");
        fs::create_directories(s / "db");
        if (std::string(c.name).rfind("dazo_", 0) == 0) write_damaged_database(s / "db", c.name);
        if (std::string(c.name) == "foreign") {
            // A sound SQLite file with a table that is not the station's, so the refusal has to
            // come from what is in it and not from a read error.
            SQLite::Database other((s / "db" / "mobile.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            other.exec(
                "CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT); INSERT INTO moz_places (url) "
                "VALUES ('https://example.com/')");
        }
        // Empty in the cases that start without a database; only the foreign case compares it.
        const std::string db_before = slurp(s / "db" / "mobile.db");
        const fs::path err = s / "stderr.txt";
        std::map<std::string, std::optional<std::string>> env = {{"PELMAR_DB_DIR", (s / "db").string()},
                                                                 {"HOME", (s / "home").string()},
                                                                 {"XDG_DATA_HOME", (s / "data").string()},
                                                                 {"XDG_CACHE_HOME", (s / "cache").string()},
                                                                 {"PELMAR_LANG", "en"},
                                                                 {"D", (s / "db").string()},
                                                                 {"ERR", err.string()}};
        std::vector<std::string> argv{"sh", "-c", c.wrap, exe};
        // unshare replaces itself with the shell it is given, so the process id still ends up as
        // the station's.
        if (c.needs_mount) argv.insert(argv.begin(), {"unshare", "-m"});
        auto pid = tessal::core::process::spawn(argv, {.env = env, .new_session = true, .quiet = true});
        ASSERT_TRUE(pid);
        struct Ender {
            int pid;
            ~Ender() { tessal::core::process::terminate(pid); }
        } ender{*pid};
        const std::string db_line = "Database: " + (s / "db" / "mobile.db").string();
        // Waiting for the line with the path lets the checks below look at a message that has been
        // written, not at a file still empty.
        EXPECT_TRUE(spin_until([&] { return slurp(err).find(db_line) != std::string::npos; }, 60s)) << slurp(err);
        std::string said = slurp(err);
        EXPECT_THAT(said, ::testing::HasSubstr("tessal: Error running app\nThe station could not start: "));
        EXPECT_THAT(tessal::core::text::lower(said), ::testing::HasSubstr(c.reason));
        EXPECT_TRUE(tessal::core::process::alive(*pid)) << "the window stays with the boot screen";
        if (std::string(c.name) == "foreign") {
            // Compared inside EXPECT_TRUE, so a failure prints the message and not the bytes of
            // two databases.
            EXPECT_TRUE(slurp(s / "db" / "mobile.db") == db_before) << "another program's file was changed";
        }
    }
}

// Daily log files on and a file where the logs folder should be: the station
// starts all the same, on the console, and says once why there are no files.
TEST(TessalProgramTest, ALogsFolderThatCannotBeMadeLeavesTheConsole) {
    const std::string exe = std::string(TESSAL_BINARY_DIR) + "/tessal";
    auto s = Display::scratch() / "logs-a-file";
    fs::create_directories(s / "home");
    tessal::models::tabledata::detail::set_data_dir(fs::path(TESSAL_SOURCE_ROOT) / "data");
    {
        tessal::models::storefile::LocalDb db(s / "db");
        // Written straight into the database, which is closed before the station starts and reads
        // it.
        db.settings->set_param("enable_logging", true);
        db.close();
    }
    tessal::models::tabledata::detail::set_data_dir({});
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // station is started.
    std::ofstream(s / "db" / "logs") << "not a folder";
    const fs::path err = s / "stderr.txt";
    const fs::path console = s / "cache" / "tessal" / "console.log";
    std::map<std::string, std::optional<std::string>> env = {{"PELMAR_DB_DIR", (s / "db").string()},
                                                             {"HOME", (s / "home").string()},
                                                             {"XDG_DATA_HOME", (s / "data").string()},
                                                             {"XDG_CACHE_HOME", (s / "cache").string()},
                                                             {"PELMAR_LANG", "en"},
                                                             {"ERR", err.string()}};
    auto pid = tessal::core::process::spawn({"sh", "-c", "exec \"$0\" 2>\"$ERR\"", exe},
                                            {.env = env, .new_session = true, .quiet = true});
    ASSERT_TRUE(pid);
    struct Ender {
        int pid;
        ~Ender() { tessal::core::process::terminate(pid); }
    } ender{*pid};
    ASSERT_TRUE(spin_until([&] { return slurp(console).find("启动进入首页") != std::string::npos; }, 60s))
        << slurp(err);
    const std::string said = slurp(console);
    // The reason is the system's own text for "not a directory", asked for here so that the test
    // follows the C library's wording.
    const std::string line =
        "WARNING core.journalkit: 日志文件无法写入，只写控制台 dir=" + (s / "db" / "logs").string() + ": " +
        std::make_error_code(std::errc::not_a_directory).message();
    // The first and the last place being the same means the line does not occur twice. That also
    // holds when it is missing, as both searches then give npos, so the next check is needed to
    // make it exactly once.
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(slurp(err).find("Error running app"), std::string::npos) << slurp(err);
    EXPECT_TRUE(tessal::core::process::alive(*pid));
    // The station must not have replaced the file with a folder to get its logs.
    EXPECT_TRUE(fs::is_regular_file(s / "db" / "logs"));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Display);
    // GoogleTest owns the Display object added above: it calls SetUp before the first test and
    // TearDown after the last, and deletes it. A fatal failure in SetUp keeps the tests from
    // running without a display.
    return RUN_ALL_TESTS();
}
