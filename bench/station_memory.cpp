// Memory of the station with the web client open, next to a bare GTK +
// WebKitGTK window showing the same page at the same size, in the same run:
// resident and private memory of the UI process and of its WebKit processes,
// median of three starts of each. Private memory is what no other process
// maps: on a machine where other programs run WebKit too it reads lower.
//
// Each run measures the station once its point of sale has loaded, and again
// after a cashier's walk (Devices, Services, Home, back to the kept point of
// sale); the bare window is measured after it.
//
// usage: station_memory [seconds to settle, default 4] [runs, default 3]
//        TESSAL_MEMORY_WRAP="heaptrack -o /tmp/st" station_memory   (a profiler before the station)
//        TESSAL_MEMORY_SHOTS=DIR station_memory   (a screenshot at each stop of the walk)
//        TESSAL_MEMORY_WALKS=N station_memory     (the walk N times over, to see what grows)
//        station_memory --bare URL     (the reference window itself)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/desktop/gtkpane.hpp"
#include "models/storefile.hpp"
#include "tests/e2e/desktop.hpp"
#include "tests/fixtures/fake_dazo.hpp"

namespace fs = std::filesystem;
namespace e2e = tessal::tests::e2e;
using namespace std::chrono_literals;

namespace {

// A page like the point of sale's: text, a drawn canvas, a script that says it loaded.
const char* PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>Point of Sale</title>
<style>body{font-family:sans-serif;margin:24px} .order{font-size:20px}</style></head>
<body><h1>Point of Sale</h1><p class="order">Order 00012-003-0001 &middot; Table 4</p><canvas id="r" width="576" height="760"></canvas>
<script>
window.addEventListener('load', function () {
  const c = document.getElementById('r'), g = c.getContext('2d');
  g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
  g.fillStyle = '#000'; g.font = 'bold 40px sans-serif'; g.fillText('CORNER BAKERY', 150, 60);
  for (let i = 0; i < 60; i++) g.fillRect(60 + i * 8, 540, (i * 7) % 3 + 2, 110);
  setTimeout(function () { const x = new XMLHttpRequest(); x.open('GET', '/done?kind=loaded', false); x.send(); }, 300);
});
</script></body></html>)";

// The reference window is set up as the station sets its own up on this
// machine (the virtual-adapter rendering workaround), nothing more.
int bare_window(const std::string& url) {
    tessal::core::gtkpane::apply_webkit_dmabuf_workaround();
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    gtk_window_maximize(GTK_WINDOW(window));
    WebKitSettings* settings = webkit_settings_new();
    if (const char* v = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"); v && std::string(v) != "0")
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

struct Memory {
    long rss_kb = 0, private_kb = 0;
};

long field_kb(const std::string& file, const std::string& key) {
    std::ifstream f(file);
    std::string line;
    long total = 0;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) total += std::strtol(line.c_str() + key.size(), nullptr, 10);
    return total;
}

Memory memory_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    return {field_kb(dir + "/status", "VmRSS:"),
            field_kb(dir + "/smaps_rollup", "Private_Clean:") + field_kb(dir + "/smaps_rollup", "Private_Dirty:")};
}

std::string comm_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string c;
    std::getline(f, c);
    return c;
}

// The UI process (root) and every WebKit process below it; `pids` gets them all.
std::pair<Memory, Memory> tree_memory(pid_t root, std::vector<pid_t>& pids) {
    pids = {root};
    std::map<pid_t, pid_t> parent;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
            std::string s((std::istreambuf_iterator<char>(f)), {});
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
    Memory ui = memory_of(root), web;
    for (const auto& [pid, pp] : parent) {
        if (pid == root || !below(pid) || comm_of(pid).rfind("WebKit", 0) != 0) continue;
        pids.push_back(pid);
        Memory m = memory_of(pid);
        web.rss_kb += m.rss_kb;
        web.private_kb += m.private_kb;
    }
    return {ui, web};
}

// The station's own process below `root` (dbus-run-session or a profiler may sit between).
pid_t station_ui_pid(pid_t root) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0 || comm_of(pid) != "tessal") continue;
        for (pid_t p = pid; p > 1;) {
            if (p == root) return pid;
            std::ifstream f("/proc/" + std::to_string(p) + "/stat");
            std::string s((std::istreambuf_iterator<char>(f)), {});
            const auto close = s.rfind(')');
            if (close == std::string::npos) break;
            std::istringstream rest(s.substr(close + 2));
            char state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            p = ppid;
        }
    }
    return root;
}

long median(std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Pages a process shares with another count as shared, not private: the
// next start waits until every process of this one is gone.
void wait_gone(const std::vector<pid_t>& pids) {
    e2e::wait_for([&] {
        return std::none_of(pids.begin(), pids.end(), [](pid_t p) { return fs::exists("/proc/" + std::to_string(p)); });
    }, 20s, 20ms);
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::size_t loads(const tessal::tests::FakeDazo& dazo) {
    std::size_t n = 0;
    for (const auto& r : dazo.requests_to("/done"))
        if (r.query.count("kind") && r.query.at("kind") == "loaded") ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--bare") return bare_window(argv[2]);
    const double settle = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 4.0;
    const fs::path scratch = fs::temp_directory_path() / ("tessal-memory-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{scratch};

    tessal::tests::FakeDazo dazo;
    dazo.set_reply("/web", tessal::tests::FakeReply::html(PAGE));
    e2e::Desktop desk(1600, 900, scratch / "desktop");

    auto env_for = [&](const fs::path& home) {
        fs::create_directories(home / "data");
        std::map<std::string, std::string> env{
            {"DISPLAY", desk.display()},
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_RUNTIME_DIR", ""},
            {"PELMAR_DB_DIR", (home / "data").string()},
            {"PELMAR_LANG", "en"},
            {"LC_ALL", "C.UTF-8"},
            {"NO_AT_BRIDGE", "1"},
            {"WAYLAND_DISPLAY", ""},
        };
        return env;
    };
    std::vector<std::string> prefix;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) prefix = {"dbus-run-session", "--"};

    std::vector<long> walk_ui_rss, walk_ui_priv, walk_web_rss, walk_web_priv;
    std::vector<long> st_ui_rss, st_ui_priv, st_web_rss, st_web_priv, bare_ui_rss, bare_ui_priv, bare_web_rss, bare_web_priv;
    const int runs = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 3;
    for (int run = 1; run <= runs; ++run) {
        // The station, with an account a cashier has logged in before: one click on its card opens the shell.
        const fs::path home = scratch / ("station-" + std::to_string(run));
        auto env = env_for(home);
        {
            tessal::models::storefile::LocalDb db(home / "data");
            db.accounts->upsert({.host = dazo.base_url() + "/", .database = "demo", .username = "admin",
                                 .name = "Mitchell Admin", .uid = 2, .session_id = dazo.open_session(2)});
        }
        std::vector<std::string> argv = prefix;
        if (const char* wrap = std::getenv("TESSAL_MEMORY_WRAP")) {
            std::istringstream words(wrap);
            for (std::string w; words >> w;) argv.push_back(w);
        }
        argv.push_back(TESSAL_EXE);
        const std::size_t before = loads(dazo);
        e2e::Child station(argv, env, home / "station.out", home / "station.log");
        const bool home_shown = e2e::wait_for([&] { return read_file(home / "station.log").find("→ /home") != std::string::npos; }, 90s, 20ms);
        std::this_thread::sleep_for(1500ms);  // the maximised layout settles
        if (!home_shown) {
            std::fprintf(stderr, "the station did not show its home screen\n%s\n", read_file(home / "station.log").c_str());
            return 1;
        }
        bool opened = false;
        for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
            desk.click(907, 246);  // the account's card
            opened = e2e::wait_for([&] { return loads(dazo) > before; }, 3s, 20ms);
        }
        if (!opened) {
            desk.screenshot(scratch / "failed.png");
            std::fprintf(stderr, "the shell did not open\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        if (const char* shots = std::getenv("TESSAL_MEMORY_SHOTS"))
            desk.screenshot(fs::path(shots) / ("run" + std::to_string(run) + "-shell.png"));
        const pid_t ui_pid = station_ui_pid(station.pid());
        std::vector<pid_t> pids;
        auto [ui, web] = tree_memory(ui_pid, pids);
        st_ui_rss.push_back(ui.rss_kb);
        st_ui_priv.push_back(ui.private_kb);
        st_web_rss.push_back(web.rss_kb);
        st_web_priv.push_back(web.private_kb);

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
        const int walks = std::getenv("TESSAL_MEMORY_WALKS") ? std::max(1, std::atoi(std::getenv("TESSAL_MEMORY_WALKS"))) : 1;
        std::vector<Stop> road;
        for (int w = 0; w < walks; ++w)
            road.insert(road.end(), {Stop{35, 270, "→ /devices"}, Stop{35, 195, "→ /services"}, Stop{35, 120, "→ /home"},
                                     Stop{907, 246, "复用壳 WebView"}});
        for (const Stop& stop : road) {
            const std::size_t seen = log_count(stop.route);
            bool reached = false;
            for (int attempt = 0; attempt < 10 && !reached; ++attempt) {
                desk.click(stop.x, stop.y);
                reached = e2e::wait_for([&] { return log_count(stop.route) > seen; }, 5s, 20ms);
            }
            if (!reached) {
                desk.screenshot(scratch / "failed.png");
                std::fprintf(stderr, "the walk did not reach %s\n", stop.route);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(settle / 2));
            if (const char* shots = std::getenv("TESSAL_MEMORY_SHOTS"))
                desk.screenshot(fs::path(shots) / ("run" + std::to_string(run) + "-" + std::to_string(stop.x) + "-" +
                                                   std::to_string(stop.y) + ".png"));
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        if (loads(dazo) != loaded) {
            std::fprintf(stderr, "the point of sale was loaded again on the way back\n");
            return 1;
        }
        auto [wui, wweb] = tree_memory(ui_pid, pids);
        station.stop();
        wait_gone(pids);
        walk_ui_rss.push_back(wui.rss_kb);
        walk_ui_priv.push_back(wui.private_kb);
        walk_web_rss.push_back(wweb.rss_kb);
        walk_web_priv.push_back(wweb.private_kb);

        // The bare window with the same page.
        const fs::path bare_home = scratch / ("bare-" + std::to_string(run));
        auto bare_env = env_for(bare_home);
        const std::size_t bare_before = loads(dazo);
        e2e::Child bare({"/proc/self/exe", "--bare", dazo.base_url() + "/web"}, bare_env, bare_home / "out", bare_home / "err");
        if (!e2e::wait_for([&] { return loads(dazo) > bare_before; }, 60s, 20ms)) {
            std::fprintf(stderr, "the bare window did not load the page\n%s\n", read_file(bare_home / "err").c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(settle));
        if (const char* shots = std::getenv("TESSAL_MEMORY_SHOTS"))
            desk.screenshot(fs::path(shots) / ("run" + std::to_string(run) + "-bare.png"));
        auto [bui, bweb] = tree_memory(bare.pid(), pids);
        bare.stop();
        wait_gone(pids);
        bare_ui_rss.push_back(bui.rss_kb);
        bare_ui_priv.push_back(bui.private_kb);
        bare_web_rss.push_back(bweb.rss_kb);
        bare_web_priv.push_back(bweb.private_kb);
        std::printf("run %d: station UI %ld/%ld MB, web %ld/%ld MB | after walk UI %ld/%ld MB, web %ld/%ld MB | bare UI %ld/%ld MB, "
                    "web %ld/%ld MB (RSS/private)\n",
                    run, ui.rss_kb / 1024, ui.private_kb / 1024, web.rss_kb / 1024, web.private_kb / 1024,
                    wui.rss_kb / 1024, wui.private_kb / 1024, wweb.rss_kb / 1024, wweb.private_kb / 1024,
                    bui.rss_kb / 1024, bui.private_kb / 1024, bweb.rss_kb / 1024, bweb.private_kb / 1024);
    }
    auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    const long b_rss = median(bare_ui_rss) + median(bare_web_rss), b_priv = median(bare_ui_priv) + median(bare_web_priv);
    std::printf("\nmedian of %d, web client open, same page and window:\n", runs);
    std::printf("%-11s %10s %10s %10s %10s %10s %10s\n", "", "UI RSS", "UI priv", "web RSS", "web priv", "RSS", "private");
    auto row = [&](const char* name, const std::vector<long>& ur, const std::vector<long>& up, const std::vector<long>& wr,
                   const std::vector<long>& wp) {
        std::printf("%-11s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", name, mb(median(ur)), mb(median(up)),
                    mb(median(wr)), mb(median(wp)), mb(median(ur) + median(wr)), mb(median(up) + median(wp)));
    };
    row("station", st_ui_rss, st_ui_priv, st_web_rss, st_web_priv);
    row("after walk", walk_ui_rss, walk_ui_priv, walk_web_rss, walk_web_priv);
    row("bare", bare_ui_rss, bare_ui_priv, bare_web_rss, bare_web_priv);
    bool met = true;
    auto over = [&](const char* when, long rss, long priv) {
        const double over_rss = mb(rss - b_rss), over_priv = mb(priv - b_priv);
        met = met && over_rss <= 20 && over_priv <= 20;
        std::printf("station over bare %s: %+.1f MB RSS, %+.1f MB private (target <= +20 MB: %s)\n", when, over_rss,
                    over_priv, over_rss <= 20 && over_priv <= 20 ? "met" : "NOT met");
    };
    over("at start", median(st_ui_rss) + median(st_web_rss), median(st_ui_priv) + median(st_web_priv));
    over("after walk", median(walk_ui_rss) + median(walk_web_rss), median(walk_ui_priv) + median(walk_web_priv));
    return 0;
}
