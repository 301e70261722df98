// Receipt raster pipeline against the Pillow reference, timed in the same run.
// Prints microseconds per job and the two ratios: whole pipeline and the
// stages after decoding (fit, density, threshold, packing).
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

double median_us(const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < RUNS; ++i) {
        auto a = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main() {
    const std::filesystem::path script = std::filesystem::path(TESSAL_SOURCE_ROOT) / "bench" / "pillow_reference.py";
    char templ[] = "/tmp/tessal-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(templ);
    auto prep = process::run({"/usr/bin/python3", script.string(), "prepare", dir.string()},
                             {.timeout = std::chrono::seconds(120)});
    if (!prep.ok()) {
        std::fprintf(stderr, "Pillow reference could not prepare its images: %s%s\n", prep.err.c_str(), prep.start_error.c_str());
        return 1;
    }
    const auto receipt = read_all(dir / "receipt.png");
    const auto photo = read_all(dir / "photo.jpg");
    const auto web_job = read_all(dir / "web_job.bin");

    struct Row {
        const char* name;
        double total = 0, decode = 0, post = 0;
    };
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
    const double rework = median_us([&] {
        auto job = dot::prepare_escpos_job(web_job, {.paper_dots = 576, .fit_mode = dot::FIT_FILL, .density = 120});
        benchmark::DoNotOptimize(job->data());
    });

    auto ref = process::run({"/usr/bin/python3", script.string(), "time", dir.string(), std::to_string(RUNS)},
                            {.timeout = std::chrono::seconds(300)});
    std::filesystem::remove_all(dir);
    if (!ref.ok()) {
        std::fprintf(stderr, "Pillow reference failed: %s%s\n", ref.err.c_str(), ref.start_error.c_str());
        return 1;
    }
    const auto pil = nlohmann::json::parse(ref.out);

    std::printf("%-8s %12s %12s %12s | %12s %12s %12s | %8s %8s\n", "job", "ours us", "decode us", "after us", "Pillow us",
                "decode us", "after us", "whole x", "after x");
    for (const auto& r : ours) {
        const auto& p = pil[r.name];
        const double pt = p["total_us"], pd = p["decode_us"], pp = p["post_us"];
        std::printf("%-8s %12.0f %12.0f %12.0f | %12.0f %12.0f %12.0f | %8.2f %8.2f\n", r.name, r.total, r.decode, r.post, pt, pd,
                    pp, pt / r.total, pp / r.post);
    }
    const double pr = pil["rework"]["total_us"];
    std::printf("%-8s %12.0f %12s %12s | %12.0f %12s %12s | %8.2f\n", "rework", rework, "-", "-", pr, "-", "-", pr / rework);
    std::printf("targets: receipt whole pipeline >= 8x, stages after decoding >= 5x\n");
    return 0;
}
