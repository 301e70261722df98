// Memory of the station with the web client open, next to a bare GTK +
// WebKitGTK window showing the same page at the same size, in the same run:
// resident and private memory of the UI process and of its WebKit web and
// network processes, median of three starts of each. Private memory is what no other process
// maps: on a machine where other programs run WebKit too it reads lower.
//
// Each run measures the station once its point of sale has loaded (its web
// engine warmed on Home before the click, as always), and again
// after a cashier's walk (Devices, Services, Home, back to the kept point of
// sale); the bare window is measured after it, and again once its view has
// been out of its window and back, as the walk takes the kept shell: what that
// costs the bare window's web process is the engine's, not the station's.
// After the table, the UI process's share is split by kind of mapping (the
// station's code, libraries the bare window does not link, JavaScriptCore,
// memory, files).
//
// usage: station_memory [seconds to settle, default 4] [runs, default 3]
//        TESSAL_MEMORY_WRAP="heaptrack -o /tmp/st" station_memory   (a profiler before the station)
//        TESSAL_MEMORY_SHOTS=DIR station_memory   (a screenshot at each stop of the walk)
//        TESSAL_MEMORY_WALKS=N station_memory     (the walk N times over, to see what grows)
//        TESSAL_MEMORY_SMAPS=DIR station_memory   (each measured process's smaps kept in DIR)
//        TESSAL_MEMORY_STOPS=1 station_memory     (the station's memory at each stop of the walk)
//
// The bare window is its own program (bench/bare_window.cpp, GTK and WebKitGTK
// only, WebKit's default settings) on the same Xvfb, with the rendering
// workaround's environment the station would set for itself on this machine:
// what the station's own settings of its view cost is in its side's figure.
#include <signal.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/station_desk.hpp"
#include "core/desktop/gtkpane.hpp"
#include "tests/e2e/desktop.hpp"
#include "tests/fixtures/fake_dazo.hpp"

namespace fs = std::filesystem;
namespace e2e = tessal::tests::e2e;
namespace gtkpane = tessal::core::gtkpane;
using tessal::bench::comm_of;
using tessal::bench::proc_text;
using tessal::bench::read_file;
using namespace std::chrono_literals;

namespace {

// Resident and private memory, without the X shared-memory images (kept apart
// in xshm_kb). Those segments are the X server's too, and how much of them is
// touched follows how quickly the server takes the images: the same bare
// window reads anywhere from 5 to 130 MB of them from one start to the next.
// Private memory counts clean file pages that no other process maps at that
// moment, so it moves with whatever else runs WebKit on the machine; dirty_kb
// (private dirty pages alone) does not.
struct Memory {
    long rss_kb = 0, private_kb = 0, xshm_kb = 0, dirty_kb = 0;
    std::map<std::string, long> rss_by_file;  // resident kB by mapped file; "" for the heap and anonymous memory
};

Memory memory_of(pid_t pid) {
    std::istringstream f(proc_text("/proc/" + std::to_string(pid) + "/smaps"));
    Memory m;
    bool xshm = false;
    std::string file;
    auto kb = [](const std::string& line, std::size_t at) { return std::strtol(line.c_str() + at, nullptr, 10); };
    for (std::string line; std::getline(f, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
            xshm = line.find("/SYSV") != std::string::npos;
            // address, permissions, offset, device, inode, then the file ("[heap]", "[stack]" or none for memory)
            std::istringstream head(line);
            std::string field;
            for (int i = 0; i < 5; ++i) head >> field;
            // A mapping without a file leaves the stream at its end, where getline keeps the previous name.
            file.clear();
            std::getline(head >> std::ws, file);
            if (file.empty() || file.front() == '[') file.clear();
        } else if (line.rfind("Rss:", 0) == 0) {
            (xshm ? m.xshm_kb : m.rss_kb) += kb(line, 4);
            if (!xshm) m.rss_by_file[file] += kb(line, 4);
        } else if (!xshm && line.rfind("Private_Clean:", 0) == 0) {
            m.private_kb += kb(line, 14);
        } else if (!xshm && line.rfind("Private_Dirty:", 0) == 0) {
            m.private_kb += kb(line, 14);
            m.dirty_kb += kb(line, 14);
        }
    }
    return m;
}

// One side's processes: its UI process and WebKit's web and network processes below it.
struct Sample {
    Memory ui, web, net;
    std::vector<pid_t> pids;
};

// The UI process (root) and every WebKit process below it. With
// TESSAL_MEMORY_SMAPS=DIR each process's smaps is kept as DIR/<label>-<comm>-<pid>.
Sample tree_memory(pid_t root, const std::string& label = {}) {
    Sample sample;
    sample.pids = {root};
    std::map<pid_t, pid_t> parent;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            const std::string s = proc_text(std::string("/proc/") + e->d_name + "/stat");
            const auto close = s.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(s.substr(close + 2));
            char state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parent[pid] = ppid;
        }
        ::closedir(d);
    }
    auto below = [&](pid_t pid) {
        for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
            if (p == root) return true;
        return false;
    };
    const char* smaps_to = std::getenv("TESSAL_MEMORY_SMAPS");
    auto keep = [&](pid_t pid) {
        if (!smaps_to || label.empty()) return;
        // Read, not copied: the kernel gives proc files a size of 0.
        std::ofstream(fs::path(smaps_to) / (label + "-" + comm_of(pid) + "-" + std::to_string(pid)))
            << proc_text("/proc/" + std::to_string(pid) + "/smaps");
    };
    sample.ui = memory_of(root);
    keep(root);
    for (const auto& [pid, pp] : parent) {
        const std::string comm = comm_of(pid);
        if (pid == root || !below(pid) || comm.rfind("WebKit", 0) != 0) continue;
        sample.pids.push_back(pid);
        keep(pid);
        Memory& into = comm.rfind("WebKitNetwork", 0) == 0 ? sample.net : sample.web;
        const Memory m = memory_of(pid);
        into.rss_kb += m.rss_kb;
        into.private_kb += m.private_kb;
        into.xshm_kb += m.xshm_kb;
        into.dirty_kb += m.dirty_kb;
    }
    return sample;
}

long median(std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Pages a process shares with another count as shared, not private: the
// next start waits until every process of this one is gone.
void wait_gone(const std::vector<pid_t>& pids) {
    e2e::wait_for(
        [&] {
            return std::none_of(pids.begin(), pids.end(),
                                [](pid_t p) { return fs::exists("/proc/" + std::to_string(p)); });
        },
        20s, 20ms);
}

std::size_t loads(const tessal::tests::FakeDazo& dazo) {
    std::size_t n = 0;
    for (const auto& r : dazo.requests_to("/done"))
        if (r.query.count("kind") && r.query.at("kind") == "loaded") ++n;
    return n;
}

// Where the station's UI process holds more than the bare window's, by kind of
// mapping: what the station can shed and what it cannot without leaving out a
// library it needs.
struct UiParts {
    long own_code = 0;          // the station's executable
    long own_libraries = 0;     // libraries the bare window does not map at all
    long jsc = 0;               // JavaScriptCore: a VM of the UI process's own
    long shared_libraries = 0;  // other libraries both map, touched more or less by the station
    long memory = 0;            // heap, stacks and anonymous memory
    long files = 0;             // fonts, caches and other mapped files
    std::map<std::string, long> own_by_library;
};

UiParts ui_parts(const Memory& station, const Memory& bare, const std::string& exe_name) {
    UiParts p;
    std::set<std::string> names;
    for (const auto& [f, kb] : station.rss_by_file) names.insert(f);
    for (const auto& [f, kb] : bare.rss_by_file) names.insert(f);
    for (const std::string& f : names) {
        const auto s = station.rss_by_file.find(f), b = bare.rss_by_file.find(f);
        const long over =
            (s == station.rss_by_file.end() ? 0 : s->second) - (b == bare.rss_by_file.end() ? 0 : b->second);
        const std::string base = fs::path(f).filename().string();
        if (f.empty()) p.memory += over;
        else if (base == exe_name) p.own_code += over;
        else if (base.find("libjavascriptcoregtk") == 0) p.jsc += over;
        else if (base.find(".so") != std::string::npos && b == bare.rss_by_file.end()) {
            p.own_libraries += over;
            p.own_by_library[base] += over;
        } else if (base.find(".so") != std::string::npos) p.shared_libraries += over;
        else p.files += over;
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const double settle = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 4.0;
    const tessal::bench::Scratch scratch_dir("tessal-memory-");
    const fs::path& scratch = scratch_dir.path;
    // Outside the scratch folder, which goes when the bench ends.
    const fs::path failed_shot = fs::current_path() / "station_memory-failed.png";

    // What the station decides for itself from this machine's adapter, the bare window is given.
    gtkpane::apply_webkit_dmabuf_workaround();
    tessal::tests::FakeDazo dazo;
    dazo.set_reply("/web", tessal::tests::FakeReply::html(tessal::bench::POS_PAGE));
    e2e::Desktop desk(1600, 900, scratch / "desktop");

    auto env_for = [&](const fs::path& home) { return tessal::bench::desk_env(desk, home); };
    std::vector<std::string> prefix;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) prefix = {"dbus-run-session", "--"};

    std::vector<Sample> at_start, after_walk, bare_side, bare_shown_again;
    const int runs = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 3;
    for (int run = 1; run <= runs; ++run) {
        // The station, with an account a cashier has logged in before: one click on its card opens the shell.
        const fs::path home = scratch / ("station-" + std::to_string(run));
        auto env = env_for(home);
        tessal::bench::seed_account(home, dazo);
        std::vector<std::string> argv = prefix;
        if (const char* wrap = std::getenv("TESSAL_MEMORY_WRAP")) {
            std::istringstream words(wrap);
            for (std::string w; words >> w;) argv.push_back(w);
        }
        argv.push_back(TESSAL_EXE);
        const std::size_t before = loads(dazo);
        e2e::Child station(argv, env, home / "station.out", home / "station.log");
        const bool home_shown = tessal::bench::wait_home(home / "station.log", 90s);
        std::this_thread::sleep_for(1500ms);  // the maximised layout settles
        if (!home_shown) {
            std::fprintf(stderr, "the station did not show its home screen\n%s\n",
                         read_file(home / "station.log").c_str());
            return 1;
        }
        bool opened = false;
        for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
            desk.click(tessal::bench::CARD_X, tessal::bench::CARD_Y);  // the account's card
            opened = e2e::wait_for([&] { return loads(dazo) > before; }, 3s, 20ms);
        }
        if (!opened) {
            desk.screenshot(failed_shot);
            std::fprintf(stderr, "the shell did not open (the screen: %s)\n", failed_shot.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        if (const char* shots = std::getenv("TESSAL_MEMORY_SHOTS"))
            desk.screenshot(fs::path(shots) / ("run" + std::to_string(run) + "-shell.png"));
        const pid_t ui_pid = tessal::bench::pid_named_below(station.pid(), "tessal");
        at_start.push_back(tree_memory(ui_pid, "run" + std::to_string(run) + "-station"));

        // A cashier's walk: Devices, Services, Home, and the account's card back to the kept point of sale.
        const std::size_t loaded = loads(dazo);
        auto log_count = [&](const std::string& needle) {
            const std::string log = read_file(home / "station.log");
            std::size_t n = 0;
            for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
            return n;
        };
        struct Stop {
            int x, y;
            const char* route;
        };
        const int walks =
            std::getenv("TESSAL_MEMORY_WALKS") ? std::max(1, std::atoi(std::getenv("TESSAL_MEMORY_WALKS"))) : 1;
        std::vector<Stop> road;
        for (int w = 0; w < walks; ++w)
            road.insert(road.end(),
                        {Stop{35, 270, "→ /devices"}, Stop{35, 195, "→ /services"}, Stop{35, 120, "→ /home"},
                         Stop{tessal::bench::CARD_X, tessal::bench::CARD_Y, "复用壳 WebView"}});
        for (const Stop& stop : road) {
            const std::size_t seen = log_count(stop.route);
            bool reached = false;
            for (int attempt = 0; attempt < 10 && !reached; ++attempt) {
                desk.click(stop.x, stop.y);
                reached = e2e::wait_for([&] { return log_count(stop.route) > seen; }, 5s, 20ms);
            }
            if (!reached) {
                desk.screenshot(failed_shot);
                std::fprintf(stderr, "the walk did not reach %s (the screen: %s)\n", stop.route, failed_shot.c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(settle / 2));
            if (std::getenv("TESSAL_MEMORY_STOPS")) {
                const Sample m = tree_memory(ui_pid);
                std::printf("  at %s: UI %ld, web %ld, network %ld MB RSS\n", stop.route, m.ui.rss_kb / 1024,
                            m.web.rss_kb / 1024, m.net.rss_kb / 1024);
            }
            if (const char* shots = std::getenv("TESSAL_MEMORY_SHOTS"))
                desk.screenshot(fs::path(shots) / ("run" + std::to_string(run) + "-" + std::to_string(stop.x) + "-" +
                                                   std::to_string(stop.y) + ".png"));
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        if (loads(dazo) != loaded) {
            std::fprintf(stderr, "the point of sale was loaded again on the way back\n");
            return 1;
        }
        after_walk.push_back(tree_memory(ui_pid, "run" + std::to_string(run) + "-walked"));
        station.stop();
        wait_gone(after_walk.back().pids);

        // The bare window with the same page.
        const fs::path bare_home = scratch / ("bare-" + std::to_string(run));
        auto bare_env = env_for(bare_home);
        const std::size_t bare_before = loads(dazo);
        tessal::bench::pass_rendering_env(bare_env);
        std::vector<std::string> bare_argv = prefix;
        bare_argv.insert(bare_argv.end(), {TESSAL_BARE_WINDOW, dazo.base_url() + "/web"});
        e2e::Child bare(bare_argv, bare_env, bare_home / "out", bare_home / "err");
        if (!e2e::wait_for([&] { return loads(dazo) > bare_before; }, 60s, 20ms)) {
            std::fprintf(stderr, "the bare window did not load the page\n%s\n", read_file(bare_home / "err").c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        if (const char* shots = std::getenv("TESSAL_MEMORY_SHOTS"))
            desk.screenshot(fs::path(shots) / ("run" + std::to_string(run) + "-bare.png"));
        const pid_t bare_ui = tessal::bench::pid_named_below(bare.pid(), "bare_window");
        bare_side.push_back(tree_memory(bare_ui, "run" + std::to_string(run) + "-bare"));
        // The engine's own share of the walk: the bare view out of its window and back, as the kept shell goes.
        auto bare_says = [&](int sig, const std::string& word) {
            auto lines = [&] {
                const std::string out = read_file(bare_home / "out");
                return std::count(out.begin(), out.end(), '\n');
            };
            const auto seen = lines();
            ::kill(bare_ui, sig);
            return e2e::wait_for(
                [&] {
                    const std::string out = read_file(bare_home / "out");
                    return lines() > seen && out.size() > word.size() &&
                           out.compare(out.size() - word.size() - 1, std::string::npos, word + "\n") == 0;
                },
                20s, 20ms);
        };
        if (!bare_says(SIGUSR1, "out")) {
            std::fprintf(stderr, "the bare window did not take its view out\n");
            return 1;
        }
        std::this_thread::sleep_for(
            std::chrono::duration<double>(settle * 1.5));  // as long as the walk keeps the shell out
        if (!bare_says(SIGUSR2, "back")) {
            std::fprintf(stderr, "the bare window did not put its view back\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        bare_shown_again.push_back(tree_memory(bare_ui, "run" + std::to_string(run) + "-bare-again"));
        bare.stop();
        wait_gone(bare_shown_again.back().pids);
        auto line = [](const Sample& m) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "UI %ld/%ld, web %ld/%ld, network %ld/%ld, X shm %ld", m.ui.rss_kb / 1024,
                          m.ui.private_kb / 1024, m.web.rss_kb / 1024, m.web.private_kb / 1024, m.net.rss_kb / 1024,
                          m.net.private_kb / 1024, (m.ui.xshm_kb + m.web.xshm_kb + m.net.xshm_kb) / 1024);
            return std::string(buf);
        };
        std::printf("run %d (MB RSS/private): station %s | after walk %s | bare %s\n", run,
                    line(at_start.back()).c_str(), line(after_walk.back()).c_str(), line(bare_side.back()).c_str());
        std::fflush(stdout);
    }
    auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    // Each column is its own median; the totals are the median of each run's total.
    auto col = [](const std::vector<Sample>& v, auto field) {
        std::vector<long> x;
        for (const Sample& m : v) x.push_back(field(m));
        return median(x);
    };
    auto rss = [](const Sample& m) { return m.ui.rss_kb + m.web.rss_kb + m.net.rss_kb; };
    auto priv = [](const Sample& m) { return m.ui.private_kb + m.web.private_kb + m.net.private_kb; };
    auto xshm = [](const Sample& m) { return m.ui.xshm_kb + m.web.xshm_kb + m.net.xshm_kb; };
    auto dirty = [](const Sample& m) { return m.ui.dirty_kb + m.web.dirty_kb + m.net.dirty_kb; };
    std::printf("\nmedian of %d, web client open, same page and window (MB; X shared images apart):\n", runs);
    std::printf("%-11s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "", "UI RSS", "UI priv", "web RSS", "web priv",
                "net RSS", "net priv", "RSS", "private", "dirty", "X shm");
    auto row = [&](const char* name, const std::vector<Sample>& v) {
        std::printf("%-11s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f\n", name,
                    mb(col(v, [](const Sample& m) { return m.ui.rss_kb; })),
                    mb(col(v, [](const Sample& m) { return m.ui.private_kb; })),
                    mb(col(v, [](const Sample& m) { return m.web.rss_kb; })),
                    mb(col(v, [](const Sample& m) { return m.web.private_kb; })),
                    mb(col(v, [](const Sample& m) { return m.net.rss_kb; })),
                    mb(col(v, [](const Sample& m) { return m.net.private_kb; })), mb(col(v, rss)), mb(col(v, priv)),
                    mb(col(v, dirty)), mb(col(v, xshm)));
    };
    row("station", at_start);
    row("after walk", after_walk);
    row("bare", bare_side);
    const long b_rss = col(bare_side, rss), b_priv = col(bare_side, priv), b_dirty = col(bare_side, dirty);
    auto over = [&](const char* when, const std::vector<Sample>& v) {
        const double over_rss = mb(col(v, rss) - b_rss), over_priv = mb(col(v, priv) - b_priv),
                     over_dirty = mb(col(v, dirty) - b_dirty);
        std::printf(
            "station over bare %s: %+.1f MB RSS, %+.1f MB private, %+.1f MB dirty (target <= +20 MB each: %s)\n", when,
            over_rss, over_priv, over_dirty, over_rss <= 20 && over_priv <= 20 && over_dirty <= 20 ? "met" : "NOT met");
    };
    over("at start", at_start);
    over("after walk", after_walk);

    // The UI process's share, by kind of mapping, each the median of the runs' differences.
    std::vector<UiParts> parts;
    for (std::size_t i = 0; i < at_start.size() && i < bare_side.size(); ++i)
        parts.push_back(ui_parts(at_start[i].ui, bare_side[i].ui, fs::path(TESSAL_EXE).filename().string()));
    auto part = [&](long UiParts::*field) {
        std::vector<long> x;
        for (const UiParts& p : parts) x.push_back(p.*field);
        return mb(median(x));
    };
    std::printf("\nUI process, station over bare at start (MB RSS, median of %d):\n", runs);
    std::printf("  the station's own code %+.1f\n", part(&UiParts::own_code));
    std::printf("  libraries the bare window does not link %+.1f:", part(&UiParts::own_libraries));
    if (!parts.empty()) {
        std::vector<std::pair<long, std::string>> libs;
        for (const auto& [name, kb] : parts[parts.size() / 2].own_by_library) libs.push_back({kb, name});
        std::sort(libs.rbegin(), libs.rend());
        for (std::size_t i = 0; i < libs.size() && i < 6; ++i)
            std::printf("%s %s %.1f", i ? "," : "", libs[i].second.c_str(), mb(libs[i].first));
    }
    std::printf("\n  JavaScriptCore (a VM in the UI process) %+.1f\n", part(&UiParts::jsc));
    std::printf("  other libraries, touched more %+.1f\n", part(&UiParts::shared_libraries));
    std::printf("  heap, stacks and anonymous memory %+.1f\n", part(&UiParts::memory));
    std::printf("  fonts and other files %+.1f\n", part(&UiParts::files));
    auto grown = [&](auto field) {
        std::vector<long> x;
        for (std::size_t i = 0; i < at_start.size() && i < after_walk.size(); ++i)
            x.push_back(field(after_walk[i]) - field(at_start[i]));
        return mb(median(x));
    };
    std::printf("grown across the walk (MB RSS): UI %+.1f, web %+.1f, network %+.1f\n",
                grown([](const Sample& m) { return m.ui.rss_kb; }), grown([](const Sample& m) { return m.web.rss_kb; }),
                grown([](const Sample& m) { return m.net.rss_kb; }));
    auto bare_grown = [&](auto field) {
        std::vector<long> x;
        for (std::size_t i = 0; i < bare_side.size() && i < bare_shown_again.size(); ++i)
            x.push_back(field(bare_shown_again[i]) - field(bare_side[i]));
        return mb(median(x));
    };
    std::printf(
        "the bare window's view out of its window and back, as the walk takes the kept shell (MB RSS): UI %+.1f, "
        "web %+.1f, network %+.1f\n",
        bare_grown([](const Sample& m) { return m.ui.rss_kb; }),
        bare_grown([](const Sample& m) { return m.web.rss_kb; }),
        bare_grown([](const Sample& m) { return m.net.rss_kb; }));
    if (!bare_shown_again.empty()) {
        const double over_rss = mb(col(after_walk, rss) - col(bare_shown_again, rss)),
                     over_priv = mb(col(after_walk, priv) - col(bare_shown_again, priv)),
                     over_dirty = mb(col(after_walk, dirty) - col(bare_shown_again, dirty));
        std::printf(
            "station after walk over the bare window after its view was out and back: %+.1f MB RSS, %+.1f MB private, "
            "%+.1f MB dirty\n",
            over_rss, over_priv, over_dirty);
    }
    return 0;
}
