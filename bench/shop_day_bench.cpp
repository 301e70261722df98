// A shop's day: 10,000 receipts from the page through the station's shell,
// the station's memory read every 1,000. The station's own shell page in a
// real WebKitGTK view (the GTK renderer, the logic on its thread, the bridge
// ports, the loopback bridge, the local services and database: the test
// harness of tests/fixtures/drawn_shell, not the tessal program) takes
// canvas receipts, each its own, on the loopback road; the page sends the
// next as soon as the bridge has taken the last, as a till does, and sends a
// refused one again a moment later. The printer is a stand-in that takes
// everything and keeps one hash per job.
//
// Two runs, each in a fresh process: the UI loop free all day, and the UI
// loop held up for 15 s when the 6,000th receipt is near (something else
// on the loop: a long task, a dialog's work). Each prints RSS and private
// dirty of the station's process after the heap is trimmed (as the station
// does once its UI falls quiet) and whether they stay flat after the first
// 1,000 receipts.
//
// usage: xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- shop_day_bench [free|held] [receipts]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "bench/loopback_listener.hpp"
#include "bench/web_view_drive.hpp"
#include "client/heap_trim.hpp"
#include "core/desktop/gtkpane.hpp"
#include "core/journalkit.hpp"
#include "tests/fixtures/drawn_shell.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/fixtures/gui_env.hpp"
#include "tests/models/support.hpp"

namespace fs = std::filesystem;
namespace tests = tessal::tests;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tessal::bench::evaluate;
using tessal::bench::find_view;
using tessal::bench::pump;

namespace {

// Long enough for the till to send several hundred receipts meanwhile.
constexpr auto HOLD = 15s;

// The till: receipts drawn on a canvas, each with its own order number, sent
// one after another on the loopback road; a refused one goes again 20 ms
// later. Replies are counted by callback id.
const char* PAGE = R"JS(<!doctype html><html><head><meta charset="utf-8"><title>Point of Sale</title></head>
<body><h1>Point of Sale</h1><script>
const canvas = document.createElement('canvas');
canvas.width = 576; canvas.height = 300;
function receipt(n) {
  const g = canvas.getContext('2d');
  g.fillStyle = '#fff'; g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#000'; g.font = 'bold 36px sans-serif'; g.fillText('CORNER BAKERY', 140, 50);
  g.font = '22px sans-serif'; g.fillText('Order 00012-' + String(n).padStart(6, '0'), 24, 96);
  for (let i = 0; i < 4; i++) {
    g.fillText((i % 3 + 1) + ' x Item number ' + ((n + i) % 97), 24, 140 + i * 30);
    g.fillText(((n % 50) * 0.25 + i + 2).toFixed(2), 470, 140 + i * 30);
  }
  g.fillRect(24, 250, 528, 3);
  g.font = 'bold 26px sans-serif'; g.fillText('TOTAL ' + (n % 1000) + '.00', 330, 285);
  return canvas.toDataURL('image/png').slice(22);
}
const day = {taken: 0, refused: 0, errors: 0, ok: 0, twice: 0, busy: 0, other: 0, done: 0};
const answered = new Set();
window.dazo = {native_notify: function (id, r) {
  if (r && r.success === true) {
    if (answered.has(id)) day.twice++; else answered.add(id);
    day.ok++;
  } else if (r && r.code === 'station_busy') day.busy++;
  else day.other++;
}};
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
async function batch(from, to) {
  for (let n = from; n < to; n++) {
    const b64 = receipt(n);
    for (;;) {
      try {
        await dazoVevivi.send('posPrintReceipt', {format: 'escpos', payload_base64: b64}, 'd-' + n, 'http');
        day.taken++;
        break;
      } catch (e) {
        if (e && e.status === 503) day.refused++; else day.errors++;
        await pause(20);
      }
    }
  }
  day.done = to;
}
function ready() {
  if (!window.dazoVevivi || !dazoVevivi.url) { setTimeout(ready, 50); return; }
  fetch('/done?kind=ready');
}
ready();
</script></body></html>)JS";

// The printer: takes every connection to its end, keeps a hash of each job.
class Printer {
public:
    Printer() : fd_(tessal::bench::listen_on_loopback(port_, 512)) {
        hashes_.reserve(1 << 15);
        thread_ = std::thread([this] { run(); });
    }
    ~Printer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    std::size_t jobs() const { return jobs_.load(); }
    std::size_t distinct() {
        std::lock_guard l(mu_);
        return hashes_.size();
    }
    std::size_t cut() const { return cut_.load(); }

private:
    void run() {
        std::vector<char> buf(1 << 16);
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) break;
                continue;
            }
            std::uint64_t h = 1469598103934665603ull;
            unsigned char tail[4] = {0, 0, 0, 0};
            std::size_t total = 0;
            ssize_t n;
            while ((n = ::read(c, buf.data(), buf.size())) > 0) {
                for (ssize_t i = 0; i < n; ++i) {
                    h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
                    std::memmove(tail, tail + 1, 3);
                    tail[3] = static_cast<unsigned char>(buf[i]);
                }
                total += static_cast<std::size_t>(n);
            }
            ::close(c);
            if (total == 0) continue;
            // Whole: the job ends with its cut (GS V and its one or two bytes).
            bool whole = false;
            for (int i = 0; i < 3; ++i) whole = whole || (tail[i] == 0x1d && tail[i + 1] == 'V');
            if (whole) ++cut_;
            {
                std::lock_guard l(mu_);
                hashes_.insert(h);
            }
            ++jobs_;
        }
    }
    int port_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::unordered_set<std::uint64_t> hashes_;
    std::atomic<std::size_t> jobs_{0}, cut_{0};
};

struct Memory {
    double rss_mb = 0, dirty_mb = 0;
};

// This process from /proc/self/smaps_rollup.
Memory memory_now() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string key;
    long long kb = 0;
    Memory m;
    while (in >> key) {
        if (key == "Rss:" && in >> kb) m.rss_mb = kb / 1024.0;
        else if (key == "Private_Dirty:" && in >> kb) m.dirty_mb = kb / 1024.0;
        else in.ignore(1 << 12, '\n');
    }
    return m;
}

// Holds the logic's loop for `d` (a long task on it), reading memory at its end.
struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
    std::optional<Memory> peak;
};

int run_day(bool held, int receipts) {
    tessal::client::limit_heap_arenas();  // as the station's main does
    tessal::core::gtkpane::apply_webkit_dmabuf_workaround();
    tests::gtk::gui_env();
    tessal::models::testing::Scratch scratch;
    fs::create_directories(scratch.db);
    tessal::core::journalkit::setup_file_logging();
    tessal::core::journalkit::apply_log_level("INFO");

    Printer printer;
    tests::FakeDazo dazo;
    dazo.set_reply("/pos/ui", tests::FakeReply::html(PAGE));
    tests::DrawnShell shell(scratch, printer.endpoint(), dazo, {.bridge_ports = true});
    auto ready = [&] { return !dazo.requests_to("/done").empty(); };
    WebKitWebView* view = nullptr;
    if (!pump(ready, 120s) || !(view = find_view(shell.window))) {
        std::fprintf(stderr, "the station's page did not get ready\n");
        return 1;
    }
    dazo.clear_requests();

    std::printf("%s: %d receipts, the UI loop %s\n", held ? "held" : "free", receipts,
                held ? ("held up for " + std::to_string(HOLD.count()) + " s from the 5,001st receipt on").c_str()
                     : "free all day");
    std::printf("%10s %10s %12s %8s %9s %9s\n", "receipts", "RSS MB", "priv.dirty", "printed", "refused", "replies");
    std::fflush(stdout);
    const int step = 1000;
    std::vector<Memory> readings;
    Hold hold;
    json day;
    for (int to = step; to <= receipts; to += step) {
        const bool hold_now = held && to == 6 * step;
        if (hold_now) {
            asio::post(shell.runtime->loop(), [&hold] {
                std::unique_lock l(hold.mu);
                hold.cv.wait_for(l, HOLD, [&] { return hold.over; });
                hold.peak = memory_now();
            });
        }
        webkit_web_view_evaluate_javascript(
            view, ("batch(" + std::to_string(to - step) + "," + std::to_string(to) + ")").c_str(), -1, nullptr, nullptr,
            nullptr, nullptr, nullptr);
        auto counts = [&] {
            auto t = evaluate(view, "JSON.stringify(day)");
            day = t ? json::parse(*t) : json::object();
            return day;
        };
        const bool finished = pump(
            [&] {
                if (printer.jobs() < static_cast<std::size_t>(to)) return false;
                json d = counts();
                return d.value("done", 0) >= to && d.value("ok", 0) >= to;
            },
            120s);
        if (!finished) {
            std::fprintf(stderr, "the receipts up to %d did not all print (printer %zu)\n", to, printer.jobs());
            std::lock_guard l(hold.mu);
            hold.over = true;
            hold.cv.notify_all();
            return 1;
        }
        // What the harness's fake controller noted of the batch (a snack per
        // receipt) is the harness's, not the station's.
        shell.app->clear_calls();
        // The station gives its freed heap back once its UI is quiet.
        tessal::client::release_free_heap();
        readings.push_back(memory_now());
        std::printf("%10d %10.1f %12.1f %8zu %9lld %9lld\n", to, readings.back().rss_mb, readings.back().dirty_mb,
                    printer.jobs(), day.value("refused", 0LL), day.value("ok", 0LL) + day.value("busy", 0LL));
        if (hold_now && hold.peak)
            std::printf("%10s %10.1f %12.1f   (at the end of the hold, before its calls ran)\n", "", hold.peak->rss_mb,
                        hold.peak->dirty_mb);
        std::fflush(stdout);
    }
    // Late replies: every receipt once.
    pump([&] { return false; }, 500ms);
    day = json::parse(evaluate(view, "JSON.stringify(day)").value_or("{}"));

    const Memory first = readings.front();
    double rss_rise = 0, dirty_rise = 0;
    for (const auto& m : readings) {
        rss_rise = std::max(rss_rise, m.rss_mb - first.rss_mb);
        dirty_rise = std::max(dirty_rise, m.dirty_mb - first.dirty_mb);
    }
    constexpr double FLAT_MB = 4;
    const bool once = printer.jobs() == static_cast<std::size_t>(receipts) &&
                      printer.distinct() == static_cast<std::size_t>(receipts) &&
                      printer.cut() == static_cast<std::size_t>(receipts) && day.value("twice", 0) == 0 &&
                      day.value("ok", 0) == receipts;
    std::printf(
        "printed %zu jobs, %zu distinct, %zu ending in their cut; success replies %lld (twice: %lld); refused %lld "
        "(busy replies %lld), other failures %lld, send errors %lld: each whole once: %s\n",
        printer.jobs(), printer.distinct(), printer.cut(), day.value("ok", 0LL), day.value("twice", 0LL),
        day.value("refused", 0LL), day.value("busy", 0LL), day.value("other", 0LL), day.value("errors", 0LL),
        once ? "yes" : "NO");
    const bool flat = rss_rise <= FLAT_MB && dirty_rise <= FLAT_MB;
    std::printf(
        "%s: highest rise over the reading at %d: RSS %+.1f MB, private dirty %+.1f MB (target <= %.0f MB, %.2f and "
        "%.2f of it): %s\n",
        held ? "held" : "free", step, rss_rise, dirty_rise, FLAT_MB, rss_rise / FLAT_MB, dirty_rise / FLAT_MB,
        flat ? "met" : "NOT met");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const int receipts = argc > 2 && std::atoi(argv[2]) >= 1000 ? std::atoi(argv[2]) / 1000 * 1000 : 10000;
    if (mode == "free" || mode == "held") return run_day(mode == "held", receipts);
    // Each run in a process of its own: the second starts as fresh as the first.
    int failed = 0;
    for (const char* m : {"free", "held"}) {
        std::fflush(stdout);
        const std::string n = std::to_string(receipts);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/proc/self/exe", argv[0], m, n.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        std::printf("\n");
    }
    return failed == 0 ? 0 : 1;
}
