// Bridge calls per second and median latency on loopback: the station's
// bridge against the same endpoint on Python's ThreadingHTTPServer.
//
// usage: webportal_bench [seconds per run, default 2]
// Three rounds; the score is the median of the rounds' peak-vs-peak ratios.
// Both servers run in processes of their own, so that the load-generating
// client shares a process with neither.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "services/webportal.hpp"

namespace wp = tessal::services::webportal;
namespace proc = tessal::core::process;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Binding with the port left at 0 makes the kernel pick an unused one, which getsockname then
// reads back. The socket is closed before returning, so the server started next can bind that
// number.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname takes len as the room available and writes back the size used, so it has to be
    // set before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// One bridge call: connect, send, read the answer to the close. True on a 200.
bool one_call(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // Stays false when the connection is refused or the send falls short; both cases still reach
    // the close below.
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string answer;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        // The status line has to say HTTP/1.0: a 200 sent as HTTP/1.1 would count as a failed
        // call.
        ok = answer.starts_with("HTTP/1.0 200 ");
    }
    ::close(fd);
    return ok;
}

struct Figures {
    double calls_per_second = 0;
    double median_ms = 0;
    long failures = 0;
};

// Each client thread makes one call after another until the time is up and times every one; the
// threads' samples are merged and sorted after the joins.
Figures measure(int port, const std::string& token, int clients, std::chrono::duration<double> length) {
    std::string body = R"({"method":"print_receipt","args":{"copies":1,"text":"hello"},"callbackId":"cb-1"})";
    // The length header comes from body.size(), so the body can change without touching it. The
    // string is built once and the threads only read it.
    std::string request = "POST /dazo_vevivi?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    for (int i = 0; i < 50; ++i) one_call(port, request);  // warm up
    // One vector per client, all made before a thread starts, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::atomic<long> failures{0};
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(length);
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            while (Clock::now() < end) {
                auto s = Clock::now();
                if (!one_call(port, request)) ++failures;
                // Failed calls are timed too and count in both throughput and median, so those
                // figures have to be read beside the failures.
                lat[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - s).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    // A call begun just before the end still runs to its finish, so the divisor is the time up to
    // the last join, not the length asked for: 1000 calls finished after 2.01 s give about 498 per
    // second, not 500.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.calls_per_second = static_cast<double>(all.size()) / secs;
    // With an even count this takes the upper of the two middle values: of 4 samples, index 2, the
    // third smallest.
    f.median_ms = all.empty() ? 0 : all[all.size() / 2];
    f.failures = failures;
    return f;
}

// Polls 200 times, 25 ms apart, so it gives up after about 5 s of sleeping.
bool wait_listening(int port) {
    for (int i = 0; i < 200; ++i) {
        if (wp::local_port_in_use(port)) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

}  // namespace

// The station's bridge with a callback that only counts, as a process of its own.
int serve(int port, const std::string& token_file) {
    std::atomic<long> calls{0};
    wp::VeviviHttpServer server(
        [&](const std::string&, const nlohmann::json&, const std::optional<nlohmann::json>&) { ++calls; },
        {.port = port});
    // The temporary stream is flushed and closed at the end of this statement, before
    // serve_forever takes over the thread, so the parent can read the whole token.
    std::ofstream(token_file) << wp::vevivi_token();
    server.serve_forever();
    return 0;
}

int main(int argc, char** argv) {
    // The bench starts itself again with these three arguments to become the server; a normal run
    // has at most one.
    if (argc == 4 && std::string(argv[1]) == "--serve") return serve(std::atoi(argv[2]), argv[3]);
    double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    // atof gives 0 for text that is no number, so such an argument also ends up as the default.
    if (seconds <= 0) seconds = 2.0;

    char tmpl[] = "/tmp/webportal-bench-XXXXXX";
    // mkdtemp writes the final name over the X's, which is why tmpl is a writable array and not a
    // pointer to a literal.
    if (!::mkdtemp(tmpl)) return 1;
    std::string token_file = std::string(tmpl) + "/token";
    int our_port = free_port();
    auto ours_pid = proc::spawn({"/proc/self/exe", "--serve", std::to_string(our_port), token_file});
    int ref_port = free_port();
    std::string script = std::string(TESSAL_SOURCE_ROOT) + "/bench/webportal_reference.py";
    auto ref = proc::spawn({"/usr/bin/python3", script, std::to_string(ref_port)});
    if (!ours_pid || !ref || !wait_listening(our_port) || !wait_listening(ref_port)) {
        std::fprintf(stderr, "a server did not start\n");
        return 1;
    }
    std::string token;
    std::ifstream(token_file) >> token;
    ::unlink(token_file.c_str());
    ::rmdir(tmpl);

    std::printf("bridge calls on loopback, %.1f s per run, one connection per call, three rounds\n", seconds);
    std::printf("%-6s %-8s %-10s %14s %12s %9s\n", "round", "clients", "server", "calls/s", "median ms", "failed");
    std::vector<double> ratios, peaks_ours, peaks_py;
    for (int round = 1; round <= 3; ++round) {
        double best_ours = 0, best_py = 0;
        // The two servers are measured one after the other at each client count, never at once.
        // With the default 2 s this makes 3 rounds x 4 counts x 2 servers = 24 runs, about 48 s
        // without the warm-up.
        for (int clients : {1, 4, 8, 16}) {
            Figures f_ours = measure(our_port, token, clients, std::chrono::duration<double>(seconds));
            Figures f_py = measure(ref_port, token, clients, std::chrono::duration<double>(seconds));
            std::printf("%-6d %-8d %-10s %14.0f %12.3f %9ld\n", round, clients, "station", f_ours.calls_per_second,
                        f_ours.median_ms, f_ours.failures);
            std::printf("%-6d %-8d %-10s %14.0f %12.3f %9ld\n", round, clients, "python", f_py.calls_per_second,
                        f_py.median_ms, f_py.failures);
            // Each server keeps its own best, so the two peaks of a round may come from different
            // client counts.
            best_ours = std::max(best_ours, f_ours.calls_per_second);
            best_py = std::max(best_py, f_py.calls_per_second);
        }
        peaks_ours.push_back(best_ours);
        peaks_py.push_back(best_py);
        // A reference that completed nothing gives ratio 0, which misses the target, instead of a
        // division by zero.
        ratios.push_back(best_py > 0 ? best_ours / best_py : 0);
        std::printf("round %d peak: station %.0f calls/s, python %.0f calls/s, ratio %.1fx\n", round, best_ours,
                    best_py, ratios.back());
    }
    // Takes its vector by value, so sorting leaves the caller's order of rounds alone.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // This is the median of the ratios, not the ratio of the medians printed beside it. Station
    // peaks 30, 40, 50 against 1, 2, 2 give ratios 30, 20, 25 and so 25, while the medians alone
    // would give 40 / 2 = 20.
    const double ratio = median(ratios);
    std::printf(
        "peak throughput, median of 3 rounds: station %.0f calls/s, python %.0f calls/s, "
        "ratio %.1fx (target >= 20x: %s)\n",
        median(peaks_ours), median(peaks_py), ratio, ratio >= 20 ? "met" : "NOT met");

    proc::terminate(*ref, 500ms);
    proc::terminate(*ours_pid, 500ms);
    // The exit status is 0 even when the target is missed; the verdict is in the printed line
    // alone.
    return 0;
}
