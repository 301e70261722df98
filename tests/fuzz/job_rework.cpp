// Raster jobs made by the web page, reworked for the paper: only tessal::Error
// escapes, every reworked band fits the paper, the output has a bound, and
// the picture of a job reads back at its own width.
#include "core/error.hpp"
#include "services/printing/dotimage.hpp"
#include "tests/fuzz/check.hpp"

namespace di = tessal::services::printing::dotimage;

namespace {
constexpr std::size_t MAX_ROWS = 65'535u * 4;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> job(data + 1, size - 1);
    const int widths[] = {384, 512, 576};
    const int paper = widths[data[0] % 3];
    const char* modes[] = {"fill", "center", "other"};
    const nlohmann::json densities[] = {100, 60, 140, "dark"};
    try {
        auto out = di::prepare_escpos_job(
            job, {.paper_dots = paper, .fit_mode = modes[(data[0] / 3) % 3], .density = densities[(data[0] / 9) % 4]});
        if (out) {
            FUZZ_CHECK(out->size() <= MAX_ROWS * (paper / 8) + job.size() + 4096);
            for (std::size_t from = 0;;) {
                auto block = di::detail::parse_gsv0(*out, from);
                if (!block) break;
                FUZZ_CHECK(block->row_bytes * 8 <= paper);
                from = block->end;
            }
        }
    } catch (const tessal::Error&) {
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }
    try {
        if (auto png = di::gsv0_to_png(job)) {
            auto width = di::gsv0_width_dots(job);
            FUZZ_CHECK(width.has_value());
            FUZZ_CHECK(di::decode_image_l(*png).width == *width);
        }
    } catch (const tessal::Error&) {
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }
    return 0;
}
