// Pictures to receipt raster: a decoded picture round-trips through PNG, a
// raster job never exceeds the paper's width, and its height has a bound no
// real receipt reaches. Only tessal::Error escapes.
#include "core/error.hpp"
#include "services/printing/dotimage.hpp"
#include "tests/fuzz/check.hpp"

namespace di = tessal::services::printing::dotimage;

namespace {
constexpr std::size_t MAX_ROWS = 65'535u * 4;  // taller than any real receipt
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        di::Image img = di::decode_image(bytes);
        FUZZ_CHECK(img.width > 0 && img.height > 0);
        FUZZ_CHECK(img.pixels.size() == static_cast<std::size_t>(img.width) * img.height * img.channels());
        di::Image grey = di::as_l_on_white(img);
        FUZZ_CHECK(grey.mode == di::Mode::l && grey.width == img.width && grey.height == img.height);
        FUZZ_CHECK(di::decode_image_l(di::encode_png(grey)) == grey);
    } catch (const tessal::Error&) {
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }

    const int widths[] = {384, 512, 576};
    const int paper = widths[size % 3];
    const std::string mode = size % 2 ? "fill" : di::DEFAULT_FIT_MODE;
    try {
        auto job = di::png_to_escpos(bytes, {.max_width = paper, .fit_mode = mode});
        FUZZ_CHECK(job.size() <= MAX_ROWS * (paper / 8) + 4096);
        for (std::size_t from = 0;;) {
            auto block = di::detail::parse_gsv0(job, from);
            if (!block) break;
            FUZZ_CHECK(block->row_bytes * 8 <= paper);
            from = block->end;
        }
    } catch (const tessal::Error&) {
    } catch (const std::exception& e) {
        FUZZ_UNEXPECTED(e.what());
    }
    return 0;
}
