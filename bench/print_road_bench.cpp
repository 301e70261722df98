// The print road, millisecond by millisecond: a page's bridge call with a
// receipt picture → the bridge → the hand-off to the dispatching thread (the
// station's UI loop) → the receipt route → the raster → the network printer's
// last byte. Each step is placed by the trace points the road makes; the whole
// is set against the receipt's raster alone, timed in the same run.
//
// Two roads: the direct TCP road (a device whose identifier is a network
// address), against the raster alone; and the CUPS road (a raw queue of a
// private cupsd whose backend writes to the same kind of printer), against
// CUPS's own floor: the same job handed to that queue straight from a file.
//
// usage: print_road_bench [jobs per round, default 20]   (three rounds each)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/loopback_listener.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "services/printing/bytecourier.hpp"
#include "services/printing/dotimage.hpp"
#include "services/printing/receipt.hpp"
#include "services/webportal.hpp"
#include "tests/fixtures/cupsd.hpp"

namespace dot = tessal::services::printing::dotimage;
namespace rc = tessal::services::printing::receipt;
namespace wp = tessal::services::webportal;
namespace trace = tessal::core::trace;
namespace process = tessal::core::process;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int PAPER = 512;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A raw network printer that stamps the arrival of each job's last byte and
// closes at once, as a printer that has the whole job does.
class Printer {
public:
    Printer() : fd_(tessal::bench::listen_on_loopback(port_)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Printer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    void expect(std::size_t bytes) { expected_ = bytes; }
    // The arrival of the last byte of the next job.
    std::optional<Clock::time_point> wait_job(std::chrono::milliseconds timeout) {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, timeout, [&] { return !done_.empty(); })) return std::nullopt;
        auto t = done_.front();
        done_.pop_front();
        return t;
    }

private:
    void run() {
        while (true) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::size_t got = 0;
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
                got += static_cast<std::size_t>(n);
                if (got >= expected_) break;
            }
            const auto at = Clock::now();
            ::close(c);
            std::lock_guard l(mu_);
            done_.push_back(at);
            cv_.notify_all();
        }
    }
    int port_ = 0, fd_ = -1;  // port_ first: fd_'s start fills it in
    std::atomic<std::size_t> expected_{0};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Clock::time_point> done_;
};

// The station's UI loop as far as the road goes: the bridge callback queues
// the call, this thread runs it.
class Dispatcher {
public:
    Dispatcher() : thread_([this] { run(); }) {}
    ~Dispatcher() {
        {
            std::lock_guard l(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> f) {
        {
            std::lock_guard l(mu_);
            work_.push_back(std::move(f));
        }
        cv_.notify_one();
    }

private:
    void run() {
        while (true) {
            std::function<void()> f;
            {
                std::unique_lock l(mu_);
                cv_.wait(l, [&] { return quit_ || !work_.empty(); });
                if (quit_) return;
                f = std::move(work_.front());
                work_.pop_front();
            }
            trace::mark("dispatch.start");
            f();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool quit_ = false;
    std::thread thread_;
};

bool post_call(int port, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool ok = false;
    const std::string req =
        "POST /dazo_vevivi?t=" + wp::vevivi_token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        std::string answer;
        char buf[1024];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        ok = answer.starts_with("HTTP/1.0 200 ");
    }
    ::close(fd);
    return ok;
}

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
    const int jobs = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 20;
    // The receipt picture of the raster bench, made by the same script.
    const std::filesystem::path script = std::filesystem::path(TESSAL_SOURCE_ROOT) / "bench" / "pillow_reference.py";
    char templ[] = "/tmp/tessal-road-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(templ);
    auto prep = process::run({"/usr/bin/python3", script.string(), "prepare", dir.string()}, {.timeout = 120s});
    if (!prep.ok()) {
        std::fprintf(stderr, "could not make the receipt picture: %s%s\n", prep.err.c_str(), prep.start_error.c_str());
        return 1;
    }
    const auto png = read_all(dir / "receipt.png");
    std::filesystem::remove_all(dir);

    const int density = dot::resolve_density(nullptr);
    const dot::PngToEscposOptions raster_options{.max_width = PAPER, .threshold = dot::density_threshold(density)};
    const std::size_t job_size = dot::png_to_escpos(png, raster_options).size();

    Dispatcher ui;
    std::atomic<int> failures{0};
    rc::PrintReceiptPayloadOptions route;
    std::mutex route_mu;
    wp::VeviviHttpServer bridge(
        [&](const std::string&, const json& args, const std::optional<json>&) {
            ui.post([&, args] {
                rc::PrintReceiptPayloadOptions o;
                {
                    std::lock_guard l(route_mu);
                    o = route;
                }
                try {
                    rc::print_receipt_payload(args, o);
                } catch (const std::exception& e) {
                    ++failures;
                    std::fprintf(stderr, "print failed: %s\n", e.what());
                }
            });
        },
        {});
    std::thread serving([&] { bridge.serve_forever(); });
    const std::string body =
        json{{"method", "posPrintReceipt"},
             {"callbackId", "b-1"},
             {"args", {{"format", "escpos"}, {"payload_base64", tessal::core::text::base64_encode(png)}}}}
            .dump();

    // Steps in road order; each is the time from the step before.
    const std::vector<std::pair<const char*, const char*>> steps = {
        {"bridge.request", "page call -> bridge has the request head"},
        {"bridge.body", "body read"},
        {"bridge.callback", "body checked and parsed"},
        {"dispatch.start", "hand-off to the dispatching thread"},
        {"receipt.start", "route chosen"},
        {"receipt.payload", "payload decoded (base64)"},
        {"receipt.raster", "raster (decode, fit, dots)"},
        {"tcp.connected", "connect to the printer"},
        {"tcp.written", "job written"},
        {"cups.file", "job file written"},
        {"cups.submitted", "handed to CUPS (its print request)"},
        {"last.byte", "last byte at the printer"},
    };
    std::printf("print road on loopback, %d jobs per round, three rounds; receipt %zu bytes PNG -> %zu bytes job\n",
                jobs, png.size(), job_size);

    // One road: page call -> last byte, against `reference` timed right after each job.
    struct RoadFigures {
        std::vector<double> road, ref;
        std::vector<double> ours;  // page call -> the station hands the job on (CUPS road: its file written)
    };
    auto run_road = [&](const char* label, Printer& printer, const char* last_point,
                        const std::function<double()>& reference) {
        RoadFigures out;
        std::map<std::string, std::vector<double>> step_ms;
        trace::enable(true);
        for (int round = 1; round <= 3; ++round) {
            std::vector<double> road, ref, ours;
            for (int i = 0; i < jobs + 2; ++i) {
                trace::take();
                const auto t0 = Clock::now();
                if (!post_call(bridge.port(), body)) ++failures;
                auto last = printer.wait_job(30s);
                if (!last) {
                    ++failures;
                    continue;
                }
                // The sender's last point comes once it is done: wait for it
                // before the next job, so that jobs never overlap.
                std::vector<trace::Point> points;
                for (auto until = Clock::now() + 10s; Clock::now() < until;) {
                    auto more = trace::take();
                    points.insert(points.end(), more.begin(), more.end());
                    if (std::any_of(points.begin(), points.end(),
                                    [&](const trace::Point& p) { return !std::strcmp(p.name, last_point); }))
                        break;
                    std::this_thread::sleep_for(200us);
                }
                const double r = reference();
                if (i < 2) continue;  // warm-up
                road.push_back(ms(*last - t0));
                ref.push_back(r);
                for (const auto& p : points)
                    if (!std::strcmp(p.name, "cups.file")) {
                        ours.push_back(ms(p.at - t0));
                        break;
                    }
                auto before = t0;
                for (const auto& [name, what] : steps) {
                    std::optional<Clock::time_point> at;
                    if (!std::strcmp(name, "last.byte")) at = *last;
                    for (const auto& p : points)
                        if (!std::strcmp(p.name, name)) {
                            at = p.at;
                            break;
                        }
                    if (!at) continue;
                    step_ms[name].push_back(ms(*at - before));
                    before = *at;
                }
            }
            out.road.push_back(median(road));
            out.ref.push_back(median(ref));
            if (!ours.empty()) out.ours.push_back(median(ours));
            std::printf("%s round %d: page call -> last byte %.2f ms, reference %.2f ms\n", label, round,
                        out.road.back(), out.ref.back());
        }
        trace::enable(false);
        std::printf("%s: where the time goes (median of all jobs, each step from the one before):\n", label);
        double placed = 0;
        for (const auto& [name, what] : steps) {
            if (step_ms[name].empty()) continue;
            const double m = std::max(median(step_ms[name]), 0.0);
            placed += m;
            std::printf("  %-16s %8.3f ms  %s\n", name, m, what);
        }
        std::printf("  %-16s %8.3f ms  (sum of the step medians; the road's median is %.3f ms)\n\n", "placed", placed,
                    median(out.road));
        return out;
    };

    // The direct TCP road against the raster alone.
    Printer tcp_printer;
    tcp_printer.expect(job_size);
    {
        std::lock_guard l(route_mu);
        route = {.device_identifier = "127.0.0.1:" + std::to_string(tcp_printer.port()),
                 .device_name = "bench printer",
                 .device_connection = "network",
                 .device_parameter = json{{"printable_width_dots", PAPER}}};
    }
    RoadFigures tcp = run_road("TCP road", tcp_printer, "tcp.closed", [&] {
        const auto r0 = Clock::now();
        auto job = dot::png_to_escpos(png, raster_options);
        const auto r1 = Clock::now();
        if (job.size() != job_size) ++failures;
        return ms(r1 - r0);
    });

    // The CUPS road against CUPS's floor: the ready job from a file, straight to the queue.
    std::optional<RoadFigures> cups;
    Printer cups_printer;
    cups_printer.expect(job_size);
    std::optional<tessal::tests::PrivateCupsd> cupsd;
    try {
        cupsd.emplace();
        cupsd->apply_client_env();
        cupsd->add_socket_queue("road", "127.0.0.1:" + std::to_string(cups_printer.port()));
    } catch (const std::exception& e) {
        std::printf("CUPS road skipped: %s\n", e.what());
        cupsd.reset();
    }
    if (cupsd) {
        const std::string ready = (std::filesystem::temp_directory_path() / "tessal-road-job.bin").string();
        {
            const auto job = dot::png_to_escpos(png, raster_options);
            std::ofstream(ready, std::ios::binary)
                .write(reinterpret_cast<const char*>(job.data()), static_cast<std::streamsize>(job.size()));
        }
        {
            std::lock_guard l(route_mu);
            route = {.device_identifier = "road",
                     .device_name = "road",
                     .device_connection = "usb",
                     .device_parameter = json{{"printable_width_dots", PAPER}}};
        }
        cups = run_road("CUPS road", cups_printer, "cups.submitted", [&] {
            const auto f0 = Clock::now();
            try {
                tessal::services::printing::bytecourier::cups_submit_file("road", ready, "floor", {.raw = true});
            } catch (const std::exception& e) {
                ++failures;
                std::fprintf(stderr, "floor job failed: %s\n", e.what());
                return 0.0;
            }
            auto last = cups_printer.wait_job(30s);
            if (!last) ++failures;
            return last ? ms(*last - f0) : 0.0;
        });
        std::filesystem::remove(ready);
    }

    bridge.shutdown();
    bridge.server_close();
    serving.join();

    std::vector<double> tcp_ratio;
    for (std::size_t i = 0; i < tcp.road.size(); ++i)
        tcp_ratio.push_back(tcp.ref[i] > 0 ? tcp.road[i] / tcp.ref[i] : 0);
    const double tr = median(tcp_ratio);
    std::printf("TCP road, median of 3 rounds: %.2f ms vs raster alone %.2f ms = %.1fx (target <= 3x: %s)\n",
                median(tcp.road), median(tcp.ref), tr, tr <= 3 ? "met" : "NOT met");
    if (cups) {
        std::vector<double> over;
        for (std::size_t i = 0; i < cups->road.size(); ++i) over.push_back(cups->road[i] - cups->ref[i]);
        const double o = median(over);
        std::printf(
            "CUPS road, median of 3 rounds: %.2f ms vs CUPS floor %.2f ms = floor + %.2f ms (target <= +2 ms: %s)\n",
            median(cups->road), median(cups->ref), o, o <= 2 ? "met" : "NOT met");
        std::printf("CUPS road less its raster (%.2f ms, TCP road's reference): floor + %.2f ms\n", median(tcp.ref),
                    o - median(tcp.ref));
        // The station's own part ends where CUPS's begins: the job's file is written.
        const double ours = median(cups->ours), road = median(cups->road);
        std::printf(
            "CUPS road shares: station %.2f ms (page call -> job file written, raster %.2f ms of it), "
            "CUPS %.2f ms (print request -> last byte); station / CUPS floor = %.2f\n",
            ours, median(tcp.ref), road - ours, ours / median(cups->ref));
    }
    return failures.load() == 0 ? 0 : 1;
}
