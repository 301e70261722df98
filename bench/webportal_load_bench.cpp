// The bridge under a bounded load: wrk against it for a few seconds, once on
// its own and once while 200 slow clients hold connections open, and the same
// against the reference endpoint of webportal_bench (Python's
// ThreadingHTTPServer, bench/webportal_reference.py) under the same load, the
// two sides in turns. Prints requests per second, the 99th percentile of
// latency, errors and the bridge process's peak resident memory, each the
// median of three runs, and the ratio against its target.
//
// usage: webportal_load_bench [seconds per run, default 5]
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "services/webportal.hpp"

namespace wp = tessal::services::webportal;
namespace proc = tessal::core::process;
using namespace std::chrono_literals;

namespace {

// Port 0 in the bind lets the kernel choose; the number is read back from the socket, which is
// closed so that a server can take it.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Returns a connected socket that the caller has to close, or -1 with nothing left open.
int connect_to(int port) {
    // Not inherited by wrk, whose event loop has room only for its own sockets.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Peak resident memory of a process, in KiB (VmHWM).
long peak_rss_kib(int pid) {
    // VmHWM is a high-water mark over the life of the process, so it can be read after the load
    // has ended, but figures from later runs also cover the earlier ones. -1 means that the status
    // file or the line could not be read.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Fields stay at zero when wrk's output lacks the matching line, so a run that failed to start
// reads as 0 requests per second.
struct Run {
    double requests_per_second = 0;
    long errors = 0;  // socket errors and answers other than 2xx
    long requests = 0;
    double p99_ms = 0;
};

// wrk's latency figure ("1.08s", "350.12us", "4.20ms") in milliseconds.
double wrk_ms(const std::string& number, const std::string& unit) {
    // For example 1.08 with "s" becomes 1080 and 350.12 with "us" becomes 0.35012; "ms" falls
    // through unchanged.
    const double v = std::atof(number.c_str());
    if (unit == "us") return v / 1000;
    if (unit == "s") return v * 1000;
    if (unit == "m") return v * 60000;
    return v;
}

// The pattern needs one capture group around the digits. No match gives 0, which suits wrk's error
// lines, as it prints them only when there were errors.
long number_after(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (std::regex_search(text, m, std::regex(pattern))) return std::atol(m[1].str().c_str());
    return 0;
}

// Runs wrk with 32 connections on 2 threads and picks the figures out of its text report. The
// duration is cut to whole seconds while the timeout keeps the fraction and adds 30 s: 2.7 runs as
// -d2s with a limit of 32700 ms.
Run run_wrk(const std::string& wrk, const std::string& url, const std::string& script, double seconds) {
    auto r = proc::run(
        {wrk, "-t2", "-c32", "-d" + std::to_string(static_cast<int>(seconds)) + "s", "--latency", "-s", script, url},
        {.timeout = std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 30000)});
    Run out;
    std::smatch m;
    if (std::regex_search(r.out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
        out.requests_per_second = std::atof(m[1].str().c_str());
    out.requests = number_after(r.out, R"(([0-9]+) requests in)");
    // This assignment has to come before the socket errors, which are added to it: 10 bad answers
    // with read 3 and timeout 2 make 15.
    out.errors = number_after(r.out, R"(Non-2xx or 3xx responses: ([0-9]+))");
    if (std::regex_search(r.out, m, std::regex(R"(\n\s*99%\s+([0-9.]+)(us|ms|s|m)\b)")))
        out.p99_ms = wrk_ms(m[1].str(), m[2].str());
    if (std::regex_search(
            r.out, m,
            std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+))")))
        for (int i = 1; i <= 4; ++i) out.errors += std::atol(m[i].str().c_str());
    // A failed run is reported on stderr but still returns whatever could be parsed, so the bench
    // carries on.
    if (!r.ok() || std::getenv("BENCH_VERBOSE"))
        std::fprintf(stderr, "wrk: %s%s%s\n", r.out.c_str(), r.err.c_str(), r.start_error.c_str());
    return out;
}

// Clients that trickle one header byte every 100 ms and never finish.
class Slowloris {
public:
    // Opens the connections on the caller's thread, so they are in place before the constructor
    // returns. Those that cannot connect are left out, which may leave fewer than asked for.
    Slowloris(int port, int clients) {
        for (int i = 0; i < clients; ++i) {
            int fd = connect_to(port);
            if (fd < 0) continue;
            std::string head = "POST /dazo_vevivi HTTP/1.1\r\nX-Slow: ";
            ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
        // Started last, once fds_ is filled; from here until the join the descriptors belong to
        // this thread. It captures this, so the object must stay where it was built.
        thread_ = std::thread([this, port] {
            while (!done_) {
                for (auto& fd : fds_) {
                    // The bridge drops a client that took too long: take its place.
                    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) {
                        ::close(fd);
                        // A failed reconnect leaves -1 in the slot. The next round's send on it
                        // fails as well, so the slot is tried again every 100 ms or so.
                        fd = connect_to(port);
                        // The new request stops inside a header value, and the bytes that follow
                        // only lengthen it, so the blank line that ends the headers never comes.
                        // 20 is the length of this text.
                        if (fd >= 0) ::send(fd, "POST / HTTP/1.1\r\nX: ", 20, MSG_NOSIGNAL);
                    }
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    // The order matters: the thread may still replace descriptors until it is joined, so closing
    // them comes after. The join can wait out one 100 ms sleep.
    ~Slowloris() {
        done_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    std::size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Sorts its own copy. The vector must not be empty; with three runs the result is index 1.
template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The child process's side: the callback does nothing, so the load falls on the bridge itself, and
// the token goes to the parent through the file.
int serve(int port, const std::string& token_file) {
    wp::VeviviHttpServer server([](const std::string&, const nlohmann::json&, const std::optional<nlohmann::json>&) {},
                                {.port = port});
    std::ofstream(token_file) << wp::vevivi_token();
    server.serve_forever();
    return 0;
}

bool wait_listening(int port) {
    for (int i = 0; i < 200; ++i) {
        if (wp::local_port_in_use(port)) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--serve") return serve(std::atoi(argv[2]), argv[3]);
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    // The lower limit of 1 also keeps the whole-second duration handed to wrk from becoming 0.
    if (seconds < 1) seconds = 5.0;
    auto wrk = proc::which("wrk");
    // Checked before the directory and the servers exist, so there is nothing to clean up on this
    // return.
    if (!wrk) {
        std::fprintf(stderr, "wrk is not installed (scripts/install-deps installs it)\n");
        return 1;
    }
    char tmpl[] = "/tmp/webportal-load-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string token_file = dir + "/token";
    const std::string script = dir + "/post.lua";
    // The temporary stream closes at the end of the statement, so the script is complete before
    // wrk loads it. Lua's single quotes hold the JSON, whose double quotes then need no escaping
    // there.
    std::ofstream(script) << "wrk.method = \"POST\"\n"
                             "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                             "wrk.body = '{\"method\":\"print_receipt\",\"args\":{\"copies\":1,\"text\":\"hello\"},"
                             "\"callbackId\":\"cb-1\"}'\n";
    const int port = free_port();
    auto pid = proc::spawn({"/proc/self/exe", "--serve", std::to_string(port), token_file});
    const int ref_port = free_port();
    auto ref = proc::spawn({"/usr/bin/python3", std::string(TESSAL_SOURCE_ROOT) + "/bench/webportal_reference.py",
                            std::to_string(ref_port)});
    std::string token;
    // The child writes the token after constructing its server, so the file is polled for up to
    // about 5 s until it holds some text.
    for (int i = 0; i < 200 && token.empty(); ++i) {
        std::this_thread::sleep_for(25ms);
        std::ifstream(token_file) >> token;
    }
    if (!pid || !ref || token.empty() || !wait_listening(ref_port)) {
        std::fprintf(stderr, "a server did not start\n");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/dazo_vevivi?t=" + token;
    // The reference gets the same path and token, so both sides are sent the same request.
    const std::string ref_url = "http://127.0.0.1:" + std::to_string(ref_port) + "/dazo_vevivi?t=" + token;

    std::printf("bridge under wrk -t2 -c32, %.0f s per run, station and python in turns, median of 3 runs\n", seconds);
    std::printf("%-22s %-8s %12s %10s %10s %10s %16s\n", "load", "server", "requests/s", "requests", "p99 ms", "errors",
                "peak RSS (KiB)");
    bool met = true;
    // Two loads, three runs and two sides make 12 wrk runs, about 60 s at the default length.
    for (bool slow : {false, true}) {
        struct Side {
            std::vector<double> rps, p99;
            std::vector<long> errors, requests;
        } ours, theirs;
        std::vector<double> ratio;
        std::vector<long> rss;
        auto add = [](Side& side, const Run& r) {
            side.rps.push_back(r.requests_per_second);
            side.p99.push_back(r.p99_ms);
            side.errors.push_back(r.errors);
            side.requests.push_back(r.requests);
        };
        for (int i = 0; i < 3; ++i) {
            Run a, b;
            {
                // The inner block ends the slow clients along with the run: their connections are
                // closed before the other side is measured. Without slow the optional stays empty
                // and opens none.
                std::optional<Slowloris> loris;
                if (slow) loris.emplace(port, 200);
                a = run_wrk(*wrk, url, script, seconds);
            }
            rss.push_back(peak_rss_kib(*pid));
            {
                std::optional<Slowloris> loris;
                if (slow) loris.emplace(ref_port, 200);
                b = run_wrk(*wrk, ref_url, script, seconds);
            }
            add(ours, a);
            add(theirs, b);
            // Each station run is paired with the python run right after it, so a slow spell of
            // the machine tends to weigh on both halves of a ratio.
            ratio.push_back(b.requests_per_second > 0 ? a.requests_per_second / b.requests_per_second : 0);
        }
        const char* load = slow ? "with 200 slow clients" : "alone";
        std::printf("%-22s %-8s %12.0f %10ld %10.2f %10ld %16ld\n", load, "station", median(ours.rps),
                    median(ours.requests), median(ours.p99), median(ours.errors), median(rss));
        std::printf("%-22s %-8s %12.0f %10ld %10.2f %10ld %16s\n", load, "python", median(theirs.rps),
                    median(theirs.requests), median(theirs.p99), median(theirs.errors), "-");
        const double q = median(ratio);
        // One load below 20x is enough to turn the final verdict, whatever the other reached.
        met = met && q >= 20;
        std::printf("%-22s ratio %.1fx (target >= 20x, as webportal_bench: %s)\n", load, q,
                    q >= 20 ? "met" : "NOT met");
    }
    std::printf("%s\n", met ? "all targets met" : "some targets NOT met");
    proc::terminate(*ref, 500ms);
    proc::terminate(*pid, 500ms);
    ::unlink(token_file.c_str());
    ::unlink(script.c_str());
    ::rmdir(tmpl);
    // Missed targets do not change the exit status; a script has to read the printed verdict.
    return 0;
}
