// Memory of the station with the web client open, next to a bare GTK +
// WebKitGTK window showing the same page at the same size, in the same run:
// resident and private memory of the UI process and of its WebKit processes,
// median of three starts of each. Private memory is what no other process
// maps: on a machine where other programs run WebKit too it reads lower.
//
// usage: station_memory [seconds to settle, default 4]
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

#include "core/gtkpane.hpp"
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

    std::vector<long> st_ui_rss, st_ui_priv, st_web_rss, st_web_priv, bare_ui_rss, bare_ui_priv, bare_web_rss, bare_web_priv;
    for (int run = 1; run <= 3; ++run) {
        // The station, with an account a cashier has logged in before: one click on its card opens the shell.
        const fs::path home = scratch / ("station-" + std::to_string(run));
        auto env = env_for(home);
        {
            tessal::models::storefile::LocalDb db(home / "data");
            db.accounts->upsert({.host = dazo.base_url() + "/", .database = "demo", .username = "admin",
                                 .name = "Mitchell Admin", .uid = 2, .session_id = dazo.open_session(2)});
        }
        std::vector<std::string> argv = prefix;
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
        pid_t ui_pid = station.pid();
        // Under dbus-run-session the station is its child.
        if (!prefix.empty())
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const pid_t pid = std::atoi(entry.path().filename().c_str());
                if (pid > 0 && comm_of(pid) == "tessal") {
                    std::ifstream f(entry.path() / "stat");
                    std::string s((std::istreambuf_iterator<char>(f)), {});
                    std::istringstream rest(s.substr(s.rfind(')') + 2));
                    char state;
                    pid_t ppid = 0;
                    rest >> state >> ppid;
                    if (ppid == station.pid()) ui_pid = pid;
                }
            }
        std::vector<pid_t> pids;
        auto [ui, web] = tree_memory(ui_pid, pids);
        station.stop();
        wait_gone(pids);
        st_ui_rss.push_back(ui.rss_kb);
        st_ui_priv.push_back(ui.private_kb);
        st_web_rss.push_back(web.rss_kb);
        st_web_priv.push_back(web.private_kb);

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
        auto [bui, bweb] = tree_memory(bare.pid(), pids);
        bare.stop();
        wait_gone(pids);
        bare_ui_rss.push_back(bui.rss_kb);
        bare_ui_priv.push_back(bui.private_kb);
        bare_web_rss.push_back(bweb.rss_kb);
        bare_web_priv.push_back(bweb.private_kb);
        std::printf("run %d: station UI %ld/%ld MB, web %ld/%ld MB | bare UI %ld/%ld MB, web %ld/%ld MB (RSS/private)\n", run,
                    ui.rss_kb / 1024, ui.private_kb / 1024, web.rss_kb / 1024, web.private_kb / 1024, bui.rss_kb / 1024,
                    bui.private_kb / 1024, bweb.rss_kb / 1024, bweb.private_kb / 1024);
    }
    auto mb = [](long kb) { return static_cast<double>(kb) / 1024.0; };
    const long st_rss = median(st_ui_rss) + median(st_web_rss), st_priv = median(st_ui_priv) + median(st_web_priv);
    const long b_rss = median(bare_ui_rss) + median(bare_web_rss), b_priv = median(bare_ui_priv) + median(bare_web_priv);
    std::printf("\nmedian of 3, web client open, same page and window:\n");
    std::printf("%-10s %10s %10s %10s %10s %10s %10s\n", "", "UI RSS", "UI priv", "web RSS", "web priv", "RSS", "private");
    std::printf("%-10s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", "station", mb(median(st_ui_rss)), mb(median(st_ui_priv)),
                mb(median(st_web_rss)), mb(median(st_web_priv)), mb(st_rss), mb(st_priv));
    std::printf("%-10s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f\n", "bare", mb(median(bare_ui_rss)), mb(median(bare_ui_priv)),
                mb(median(bare_web_rss)), mb(median(bare_web_priv)), mb(b_rss), mb(b_priv));
    const double over_rss = mb(st_rss - b_rss), over_priv = mb(st_priv - b_priv);
    std::printf("station over bare: %+.1f MB RSS, %+.1f MB private (target <= +20 MB: %s)\n", over_rss, over_priv,
                over_rss <= 20 && over_priv <= 20 ? "met" : "NOT met");
    return 0;
}
