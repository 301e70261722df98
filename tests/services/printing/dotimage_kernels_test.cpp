// The per-dot loops on the road this program takes against their portable
// forms, on random rows of the widths where the vector forms change step
// (multiples of 4, 8 and 16 dots and the ends just past them).
#include "services/printing/dotimage/kernels.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace dot = tessal::services::printing::dotimage;
namespace k = tessal::services::printing::dotimage::internal;
using Row = std::vector<std::uint8_t>;

namespace {

const int WIDTHS[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 23, 31, 32, 33, 63, 64, 65, 383, 576, 1001};

Row random_row(std::mt19937& rnd, std::size_t n) {
    Row r(n);
    for (auto& b : r) b = static_cast<std::uint8_t>(rnd());
    return r;
}

class KernelRoads : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(k::kernel_road()) == "scalar") GTEST_SKIP() << "this program has the portable forms only";
    }
    std::mt19937 rnd{20261216};
};

}  // namespace

TEST_F(KernelRoads, RgbToGrey) {
    for (int w : WIDTHS) {
        SCOPED_TRACE("width " + std::to_string(w));
        // A byte past the row, as a real row of a wider image has.
        const Row in = random_row(rnd, static_cast<std::size_t>(3 * w + 1));
        Row got(static_cast<std::size_t>(w)), want(got.size());
        k::rgb_row_to_l(in.data(), got.data(), w);
        k::scalar::rgb_row_to_l(in.data(), want.data(), w);
        EXPECT_EQ(got, want);
    }
}

TEST_F(KernelRoads, RgbaToGrey) {
    // Opaque rows take the vector form whole; a clear or translucent dot
    // sends its group of four to the portable one.
    const std::uint8_t alphas[][4] = {{255, 255, 255, 255}, {0, 255, 255, 255}, {255, 128, 255, 1}, {0, 0, 0, 0}};
    for (int w : WIDTHS)
        for (const auto& alpha : alphas) {
            SCOPED_TRACE("width " + std::to_string(w) + " alpha " + std::to_string(alpha[1]));
            Row in = random_row(rnd, static_cast<std::size_t>(4 * w));
            for (int x = 0; x < w; ++x) in[4 * static_cast<std::size_t>(x) + 3] = alpha[(x / 3) % 4];
            Row got(static_cast<std::size_t>(w)), want(got.size());
            k::rgba_row_to_l(in.data(), got.data(), w);
            k::scalar::rgba_row_to_l(in.data(), want.data(), w);
            EXPECT_EQ(got, want);
        }
    // The ends of the scale on both roads: black, white, red, clear black.
    const Row dots = {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 255, 0, 0, 0, 0};
    Row grey(4);
    k::rgba_row_to_l(dots.data(), grey.data(), 4);
    EXPECT_EQ(grey, (Row{0, 255, 76, 255}));
}

TEST_F(KernelRoads, PngFilters) {
    for (int bpp = 1; bpp <= 4; ++bpp)
        for (std::uint8_t type = 0; type <= 5; ++type)
            for (int w : WIDTHS) {
                SCOPED_TRACE("bpp " + std::to_string(bpp) + " type " + std::to_string(type) + " width " +
                             std::to_string(w));
                const std::size_t n = static_cast<std::size_t>(w) * bpp;
                const Row up = random_row(rnd, n);
                Row got = random_row(rnd, n), want = got;
                EXPECT_EQ(k::unfilter_row(type, got.data(), up.data(), n, bpp), type <= 4);
                k::scalar::unfilter_row(type, want.data(), up.data(), n, bpp);
                EXPECT_EQ(got, want);
            }
}

// Rows like a receipt's: the row above one colour with a few marks, nothing
// to add but a few bytes, so that stretches of plain paper (which the vector
// Paeth passes over whole) meet marks at every place in a stretch. The paper
// is tinted, a pixel's bytes unlike each other, so that only a stretch that
// repeats pixel by pixel counts as one colour.
TEST_F(KernelRoads, PngFiltersOnPaper) {
    for (int bpp = 1; bpp <= 4; ++bpp)
        for (std::uint8_t type = 1; type <= 4; ++type)
            for (int w : WIDTHS)
                for (int marks : {0, 1, 3}) {
                    SCOPED_TRACE("bpp " + std::to_string(bpp) + " type " + std::to_string(type) + " width " +
                                 std::to_string(w) + " marks " + std::to_string(marks));
                    const std::size_t n = static_cast<std::size_t>(w) * bpp;
                    Row up(n), got(n, 0);
                    for (std::size_t i = 0; i < n; ++i) up[i] = static_cast<std::uint8_t>(255 - 5 * (i % bpp));
                    for (int m = 0; m < marks; ++m) {
                        up[rnd() % n] = static_cast<std::uint8_t>(rnd());
                        got[rnd() % n] = static_cast<std::uint8_t>(rnd());
                    }
                    Row want = got;
                    k::unfilter_row(type, got.data(), up.data(), n, bpp);
                    k::scalar::unfilter_row(type, want.data(), up.data(), n, bpp);
                    EXPECT_EQ(got, want);
                }
}

TEST_F(KernelRoads, HorizontalPass) {
    // Taps past either end of 0..255 make the sums leave the byte range both ways.
    for (int in_w : WIDTHS)
        for (int out_w : {1, 7, 16, 33}) {
            SCOPED_TRACE("from " + std::to_string(in_w) + " to " + std::to_string(out_w));
            k::Coeffs c;
            c.ksize = 24;
            c.k.assign(static_cast<std::size_t>(out_w) * c.ksize, 0);
            for (int xx = 0; xx < out_w; ++xx) {
                const int n = 1 + static_cast<int>(rnd() % std::min<unsigned>(static_cast<unsigned>(in_w), 20));
                c.lo.push_back(static_cast<int>(rnd() % static_cast<unsigned>(in_w - n + 1)));
                c.n.push_back(n);
                for (int i = 0; i < n; ++i)
                    c.k[static_cast<std::size_t>(xx) * c.ksize + i] =
                        static_cast<std::int16_t>(static_cast<int>(rnd() % 40001) - 20000);
            }
            for (int count = 1; count <= 4; ++count) {
                const std::size_t stride = static_cast<std::size_t>(in_w) + c.ksize + 16;
                Row padded(stride * 4, 0);
                for (int j = 0; j < 4; ++j) {
                    const Row r = random_row(rnd, static_cast<std::size_t>(in_w));
                    std::memcpy(padded.data() + stride * j, r.data(), r.size());
                }
                const std::uint8_t* const rows[4] = {padded.data(), padded.data() + stride, padded.data() + 2 * stride,
                                                     padded.data() + 3 * stride};
                std::vector<Row> got(4, Row(static_cast<std::size_t>(out_w), 7)), want = got;
                std::uint8_t* const g[4] = {got[0].data(), got[1].data(), got[2].data(), got[3].data()};
                std::uint8_t* const s[4] = {want[0].data(), want[1].data(), want[2].data(), want[3].data()};
                k::resample_rows_h(rows, count, c, out_w, g);
                k::scalar::resample_rows_h(rows, count, c, 0, out_w, s);
                EXPECT_EQ(got, want) << count << " rows";
                // A stretch of the row only: the dots outside it are left as they were.
                const int x0 = static_cast<int>(rnd() % static_cast<unsigned>(out_w));
                const int x1 = x0 + 1 + static_cast<int>(rnd() % static_cast<unsigned>(out_w - x0));
                std::vector<Row> part(4, Row(static_cast<std::size_t>(out_w), 7)), part_want = part;
                std::uint8_t* const pg[4] = {part[0].data(), part[1].data(), part[2].data(), part[3].data()};
                std::uint8_t* const ps[4] = {part_want[0].data(), part_want[1].data(), part_want[2].data(),
                                             part_want[3].data()};
                k::resample_rows_h(rows, count, c, x0, x1, pg);
                k::scalar::resample_rows_h(rows, count, c, x0, x1, ps);
                EXPECT_EQ(part, part_want) << count << " rows, dots " << x0 << " to " << x1;
                for (int j = 0; j < count; ++j)
                    for (int x = 0; x < out_w; ++x)
                        EXPECT_EQ(part[j][x], x >= x0 && x < x1 ? got[j][x] : 7) << "row " << j << " dot " << x;
            }
        }
}

TEST_F(KernelRoads, VerticalPass) {
    for (int w : WIDTHS)
        for (int n : {1, 2, 3, 7, 20}) {
            SCOPED_TRACE("width " + std::to_string(w) + ", " + std::to_string(n) + " taps");
            dot::Image in = dot::Image::blank(w, n + 3);
            in.pixels = random_row(rnd, in.pixels.size());
            std::vector<std::int16_t> taps(static_cast<std::size_t>(n));
            for (auto& t : taps) t = static_cast<std::int16_t>(static_cast<int>(rnd() % 40001) - 20000);
            Row got(static_cast<std::size_t>(w), 7), want = got;
            k::resample_row_v(in, taps.data(), 2, n, got.data());
            k::scalar::resample_row_v(in, taps.data(), 2, n, want.data(), 0, w);
            EXPECT_EQ(got, want);
            // Stretches that start and end at every step of the vector forms.
            for (auto [x0, x1] : {std::pair{0, w}, std::pair{w / 3, w}, std::pair{1, w - 1},
                                  std::pair{w / 2, w / 2 + 9}, std::pair{8, 24}, std::pair{17, 33}}) {
                x1 = std::min(x1, w);
                if (x0 >= x1) continue;
                Row part(static_cast<std::size_t>(w), 7);
                k::resample_row_v(in, taps.data(), 2, n, part.data(), x0, x1);
                for (int x = 0; x < w; ++x)
                    EXPECT_EQ(part[x], x >= x0 && x < x1 ? want[x] : 7)
                        << "dots " << x0 << " to " << x1 << ", dot " << x;
            }
        }
}

TEST_F(KernelRoads, RasterPacking) {
    for (int w : WIDTHS)
        for (int threshold : {-1, 0, 1, 127, 140, 254, 255, 256, 1000}) {
            SCOPED_TRACE("width " + std::to_string(w) + " threshold " + std::to_string(threshold));
            Row dots = random_row(rnd, static_cast<std::size_t>(w));
            // The threshold's own value and its neighbours, where an off-by-one shows.
            for (std::size_t i = 0; i < dots.size(); i += 2)
                dots[i] = static_cast<std::uint8_t>(std::clamp(threshold + static_cast<int>(i / 2 % 3) - 1, 0, 255));
            Row got(static_cast<std::size_t>((w + 7) / 8), 0xA5), want = got;
            k::pack_row(dots.data(), w, threshold, got.data());
            k::scalar::pack_row(dots.data(), w, threshold, want.data());
            EXPECT_EQ(got, want);
        }
}
