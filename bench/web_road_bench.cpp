// The print road from the web page, step by step: the station's own shell page
// in a real WebKitGTK view (the GTK renderer, the logic on its thread, the
// loopback bridge, the receipt route) prints canvas receipts of 1, 10 and 100
// lines and a picture of about 1.4 MB on both roads (console lines and the
// loopback POST) to a TCP printer stand-in; beside it, in the same run and on
// the same display, the bare peer (bench/bare_bridge_peer.cpp: GTK and
// WebKitGTK only) takes the same Base64 text from the same page through a
// script-message handler and through fetch to its own loopback server, decodes
// it and writes it to the same stand-in.
//
// Every time is on one clock (CLOCK_MONOTONIC): the station's trace points,
// the peer's stamps and the stand-in's last byte. A call starts when the bench
// asks the view to run the page's send (the same for both), so the engine's
// own hops are inside both figures.
//
// Then 100 calls fired at once on each road: all of them at the printer within
// 2 x (100 x one call's station share), each job whole once, in the order the
// station received them.
//
// The station's side is the test harness (tests/fixtures/drawn_shell), not the
// tessal program: the real shell page, renderer, bridge ports, web view,
// loopback bridge, local services and database, behind the test's fake
// application object. It leaves out the program's start-up and its
// controller: the launcher and single-instance lock, the home screen and
// navigation with its splash, the tray and notices, the update check. The
// output says so.
//
// usage: xvfb-run -a -s "-screen 0 1600x900x24" dbus-run-session -- web_road_bench [jobs per round, default 5]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/web_view_drive.hpp"
#include "client/heap_trim.hpp"
#include "core/desktop/gtkpane.hpp"
#include "core/journalkit.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "services/printing/dotimage.hpp"
#include "services/printing/receipt.hpp"
#include "tests/fixtures/drawn_shell.hpp"
#include "tests/fixtures/fake_dazo.hpp"
#include "tests/fixtures/tcp_capture.hpp"
#include "tests/fixtures/gui_env.hpp"
#include "tests/models/support.hpp"

namespace fs = std::filesystem;
namespace trace = tessal::core::trace;
namespace dot = tessal::services::printing::dotimage;
namespace tests = tessal::tests;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tessal::bench::evaluate;
using tessal::bench::find_view;
using tessal::bench::pump;

namespace {

// The point of sale: canvas receipts made once at load, and benchGo, which
// sends one of them through the station's bridge script (or, in the bare
// peer, straight to its handler and its server).
const char* PAGE = R"JS(<!doctype html><html><head><meta charset="utf-8"><title>Point of Sale</title></head>
<body><h1>Point of Sale</h1><script>
const peer = new URLSearchParams(location.search).get('peer');
const handler = peer ? window.webkit.messageHandlers.bare : null;
const peerUrl = peer ? 'http://127.0.0.1:' + peer + '/dazo_vevivi' : '';
function receipt(lines, tag) {
  const c = document.createElement('canvas');
  c.width = 576; c.height = 200 + lines * 30;
  const g = c.getContext('2d');
  g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height);
  g.fillStyle = '#000'; g.font = 'bold 36px sans-serif'; g.fillText('CORNER BAKERY', 140, 50);
  g.font = '22px sans-serif'; g.fillText('Order 00012-003-' + tag, 24, 96);
  for (let i = 0; i < lines; i++) {
    g.fillText((i % 3 + 1) + ' x Item number ' + (i * 7 % 13), 24, 140 + i * 30);
    g.fillText((i * 1.25 + 2).toFixed(2), 470, 140 + i * 30);
  }
  g.fillRect(24, 124 + lines * 30, 528, 3);
  g.font = 'bold 26px sans-serif'; g.fillText('TOTAL 42.00', 330, 170 + lines * 30);
  return c.toDataURL('image/png').slice(22);
}
function picture() {
  const c = document.createElement('canvas');
  c.width = 576; c.height = 770;
  const g = c.getContext('2d');
  const d = g.createImageData(c.width, c.height);
  let s = 12345;
  for (let i = 0; i < d.data.length; i += 4) {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0; d.data[i] = s >>> 24;
    s = (Math.imul(s, 1103515245) + 12345) >>> 0; d.data[i + 1] = s >>> 24;
    s = (Math.imul(s, 1103515245) + 12345) >>> 0; d.data[i + 2] = s >>> 24;
    d.data[i + 3] = 255;
  }
  g.putImageData(d, 0, 0);
  return c.toDataURL('image/png').slice(22);
}
const PAY = {'1': receipt(1, '0001'), '10': receipt(10, '0010'), '100': receipt(100, '0100'), 'pic': picture()};
const MANY = [];
for (let i = 0; i < 100; i++) MANY.push(receipt(10, String(1000 + i)));
let seq = 0, replies = 0;
window.dazo = {native_notify: function () { replies++; }};
function one(road, b64, id) {
  if (handler) {
    if (road === 'console') handler.postMessage(b64);
    else fetch(peerUrl, {method: 'POST', body: b64});
    return;
  }
  dazoVevivi.send('posPrintReceipt', {format: 'escpos', payload_base64: b64}, id, road);
}
function benchGo(road, size, count) {
  for (let i = 0; i < count; i++)
    if (size === 'many') one(road, MANY[i], 'm-' + i);
    else one(road, PAY[size], 'b-' + (++seq));
}
function ready() {
  if (handler) { handler.postMessage('ready:'); return; }
  if (!window.dazoVevivi || !dazoVevivi.url) { setTimeout(ready, 50); return; }
  fetch('/done?kind=ready');
}
ready();
</script></body></html>)JS";

// Longer than the engine keeps a pre-flight's answer without a max age.
constexpr auto IDLE = std::chrono::seconds(6);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The bare peer as a child: commands on its stdin, stamps read from its stdout.
class Peer {
public:
    Peer(const std::string& url, int printer_port) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // The environment without the station's heap setting, made before the
        // fork: the child of a process with threads only execs.
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "MALLOC_ARENA_MAX=", 17) != 0) env.push_back(*e);
        env.push_back(nullptr);
        const std::string port = std::to_string(printer_port);
        char* const args[] = {const_cast<char*>(TESSAL_BARE_PEER), const_cast<char*>(url.c_str()),
                              const_cast<char*>(port.c_str()), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(TESSAL_BARE_PEER, args, env.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this] { read(); });
    }
    ~Peer() {
        ::close(to_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        reader_.join();
        ::close(from_);
    }
    void send(const std::string& line) { (void)!::write(to_, (line + "\n").data(), line.size() + 1); }
    bool ready() {
        std::lock_guard l(mu_);
        return ready_;
    }
    // The stamps since the last take, in the order the peer made them.
    std::vector<std::pair<std::string, Clock::time_point>> take() {
        std::lock_guard l(mu_);
        std::vector<std::pair<std::string, Clock::time_point>> out(points_.begin(), points_.end());
        points_.clear();
        return out;
    }

private:
    void read() {
        std::string buf;
        char c[4096];
        ssize_t n;
        while ((n = ::read(from_, c, sizeof c)) > 0) {
            buf.append(c, static_cast<std::size_t>(n));
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
                std::istringstream line(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                std::string word, name;
                long long ns = 0;
                line >> word;
                std::lock_guard l(mu_);
                if (word == "ready") ready_ = true;
                else if (word == "point" && line >> name >> ns)
                    points_.emplace_back(name, Clock::time_point(std::chrono::nanoseconds(ns)));
            }
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::thread reader_;
    std::mutex mu_;
    bool ready_ = false;
    std::deque<std::pair<std::string, Clock::time_point>> points_;
};

using Points = std::vector<std::pair<std::string, Clock::time_point>>;

Points station_points() {
    Points out;
    for (const auto& p : trace::take()) out.emplace_back(p.name, p.at);
    return out;
}

// One step of a road: the point that ends it, its first or its last stamp.
struct Step {
    const char* point;
    bool last;
    const char* what;
};

// The station's steps from the task on the UI loop to the last byte, alike on both roads.
const std::vector<Step> STATION_RECEIPT = {
    {"device.task", false, "task started on the UI loop"},
    {"device.worker", false, "worker thread started"},
    {"printer.chosen", false, "printer chosen"},
    {"receipt.start", false, "job settings read"},
    {"receipt.payload", false, "payload decoded (Base64)"},
    {"tcp.connecting", false, "printer's turn taken, connect begun (runs on beside the raster)"},
    {"raster.decoded", false, "raster: image decoded"},
    {"receipt.raster", false, "raster: fitted and encoded"},
    {"tcp.connected", false, "connect to the printer (done)"},
    {"tcp.written", false, "job written"},
    {"last.byte", false, "last byte at the printer"},
};
// The bare peer's from its decode to the last byte.
const std::vector<Step> BARE_RECEIPT = {
    {"decoded", false, "Base64 decoded"},
    {"connected", false, "connect to the printer"},
    {"written", false, "bytes written"},
    {"last.byte", false, "last byte at the printer"},
};

std::vector<Step> then(std::vector<Step> head, const std::vector<Step>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

const std::vector<Step> STATION_CONSOLE = then(
    {
        {"webview.message", false, "engine: page send -> first message in the UI process"},
        {"webview.message", true, "engine: the rest of the call's messages"},
        {"webview.text", true, "the message's text from the engine (the bare peer's step has it too)"},
        {"webview.relayed", true, "relay read, UI message made, through the port to the logic's queue"},
        {"bridge.console", true, "logic thread woken, UI message decoded (one line)"},
        {"bridge.chunk", true, "logic thread woken, UI message decoded (last chunk)"},
        {"bridge.reassembled", false, "chunks joined"},
        {"bridge.dispatched", false, "request parsed, dispatch"},
    },
    STATION_RECEIPT);
const std::vector<Step> STATION_HTTP = then(
    {
        {"bridge.preflight", false, "engine: page send -> pre-flight head"},
        {"bridge.request", false, "engine: -> POST head at the bridge"},
        {"bridge.body", false, "body read"},
        {"bridge.callback", false, "body checked and parsed"},
        {"bridge.dispatched", false, "hand-off to the UI loop, dispatch"},
    },
    STATION_RECEIPT);
const std::vector<Step> BARE_CONSOLE = then(
    {
        {"message", false, "engine: page send -> script message"},
    },
    BARE_RECEIPT);
const std::vector<Step> BARE_HTTP = then(
    {
        {"preflight", false, "engine: page send -> pre-flight head"},
        {"request", false, "engine: -> POST head"},
        {"body", false, "body read"},
    },
    BARE_RECEIPT);

std::optional<Clock::time_point> at(const Points& pts, const char* name, bool last) {
    std::optional<Clock::time_point> found;
    for (const auto& [n, t] : pts)
        if (n == name) {
            found = t;
            if (!last) break;
        }
    return found;
}

// Each step's time from the step before (missing steps are skipped).
std::vector<std::optional<double>> step_times(const std::vector<Step>& steps, const Points& pts, Clock::time_point t0) {
    std::vector<std::optional<double>> out;
    auto before = t0;
    for (const auto& s : steps) {
        auto t = at(pts, s.point, s.last);
        if (!t || *t < before) {
            out.emplace_back();
            continue;
        }
        out.push_back(ms(*t - before));
        before = *t;
    }
    return out;
}

struct Sample {
    double road = 0;   // call -> last byte
    double share = 0;  // the station's (or peer's) first stamp -> last byte
    std::vector<std::optional<double>> steps;
};

struct Cell {  // one road, one size, one side: per round, the median of its jobs
    std::vector<double> road, share;
    std::vector<std::vector<double>> steps;  // per step: per round
};

void add_round(Cell& cell, const std::vector<Sample>& jobs, std::size_t nsteps) {
    std::vector<double> road, share;
    std::vector<std::vector<double>> steps(nsteps);
    for (const auto& j : jobs) {
        road.push_back(j.road);
        share.push_back(j.share);
        for (std::size_t i = 0; i < nsteps && i < j.steps.size(); ++i)
            if (j.steps[i]) steps[i].push_back(*j.steps[i]);
    }
    cell.road.push_back(median(road));
    cell.share.push_back(median(share));
    cell.steps.resize(nsteps);
    for (std::size_t i = 0; i < nsteps; ++i)
        if (!steps[i].empty()) cell.steps[i].push_back(median(steps[i]));
}

std::string with_count(const char* f, std::size_t n, double v) {
    char buf[128];
    std::snprintf(buf, sizeof buf, f, n, v);
    return buf;
}

const char* size_name(const std::string& s) {
    if (s == "1") return "1 line";
    if (s == "10") return "10 lines";
    if (s == "100") return "100 lines";
    return "picture";
}

}  // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 5;
    tessal::client::limit_heap_arenas();  // as the station's main does
    tessal::core::gtkpane::apply_webkit_dmabuf_workaround();
    tests::gtk::gui_env();
    tessal::models::testing::Scratch scratch;
    fs::create_directories(scratch.db);
    // The station logs as it does in production: to its file, at info level.
    tessal::core::journalkit::setup_file_logging();
    tessal::core::journalkit::apply_log_level("INFO");
    auto arrivals = std::make_shared<tessal::models::testing::CaptureHandler>();
    tessal::core::logging::get_logger("views.shell.page").add_handler(arrivals);

    tests::TcpCapture printer;
    tests::FakeDazo dazo;
    dazo.set_reply("/pos/ui", tests::FakeReply::html(PAGE));
    dazo.set_reply("/bare", tests::FakeReply::html(PAGE));
    tests::DrawnShell shell(scratch, printer.endpoint(), dazo, {.bridge_ports = true});
    auto ready = [&] {
        for (const auto& r : dazo.requests_to("/done"))
            if (r.query.count("kind") && r.query.at("kind") == "ready") return true;
        return false;
    };
    if (!pump(ready, 120s)) {
        std::fprintf(stderr, "the station's page did not get ready\n");
        return 1;
    }
    WebKitWebView* view = find_view(shell.window);
    Peer peer(dazo.base_url() + "/bare", printer.port());
    if (!view || !pump([&] { return peer.ready(); }, 120s)) {
        std::fprintf(stderr, "the bare peer's page did not get ready\n");
        return 1;
    }

    // The receipts as the page made them, and each one's job as the station must print it.
    auto made = evaluate(view, "JSON.stringify({p: PAY, m: MANY})");
    if (!made) {
        std::fprintf(stderr, "could not read the page's receipts\n");
        return 1;
    }
    const json pay = json::parse(*made);
    namespace receipt = tessal::services::printing::receipt;
    const int density = dot::resolve_density(dot::DEFAULT_DENSITY);
    const dot::PngToEscposOptions raster{.max_width = 576,
                                         .threshold = dot::density_threshold(density),
                                         .feed_lines_before_cut = receipt::resolve_cut_feed_lines(6.0),
                                         .fit_mode = dot::resolve_fit_mode(dot::DEFAULT_FIT_MODE)};
    auto png_of = [](const std::string& b64) { return tessal::core::text::base64_read(b64).bytes; };
    std::map<std::string, std::string> job_of;  // job bytes -> callback id of the many
    for (std::size_t i = 0; i < pay["m"].size(); ++i) {
        auto job = dot::png_to_escpos(png_of(pay["m"][i].get<std::string>()), raster);
        job_of[std::string(job.begin(), job.end())] = "m-" + std::to_string(i);
    }
    std::map<std::string, std::vector<std::uint8_t>> png;
    for (const auto& [k, v] : pay["p"].items()) png[k] = png_of(v.get<std::string>());
    const std::vector<std::string> sizes = {"1", "10", "100", "pic"};
    std::printf(
        "station side: the test harness (the real shell page, renderer, bridge ports, web view, loopback bridge,\n"
        "local services and database behind the tests' fake application object), not the tessal program: it leaves\n"
        "out the program's start-up and controller (launcher, single-instance lock, home screen, navigation and\n"
        "splash, tray and notices, update check)\n");
    std::printf("web road on loopback, %d jobs per road, size and side in each of three rounds; Base64 text:", jobs);
    for (const auto& s : sizes) std::printf(" %s %zu kB", size_name(s), pay["p"][s].get<std::string>().size() / 1024);
    std::printf("\n\n");

    int failures = 0;
    std::size_t printed = 0;
    auto wait_jobs = [&](std::size_t n, std::chrono::milliseconds timeout) {
        const bool ok = pump([&] { return printer.last_bytes().size() >= printed + n; }, timeout);
        const auto all = printer.last_bytes();
        printed = all.size();
        return ok ? std::optional(all.back()) : std::nullopt;
    };
    auto station_job = [&](const std::string& road, const std::string& size) -> std::optional<Sample> {
        trace::take();
        const auto t0 = Clock::now();
        webkit_web_view_evaluate_javascript(view, ("benchGo('" + road + "','" + size + "',1)").c_str(), -1, nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
        auto last = wait_jobs(1, 60s);
        // The sender's last point follows the printer's last byte.
        Points pts;
        pump(
            [&] {
                auto more = station_points();
                pts.insert(pts.end(), more.begin(), more.end());
                return at(pts, "tcp.closed", false).has_value();
            },
            10s);
        if (!last) return std::nullopt;
        pts.emplace_back("last.byte", *last);
        const auto first = at(pts, road == "console" ? "webview.message" : "bridge.request", false);
        const auto pre = at(pts, "bridge.preflight", false);
        const auto begin = pre && first && *pre < *first ? pre : first;
        return Sample{ms(*last - t0), begin ? ms(*last - *begin) : 0,
                      step_times(road == "console" ? STATION_CONSOLE : STATION_HTTP, pts, t0)};
    };
    auto bare_job = [&](const std::string& road, const std::string& size) -> std::optional<Sample> {
        peer.take();
        peer.send("go " + road + " " + size + " 1");
        auto last = wait_jobs(1, 60s);
        Points pts;
        pump(
            [&] {
                auto more = peer.take();
                pts.insert(pts.end(), more.begin(), more.end());
                return at(pts, "written", false).has_value();
            },
            10s);
        const auto t0 = at(pts, "call", false);
        if (!last || !t0) return std::nullopt;
        pts.emplace_back("last.byte", *last);
        const auto first = at(pts, road == "console" ? "message" : "request", false);
        const auto pre = at(pts, "preflight", false);
        const auto begin = pre && first && *pre < *first ? pre : first;
        return Sample{ms(*last - *t0), begin ? ms(*last - *begin) : 0,
                      step_times(road == "console" ? BARE_CONSOLE : BARE_HTTP, pts, *t0)};
    };

    std::map<std::string, Cell> station, bare;                // key: road + "/" + size
    std::map<std::string, std::vector<double>> raster_alone;  // per size: per round
    std::vector<double> decode_mb_s;
    trace::enable(true);
    for (int round = 1; round <= 3; ++round) {
        for (const std::string road : {"console", "http"})
            for (const auto& size : sizes) {
                const std::string key = road + "/" + size;
                std::vector<Sample> ours, theirs;
                // One job of each first: connections and caches warm, as at a till.
                for (int i = 0; i < jobs + (round == 1 ? 1 : 0); ++i) {
                    auto s = station_job(road, size);
                    auto b = bare_job(road, size);
                    if (!s || !b) {
                        ++failures;
                        std::fprintf(stderr, "%s %s: a job did not reach the printer\n", road.c_str(), size.c_str());
                        continue;
                    }
                    if (round == 1 && i == 0) continue;
                    ours.push_back(*s);
                    theirs.push_back(*b);
                }
                add_round(station[key], ours, (road == "console" ? STATION_CONSOLE : STATION_HTTP).size());
                add_round(bare[key], theirs, (road == "console" ? BARE_CONSOLE : BARE_HTTP).size());
            }
        for (const auto& size : sizes) {
            std::vector<double> r;
            for (int i = 0; i < jobs; ++i) {
                const auto r0 = Clock::now();
                auto job = dot::png_to_escpos(png[size], raster);
                r.push_back(ms(Clock::now() - r0));
            }
            raster_alone[size].push_back(median(r));
        }
        const std::string& text = pay["p"]["pic"].get_ref<const std::string&>();
        std::vector<double> d;
        for (int i = 0; i < jobs; ++i) {
            const auto d0 = Clock::now();
            auto bytes = tessal::core::text::base64_read(text).bytes;
            d.push_back(static_cast<double>(text.size()) / 1e6 / (ms(Clock::now() - d0) / 1e3));
        }
        decode_mb_s.push_back(median(d));
        std::printf("round %d done\n", round);
        std::fflush(stdout);
    }

    // ---- the tables
    std::printf("\ncall -> last byte, median of three rounds (each the median of its %d jobs):\n", jobs);
    std::printf("%-8s %-10s %12s %12s %8s %-8s %12s %14s\n", "road", "size", "station ms", "bare ms", "ratio",
                "(<= 1.5)", "raster ms", "less raster");
    bool met = true;
    for (const std::string road : {"console", "http"})
        for (const auto& size : sizes) {
            const std::string key = road + "/" + size;
            std::vector<double> ratio;
            for (std::size_t i = 0; i < station[key].road.size() && i < bare[key].road.size(); ++i)
                ratio.push_back(bare[key].road[i] > 0 ? station[key].road[i] / bare[key].road[i] : 0);
            const double q = median(ratio);
            met = met && q <= 1.5;
            std::vector<double> less;
            for (std::size_t i = 0; i < ratio.size() && i < raster_alone[size].size(); ++i)
                less.push_back((station[key].road[i] - raster_alone[size][i]) / bare[key].road[i]);
            std::printf("%-8s %-10s %12.2f %12.2f %8.2f %-8s %12.2f %13.2fx\n", road.c_str(), size_name(size),
                        median(station[key].road), median(bare[key].road), q, q <= 1.5 ? "met" : "NOT met",
                        median(raster_alone[size]), median(less));
        }
    std::vector<double> http10_ratio;
    for (std::size_t i = 0; i < station["http/10"].road.size(); ++i)
        http10_ratio.push_back(station["http/10"].road[i] / raster_alone["10"][i]);
    const double h10 = median(http10_ratio);
    std::printf(
        "(raster ms: the station's raster of that receipt alone, timed in this process; less raster: the\n"
        " station's time without it, against the bare peer's)\n");
    std::printf("Base64 decoder on the picture's text: %.0f MB/s (target >= 1000 MB/s: %s)\n", median(decode_mb_s),
                median(decode_mb_s) >= 1000 ? "met" : "NOT met");
    // No target: the engine's own round trip on this road (below) is several
    // times a short receipt's raster whatever the station does.
    std::printf("http 10 lines against the raster alone (%.2f ms): %.1fx (a figure, no target)\n",
                median(raster_alone["10"]), h10);
    // The engine's own hop on the loopback road: the page's fetch until its
    // request head reaches a server, ours or the peer's. Nothing of the
    // station runs before it.
    auto step_of = [](std::map<std::string, Cell>& cells, const std::string& key, const std::vector<Step>& steps,
                      const char* point) {
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (std::strcmp(steps[i].point, point) == 0 && i < cells[key].steps.size())
                return median(cells[key].steps[i]);
        return 0.0;
    };
    for (const auto& size : sizes) {
        const double ours = step_of(station, "http/" + size, STATION_HTTP, "bridge.request");
        const double theirs = step_of(bare, "http/" + size, BARE_HTTP, "request");
        std::printf(
            "engine's own step, http %s: page fetch -> request head at the server %.2f ms (bare peer %.2f ms), "
            "%.1fx that receipt's raster alone\n",
            size_name(size), ours, theirs, median(raster_alone[size]) > 0 ? ours / median(raster_alone[size]) : 0);
    }

    auto steps_table = [&](const char* who, std::map<std::string, Cell>& cells, const std::string& road,
                           const std::vector<Step>& steps) {
        std::printf("\n%s, %s road: each step from the one before, median of three rounds (ms)\n", who, road.c_str());
        std::printf("  %-20s", "step");
        for (const auto& size : sizes) std::printf(" %10s", size_name(size));
        std::printf("  what\n");
        for (std::size_t i = 0; i < steps.size(); ++i) {
            bool any = false;
            for (const auto& size : sizes) any = any || !cells[road + "/" + size].steps[i].empty();
            if (!any) continue;
            std::string label = std::string(steps[i].point) + (steps[i].last ? " (last)" : "");
            std::printf("  %-20s", label.c_str());
            for (const auto& size : sizes) {
                const auto& v = cells[road + "/" + size].steps[i];
                if (v.empty()) std::printf(" %10s", "-");
                else std::printf(" %10.3f", median(v));
            }
            std::printf("  %s\n", steps[i].what);
        }
        std::printf("  %-20s", "share");
        for (const auto& size : sizes) std::printf(" %10.3f", median(cells[road + "/" + size].share));
        std::printf("  first stamp on this side -> last byte\n");
    };
    steps_table("station", station, "console", STATION_CONSOLE);
    steps_table("bare peer", bare, "console", BARE_CONSOLE);
    steps_table("station", station, "http", STATION_HTTP);
    steps_table("bare peer", bare, "http", BARE_HTTP);

    // ---- a call after the till stood idle: the engine keeps a pre-flight's
    // answer a few seconds only, so a cashier's next receipt asks again.
    std::printf("\nhttp, 10 lines, each call after %lld s idle, median of three:\n",
                static_cast<long long>(IDLE.count()));
    {
        std::vector<double> ours, theirs, pre_ours, pre_theirs;
        for (int round = 1; round <= 3; ++round) {
            pump([] { return false; }, IDLE);
            auto s = station_job("http", "10");
            pump([] { return false; }, IDLE);
            auto b = bare_job("http", "10");
            if (!s || !b) {
                ++failures;
                continue;
            }
            ours.push_back(s->road);
            theirs.push_back(b->road);
            if (s->steps[0]) pre_ours.push_back(*s->steps[0]);
            if (b->steps[0]) pre_theirs.push_back(*b->steps[0]);
        }
        const double q = median(ours) / median(theirs);
        auto pre = [](const std::vector<double>& v) {
            return v.empty() ? std::string("no pre-flight")
                             : with_count("%zu of 3 with a pre-flight, its head after %.2f ms", v.size(), median(v));
        };
        std::printf("station %.2f ms (%s), bare %.2f ms (%s): %.2f (target <= 1.5: %s)\n", median(ours),
                    pre(pre_ours).c_str(), median(theirs), pre(pre_theirs).c_str(), q, q <= 1.5 ? "met" : "NOT met");
        met = met && q <= 1.5;
    }

    // ---- 100 calls at once
    std::printf("\n100 calls fired at once (10-line receipts, each its own), median of three rounds:\n");
    for (const std::string road : {"console", "http"}) {
        const double share = median(station[road + "/10"].share);
        std::vector<double> totals, in_place, as_sent;
        bool whole = true, ordered = true;
        for (int round = 1; round <= 3; ++round) {
            arrivals->records.clear();
            const std::size_t before = printed;
            const auto t0 = Clock::now();
            webkit_web_view_evaluate_javascript(view, ("benchGo('" + road + "','many',100)").c_str(), -1, nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
            auto last = wait_jobs(100, 300s);
            if (!last) {
                ++failures;
                std::fprintf(stderr, "%s: not all 100 jobs reached the printer\n", road.c_str());
                printed = printer.last_bytes().size();
                continue;
            }
            totals.push_back(ms(*last - t0));
            // What the printer got, by callback id, against the order the station took the calls in.
            auto got = printer.wait_closed(printed, 1s);
            std::vector<std::string> printed_ids;
            for (std::size_t i = before; i < got.size(); ++i) {
                auto it = job_of.find(got[i]);
                printed_ids.push_back(it == job_of.end() ? "?" : it->second);
            }
            std::vector<std::string> arrived;
            const std::string mark = road == "console" ? "桥调用 method=posPrintReceipt callbackId="
                                                       : "桥 HTTP 收到 method=posPrintReceipt callbackId=";
            for (const auto& m : arrivals->messages(tessal::core::logging::INFO))
                if (m.rfind(mark, 0) == 0)
                    arrived.push_back(m.substr(mark.size(), m.find(' ', mark.size()) - mark.size()));
            std::set<std::string> unique(printed_ids.begin(), printed_ids.end());
            whole = whole && unique.size() == 100 && !unique.count("?");
            std::size_t same = 0;
            for (std::size_t i = 0; i < printed_ids.size() && i < arrived.size(); ++i)
                same += printed_ids[i] == arrived[i];
            in_place.push_back(static_cast<double>(same));
            ordered = ordered && printed_ids == arrived;
            std::size_t sent = 0;  // against the order the page sent them in
            for (std::size_t i = 0; i < printed_ids.size(); ++i) sent += printed_ids[i] == "m-" + std::to_string(i);
            as_sent.push_back(static_cast<double>(sent));
        }
        const double total = median(totals), bound = 2 * 100 * share;
        met = met && total <= bound && whole && ordered;
        std::printf(
            "%-8s all 100 at the printer in %.1f ms; bound 2 x 100 x %.3f ms = %.1f ms: %s; each whole once: %s; "
            "in the order they arrived at the station: %s (median %.0f of 100 in their place; %.0f of 100 in the "
            "page's send order)\n",
            road.c_str(), total, share, bound, total <= bound ? "met" : "NOT met", whole ? "yes" : "NO",
            ordered ? "yes" : "NO", median(in_place), median(as_sent));
    }
    trace::enable(false);
    std::printf("\n%s\n", met ? "all targets met" : "some targets NOT met");
    return failures == 0 ? 0 : 1;
}
