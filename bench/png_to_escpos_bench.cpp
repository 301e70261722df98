// Receipt raster pipeline against the Pillow reference, timed in the same run,
// in rounds that take turns.
// Prints microseconds per job and the two ratios: whole pipeline and the
// stages after decoding (fit, density, threshold, packing). The web job's
// rework also shows its page faults per call, here after the other jobs and
// in fresh processes of this program (--rework-once FILE: one call).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/pin_cores.hpp"
#include "core/process.hpp"
#include "services/printing/dotimage.hpp"

namespace dot = tessal::services::printing::dotimage;
namespace process = tessal::core::process;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RUNS = 30;
constexpr int PAPER = 512;

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Receipts of this many lines (bench/pillow_reference.py draws them), each
// timed about as long as the others.
constexpr int LINES[] = {1, 10, 100, 1000, 4000};
int line_runs(int lines) { return std::max(3, std::min(RUNS, RUNS * 100 / lines)); }

double median_us(const std::function<void()>& f, int runs = RUNS) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto a = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

long minor_faults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const dot::PrepareEscposJobOptions REWORK{.paper_dots = 576, .fit_mode = dot::FIT_FILL, .density = 120};

long rss_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// One rework in this fresh process, after the warm-up the station runs at
// start and the heap trim of its first quiet moment: the call's time and page
// faults, and what the warm-up took (time, resident memory), as JSON.
int rework_once(const std::filesystem::path& file) {
    const auto job = read_all(file);
    const long rss_before = rss_kb();
    const auto w = Clock::now();
    dot::warm_up();
    const double warm_us = std::chrono::duration<double, std::micro>(Clock::now() - w).count();
    const long warm_kb = rss_kb() - rss_before;
    ::malloc_trim(0);
    const long faults = minor_faults();
    const auto a = Clock::now();
    auto out = dot::prepare_escpos_job(job, REWORK);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - a).count();
    benchmark::DoNotOptimize(out->data());
    std::printf(
        "%s\n",
        nlohmann::json{{"us", us}, {"faults", minor_faults() - faults}, {"warm_us", warm_us}, {"warm_kb", warm_kb}}
            .dump()
            .c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--rework-once") return rework_once(argv[2]);
    // Both sides on one core (the Python reference and the fresh processes
    // inherit it): unpinned, a receipt's ratio went from 6.7 to 13 between runs.
    const std::string cores = tessal::bench::pin_to_cores(1);
    dot::keep_large_scratch();  // as the station does, which gives them back when quiet
    const std::filesystem::path script = std::filesystem::path(TESSAL_SOURCE_ROOT) / "bench" / "pillow_reference.py";
    char templ[] = "/tmp/tessal-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(templ);
    // The scratch folder goes on every way out, a failed side's included.
    struct RemoveOnExit {
        std::filesystem::path dir;
        ~RemoveOnExit() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } scratch{dir};
    auto prep = process::run({"/usr/bin/python3", script.string(), "prepare", dir.string()},
                             {.timeout = std::chrono::seconds(120)});
    if (!prep.ok()) {
        std::fprintf(stderr, "Pillow reference could not prepare its images: %s%s\n", prep.err.c_str(),
                     prep.start_error.c_str());
        return 1;
    }
    const auto receipt = read_all(dir / "receipt.png");
    const auto photo = read_all(dir / "photo.jpg");
    const auto web_job = read_all(dir / "web_job.bin");
    std::vector<std::vector<std::uint8_t>> line_pngs;
    for (int lines : LINES) line_pngs.push_back(read_all(dir / ("lines_" + std::to_string(lines) + ".png")));

    struct Row {
        const char* name;
        double total = 0, decode = 0, post = 0;
    };
    // Three rounds, each ours then Pillow's: the two sides are timed close
    // together, so the machine's pace drifting (a neighbour, the clock) moves
    // both; each ratio is the median of the rounds' own.
    constexpr int ROUNDS = 3;
    std::vector<std::vector<Row>> ours_rounds;
    std::vector<double> rework_rounds, rework_faults_rounds;
    std::vector<nlohmann::json> pil_rounds, pil_line_rounds;
    std::vector<std::vector<double>> line_rounds;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<Row> ours;
        for (auto [name, bytes] : {std::pair{"receipt", &receipt}, std::pair{"photo", &photo}}) {
            Row r{name};
            r.total = median_us([&] {
                auto job = dot::png_to_escpos(*bytes, {.max_width = PAPER, .threshold = 140});
                benchmark::DoNotOptimize(job.data());
            });
            r.decode = median_us([&] {
                auto img = dot::decode_image_l(*bytes);
                benchmark::DoNotOptimize(img.pixels.data());
            });
            const dot::Image l = dot::decode_image_l(*bytes);
            r.post = median_us([&] {
                auto fitted = dot::fit_image_to_paper(l, PAPER, dot::FIT_FILL);
                auto job = dot::l_to_escpos(fitted, {.threshold = 140});
                benchmark::DoNotOptimize(job.data());
            });
            ours.push_back(r);
        }
        ours_rounds.push_back(ours);
        const long faults_before = minor_faults();
        rework_rounds.push_back(median_us([&] {
            auto job = dot::prepare_escpos_job(web_job, REWORK);
            benchmark::DoNotOptimize(job->data());
        }));
        rework_faults_rounds.push_back(static_cast<double>(minor_faults() - faults_before) / RUNS);
        auto ref = process::run({"/usr/bin/python3", script.string(), "time", dir.string(), std::to_string(RUNS)},
                                {.timeout = std::chrono::seconds(300)});
        if (!ref.ok()) {
            std::fprintf(stderr, "Pillow reference failed: %s%s\n", ref.err.c_str(), ref.start_error.c_str());
            return 1;
        }
        pil_rounds.push_back(nlohmann::json::parse(ref.out));

        std::vector<double> lines_us;
        for (std::size_t k = 0; k < std::size(LINES); ++k)
            lines_us.push_back(median_us(
                [&] {
                    auto job = dot::png_to_escpos(line_pngs[k], {.max_width = PAPER, .threshold = 140});
                    benchmark::DoNotOptimize(job.data());
                },
                line_runs(LINES[k])));
        line_rounds.push_back(lines_us);
        auto lref = process::run({"/usr/bin/python3", script.string(), "lines", dir.string(), std::to_string(RUNS)},
                                 {.timeout = std::chrono::seconds(300)});
        if (!lref.ok()) {
            std::fprintf(stderr, "Pillow reference failed on the long receipts: %s%s\n", lref.err.c_str(),
                         lref.start_error.c_str());
            return 1;
        }
        pil_line_rounds.push_back(nlohmann::json::parse(lref.out));
    }
    // Fresh processes of this program, one call each: a single call is at the
    // mercy of what else the core runs, so more of them than rounds.
    constexpr int FRESH = 9;
    std::vector<double> fresh_us, fresh_faults, warm_up_us, warm_up_kb;
    for (int i = 0; i < FRESH; ++i) {
        auto once = process::run(
            {std::filesystem::read_symlink("/proc/self/exe").string(), "--rework-once", (dir / "web_job.bin").string()},
            {.timeout = std::chrono::seconds(60)});
        if (!once.ok()) {
            std::fprintf(stderr, "A fresh rework failed: %s%s\n", once.err.c_str(), once.start_error.c_str());
            return 1;
        }
        const auto got = nlohmann::json::parse(once.out);
        fresh_us.push_back(got["us"]);
        fresh_faults.push_back(got["faults"]);
        warm_up_us.push_back(got["warm_us"]);
        warm_up_kb.push_back(got["warm_kb"]);
    }

    // Pillow's side of the fresh processes: each job once.
    std::vector<double> pil_fresh;
    for (int i = 0; i < 3; ++i) {
        auto once = process::run({"/usr/bin/python3", script.string(), "time", dir.string(), "1"},
                                 {.timeout = std::chrono::seconds(60)});
        if (!once.ok()) {
            std::fprintf(stderr, "Pillow reference failed: %s%s\n", once.err.c_str(), once.start_error.c_str());
            return 1;
        }
        pil_fresh.push_back(nlohmann::json::parse(once.out)["rework"]["total_us"]);
    }
    // Times: the median over the rounds; ratios: the median of each round's.
    auto over_rounds = [&](const std::function<double(int)>& of) {
        std::vector<double> v;
        for (int i = 0; i < ROUNDS; ++i) v.push_back(of(i));
        return median_of(v);
    };

    std::printf("%-8s %12s %12s %12s | %12s %12s %12s | %8s %8s\n", "job", "ours us", "decode us", "after us",
                "Pillow us", "decode us", "after us", "whole x", "after x");
    for (std::size_t j = 0; j < ours_rounds[0].size(); ++j) {
        const char* name = ours_rounds[0][j].name;
        auto ours = [&](double Row::*field) { return over_rounds([&](int i) { return ours_rounds[i][j].*field; }); };
        auto pil = [&](const char* k) {
            return over_rounds([&](int i) { return pil_rounds[i][name][k].get<double>(); });
        };
        auto ratio = [&](const char* k, double Row::*field) {
            return over_rounds(
                [&](int i) { return pil_rounds[i][name][k].get<double>() / (ours_rounds[i][j].*field); });
        };
        std::printf("%-8s %12.0f %12.0f %12.0f | %12.0f %12.0f %12.0f | %8.2f %8.2f\n", name, ours(&Row::total),
                    ours(&Row::decode), ours(&Row::post), pil("total_us"), pil("decode_us"), pil("post_us"),
                    ratio("total_us", &Row::total), ratio("post_us", &Row::post));
    }
    const double rework = median_of(rework_rounds);
    const double pr = over_rounds([&](int i) { return pil_rounds[i]["rework"]["total_us"].get<double>(); });
    const double rework_x =
        over_rounds([&](int i) { return pil_rounds[i]["rework"]["total_us"].get<double>() / rework_rounds[i]; });
    std::printf("%-8s %12.0f %12s %12s | %12.0f %12s %12s | %8.2f   faults/call %.0f\n", "rework", rework, "-", "-", pr,
                "-", "-", rework_x, median_of(rework_faults_rounds));
    const double fu = median_of(fresh_us), pf = median_of(pil_fresh);
    std::printf(
        "%-8s %12.0f %12s %12s | %12.0f %12s %12s | %8.2f   faults/call %.0f (one call in a fresh process, median of "
        "%d; Pillow's of 3)\n",
        "rework1", fu, "-", "-", pf, "-", "-", pf / fu, median_of(fresh_faults), FRESH);
    std::printf(
        "rework1: the first call after a start costs %.2fx a warm one (target <= 2x); the start's warm-up "
        "took %.0f us on its own thread and keeps %.0f kB resident\n",
        fu / rework, median_of(warm_up_us), median_of(warm_up_kb));

    // Receipts by length: each against Pillow, and the cost of a line as they grow.
    std::printf("\n%-8s %10s %12s %10s | %12s | %8s\n", "lines", "rows", "ours us", "us/line", "Pillow us", "whole x");
    double worst_x = 0, worst_step = 0;
    double per_line_before = 0;
    for (std::size_t k = 0; k < std::size(LINES); ++k) {
        const std::string key = std::to_string(LINES[k]);
        const double ours = over_rounds([&](int i) { return line_rounds[i][k]; });
        const double pil = over_rounds([&](int i) { return pil_line_rounds[i][key].get<double>(); });
        const double x = over_rounds([&](int i) { return pil_line_rounds[i][key].get<double>() / line_rounds[i][k]; });
        const dot::Image probe = dot::decode_image_l(line_pngs[k]);
        const double per_line = ours / LINES[k];
        std::printf("%-8d %10d %12.0f %10.2f | %12.0f | %8.2f\n", LINES[k], probe.height, ours, per_line, pil, x);
        worst_x = k == 0 ? x : std::min(worst_x, x);
        // From 100 lines on a receipt is mostly lines: each costs about the same.
        if (LINES[k] > 100) worst_step = std::max(worst_step, per_line / per_line_before);
        per_line_before = per_line;
    }
    std::printf(
        "lines: lowest ratio %.2fx (target >= 10x); a line's cost from one length to the next, at most %.2fx "
        "(target <= 1.5x: linear)\n",
        worst_x, worst_step);
    std::printf(
        "(times: median over %d rounds, each ours then Pillow's, on core %s; ratios: median of the rounds' own)\n",
        ROUNDS, cores.empty() ? "any" : cores.c_str());
    std::printf("targets: receipt whole pipeline >= 8x, stages after decoding >= 5x, rework >= 10x\n");
    return 0;
}
