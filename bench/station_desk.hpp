#pragma once
// What the benches that drive the real station on a desktop of their own
// share: its environment in a scratch home, an account a cashier has logged
// in before, and the wait for its home screen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/desktop/gtkpane.hpp"
#include "models/storefile.hpp"
#include "tests/e2e/desktop.hpp"
#include "tests/fixtures/fake_dazo.hpp"

namespace tessal::bench {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A file of /proc as text, "" when its process has gone: the kernel answers a
// read of a process that ended while the file was open with ESRCH, which the
// stream buffer throws.
inline std::string proc_text(const std::string& path) {
    try {
        std::ifstream f(path);
        return std::string((std::istreambuf_iterator<char>(f)), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

inline std::string comm_of(pid_t pid) {
    std::string c = proc_text("/proc/" + std::to_string(pid) + "/comm");
    if (!c.empty() && c.back() == '\n') c.pop_back();
    return c;
}

// The window's own process, named `comm`, below `root` (dbus-run-session or a profiler may sit between).
inline pid_t pid_named_below(pid_t root, const std::string& comm) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        if (pid <= 0 || comm_of(pid) != comm) continue;
        for (pid_t p = pid; p > 1;) {
            if (p == root) return pid;
            const std::string s = proc_text("/proc/" + std::to_string(p) + "/stat");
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

// A loopback port nothing listens on now.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// A program's environment on the desktop, with its home and XDG folders in `home`.
inline std::map<std::string, std::string> desk_env(const tests::e2e::Desktop& desk, const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "data");
    return {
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
}

// An account a cashier has logged in before, in the station's database under
// `home`: one click on its card opens the point of sale.
inline void seed_account(const std::filesystem::path& home, tests::FakeDazo& dazo) {
    models::storefile::LocalDb db(home / "data");
    db.accounts->upsert({.host = dazo.base_url() + "/",
                         .database = "demo",
                         .username = "admin",
                         .name = "Mitchell Admin",
                         .uid = 2,
                         .session_id = dazo.open_session(2)});
    // The page bridge's fixed port may be held by another station on this machine,
    // whose busy-port dialog would stand over the account's card.
    db.settings->set_param("js_vevivi_port", std::to_string(free_port()));
}

// A scratch folder of the bench's own, gone on every way out.
struct Scratch {
    std::filesystem::path path;
    explicit Scratch(const std::string& prefix)
        : path(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
};

// The bare window gets what the station decides for itself from this
// machine's graphics adapter (the workaround's environment, set in this
// process by gtkpane::apply_webkit_dmabuf_workaround).
inline void pass_rendering_env(std::map<std::string, std::string>& env) {
    for (const char* name :
         {core::gtkpane::WEBKIT_DMABUF_ENV, core::gtkpane::WEBKIT_COMPOSITING_ENV, core::gtkpane::LIBGL_SOFTWARE_ENV})
        if (const char* v = std::getenv(name)) env[name] = v;
}

// A page like the point of sale's: text, a drawn canvas. After its load event
// and two animation frames it sends its times (wall-clock milliseconds) to
// /done?kind=drawn, and a moment after the load /done?kind=loaded.
inline constexpr const char* POS_PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>Point of Sale</title>
<style>body{font-family:sans-serif;margin:24px} .order{font-size:20px}</style></head>
<body><h1>Point of Sale</h1><p class="order">Order 00012-003-0001 &middot; Table 4</p><canvas id="r" width="576" height="760"></canvas>
<script>
window.addEventListener('load', function () {
  const c = document.getElementById('r'), g = c.getContext('2d');
  g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
  g.fillStyle = '#000'; g.font = 'bold 40px sans-serif'; g.fillText('CORNER BAKERY', 150, 60);
  for (let i = 0; i < 60; i++) g.fillRect(60 + i * 8, 540, (i * 7) % 3 + 2, 110);
  const loaded = performance.timeOrigin + performance.now();
  requestAnimationFrame(function () { requestAnimationFrame(function () {
    const t = performance.timing, now = performance.timeOrigin + performance.now();
    const q = 'kind=drawn&start=' + t.navigationStart + '&response=' + t.responseStart + '&load=' + loaded + '&drawn=' + now;
    const x = new XMLHttpRequest(); x.open('GET', '/done?' + q); x.send();
  }); });
  setTimeout(function () { const x = new XMLHttpRequest(); x.open('GET', '/done?kind=loaded', false); x.send(); }, 300);
});
</script></body></html>)";

// Where the account's card is on the 1600x900 desktop.
inline constexpr int CARD_X = 907, CARD_Y = 246;

// Whether the station's log says it showed its home screen within `limit`.
inline bool wait_home(const std::filesystem::path& log, std::chrono::milliseconds limit) {
    return tests::e2e::wait_for([&] { return read_file(log).find("→ /home") != std::string::npos; }, limit,
                                std::chrono::milliseconds(20));
}

}  // namespace tessal::bench
