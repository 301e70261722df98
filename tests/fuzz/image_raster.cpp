// Pictures to receipt raster: a decoded picture round-trips through PNG, a
// raster job never exceeds the paper's width, and its height has a bound no
// real receipt reaches. Only tessal::Error escapes.
#include <algorithm>
#include <span>

#include "core/error.hpp"
#include "services/printing/dotimage.hpp"
#include "tests/fuzz/check.hpp"

namespace di = tessal::services::printing::dotimage;

namespace {
constexpr std::size_t MAX_ROWS = 65'535u * 4;  // taller than any real receipt

// The picture size a PNG, GIF or JPEG header claims. Pictures within the
// decoder's limits but far above a receipt's size spend the run in the
// allocator, not in the code under test (the limits have unit tests).
std::uint64_t claimed_pixels(std::span<const std::uint8_t> d) {
    auto be16 = [&](std::size_t i) { return std::uint64_t(d[i]) << 8 | d[i + 1]; };
    auto le16 = [&](std::size_t i) { return std::uint64_t(d[i + 1]) << 8 | d[i]; };
    if (d.size() >= 24 && d[0] == 0x89 && d[1] == 'P') return (be16(16) << 16 | be16(18)) * (be16(20) << 16 | be16(22));
    if (d.size() >= 10 && d[0] == 'G' && d[1] == 'I' && d[2] == 'F') return le16(6) * le16(8);
    std::uint64_t most = 0;
    for (std::size_t i = 0; i + 8 < d.size(); ++i)
        if (d[i] == 0xFF && d[i + 1] >= 0xC0 && d[i + 1] <= 0xCF && d[i + 1] != 0xC4 && d[i + 1] != 0xC8 &&
            d[i + 1] != 0xCC)
            most = std::max(most, be16(i + 5) * be16(i + 7));
    return most;
}
constexpr std::uint64_t MAX_FUZZED_PIXELS = 4'000'000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (claimed_pixels(bytes) > MAX_FUZZED_PIXELS) return 0;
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
