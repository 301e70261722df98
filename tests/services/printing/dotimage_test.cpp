#include "services/printing/dotimage.hpp"

#include <gif_lib.h>
#include <malloc.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "services/printing/dotimage/internal.hpp"
#include "services/printing/receipt.hpp"

namespace dot = tessal::services::printing::dotimage;
using dot::Bytes;
using dot::Image;
using json = nlohmann::json;

namespace {

Bytes hex(const std::string& s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::string hexof(const Bytes& b) { return tessal::services::printing::receipt::detail::hex_head(b, 1 << 20); }

Image grey(int w, int h, std::vector<std::uint8_t> px) {
    Image img = Image::blank(w, h);
    img.pixels = std::move(px);
    return img;
}

// A web-made job: ESC @, a raster block of w bytes per row and h rows (all rows = pattern), a tail.
Bytes web_job(int row_bytes, int h, std::uint8_t pattern, const Bytes& tail, const Bytes& head = {0x1B, 0x40}) {
    Bytes b = head;
    Bytes hdr = {0x1D,
                 0x76,
                 0x30,
                 0x00,
                 static_cast<std::uint8_t>(row_bytes & 0xFF),
                 static_cast<std::uint8_t>(row_bytes >> 8),
                 static_cast<std::uint8_t>(h & 0xFF),
                 static_cast<std::uint8_t>(h >> 8)};
    b.insert(b.end(), hdr.begin(), hdr.end());
    b.insert(b.end(), static_cast<std::size_t>(row_bytes) * h, pattern);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

}  // namespace

TEST(RasterEncoder, GoldenBytes) {
    Image worked = Image::blank(10, 2);
    worked.row(0)[0] = 0;
    worked.row(0)[9] = 0;
    for (int x = 0; x < 10; ++x) worked.row(1)[x] = 0;
    Image nine = Image::blank(9, 1, 0);
    Image edge = grey(3, 1, {140, 141, 139});
    Image one_bit{dot::Mode::one, 2, 1, {0, 1}};
    Image transparent{dot::Mode::rgba, 2, 1, {0, 0, 0, 0, 0, 0, 0, 255}};
    struct Case {
        const char* what;
        Image img;
        dot::LToEscposOptions opt;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"worked example", worked, {}, "1b 40 1d 76 30 00 02 00 02 00 80 40 ff c0 1b 64 06 1d 56 00"},
        {"no cut: two line feeds",
         worked,
         {.cut = false, .feed_lines_before_cut = 9},
         "1b 40 1d 76 30 00 02 00 02 00 80 40 ff c0 0a 0a"},
        {"no init", worked, {.init = false}, "1d 76 30 00 02 00 02 00 80 40 ff c0 1b 64 06 1d 56 00"},
        {"1x1 black", Image::blank(1, 1, 0), {}, "1b 40 1d 76 30 00 01 00 01 00 80 1b 64 06 1d 56 00"},
        {"width 8", Image::blank(8, 1, 0), {.cut = false, .init = false}, "1d 76 30 00 01 00 01 00 ff 0a 0a"},
        {"width 9", nine, {.cut = false, .init = false}, "1d 76 30 00 02 00 01 00 ff 80 0a 0a"},
        {"threshold prints at and below", edge, {.cut = false, .init = false}, "1d 76 30 00 01 00 01 00 a0 0a 0a"},
        {"feed 0: cut only",
         Image::blank(1, 1, 0),
         {.feed_lines_before_cut = 0, .init = false},
         "1d 76 30 00 01 00 01 00 80 1d 56 00"},
        {"feed -3: cut only",
         Image::blank(1, 1, 0),
         {.feed_lines_before_cut = -3, .init = false},
         "1d 76 30 00 01 00 01 00 80 1d 56 00"},
        {"feed 300 clamps",
         Image::blank(1, 1, 0),
         {.feed_lines_before_cut = 300, .init = false},
         "1d 76 30 00 01 00 01 00 80 1b 64 ff 1d 56 00"},
        {"1-bit image prints its black", one_bit, {.cut = false, .init = false}, "1d 76 30 00 01 00 01 00 80 0a 0a"},
        {"transparent pixels stay white",
         transparent,
         {.cut = false, .init = false},
         "1d 76 30 00 01 00 01 00 40 0a 0a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(hexof(dot::l_to_escpos(c.img, c.opt)), c.want);
    }
}

TEST(RasterEncoder, TallImagesGoInSeveralBands) {
    Image tall = Image::blank(8, 65535 + 10, 255);
    tall.row(65535)[0] = 0;  // first row of the second band
    Bytes job = dot::l_to_escpos(tall, {.cut = false, .init = false});
    ASSERT_EQ(job.size(), 8u + 65535u + 8u + 10u + 2u);
    EXPECT_EQ(hexof(Bytes(job.begin(), job.begin() + 8)), "1d 76 30 00 01 00 ff ff");
    const std::size_t second = 8 + 65535;
    EXPECT_EQ(hexof(Bytes(job.begin() + second, job.begin() + second + 9)), "1d 76 30 00 01 00 0a 00 80");
}

TEST(TuningValues, FitModeDensityAndThreshold) {
    const std::vector<std::pair<json, std::string>> fits = {
        {nullptr, "center"}, {"", "center"},     {"   ", "center"},    {0, "center"},        {false, "center"},
        {"FILL", "fill"},    {"fill\t", "fill"}, {"CENTER", "center"}, {"centre", "center"}, {1, "center"}};
    for (const auto& [raw, want] : fits) EXPECT_EQ(dot::resolve_fit_mode(raw), want) << raw.dump();
    const std::vector<std::pair<json, int>> densities = {
        {nullptr, 100}, {false, 100},    {0, 0},          {"0", 0},   {true, 100},  {"", 100},     {"  ", 100},
        {"Light", 60},  {"MEDIUM", 100}, {" dark ", 140}, {"45", 40}, {"50", 40},   {"60", 60},    {"199", 200},
        {-5, 0},        {500, 200},      {"1e2", 100},    {130, 120}, {150.0, 160}, {"+120", 120}, {"119.9", 120},
        {10, 0},        {30, 40},        {70, 80},        {90, 80},   {110, 120},   {170, 160},    {190, 200},
        {"80%", 100},   {"abc", 100},    {"0x10", 100}};
    for (const auto& [raw, want] : densities) EXPECT_EQ(dot::resolve_density(raw), want) << raw.dump();
    for (const char* bad : {"inf", "-Infinity", "nan"}) EXPECT_THROW(dot::resolve_density(bad), tessal::Error) << bad;
    const std::vector<std::pair<json, int>> thresholds = {{nullptr, 140}, {"dark", 156}, {"light", 124},   {0, 100},
                                                          {200, 180},     {300, 180},    {"letters", 140}, {20, 108}};
    for (const auto& [raw, want] : thresholds) EXPECT_EQ(dot::density_threshold(raw), want) << raw.dump();
    EXPECT_EQ(dot::DENSITY_DIVISIONS, 10);
    EXPECT_EQ(dot::DENSITY_MEDIUM, dot::DEFAULT_DENSITY);
}

TEST(Fitting, CenterFillAndTinyStrips) {
    Image narrow = Image::blank(400, 3, 0);
    Image centred = dot::fit_image_to_paper(narrow, 576, "center");
    ASSERT_EQ(centred.width, 576);
    ASSERT_EQ(centred.height, 3);
    EXPECT_EQ(centred.row(0)[87], 255);
    EXPECT_EQ(centred.row(0)[88], 0);
    EXPECT_EQ(centred.row(0)[487], 0);
    EXPECT_EQ(centred.row(0)[488], 255);
    // An unknown fit mode means "center".
    EXPECT_EQ(dot::fit_image_to_paper(narrow, 576, "stretch"), centred);
    Image filled = dot::fit_image_to_paper(Image::blank(288, 100, 0), 576, "fill");
    EXPECT_EQ(filled.width, 576);
    EXPECT_EQ(filled.height, 200);
    Image photo = dot::fit_image_to_paper(Image::blank(800, 1000, 128), 576, "center");
    EXPECT_EQ(photo.width, 576);
    EXPECT_EQ(photo.height, 720);
    // A flat grey stays flat through the resampling.
    EXPECT_EQ(std::count(photo.pixels.begin(), photo.pixels.end(), 128), 576 * 720);
    Image strip = dot::fit_image_to_paper(Image::blank(10000, 5), 576, "fill");
    EXPECT_EQ(strip.height, 1);
    EXPECT_THROW(dot::fit_image_to_paper(Image::blank(10, 10), 0, "fill"), tessal::Error);
}

// Resized both ways at once, the rows across kept only while the pass down
// reads them, a picture comes out as resized across and then down: text
// lines and blank runs, runs of equal rows across the stretches, shrunk,
// grown, and shrunk so far that an output row's taps skip many rows.
TEST(Fitting, ResizingBothWaysEqualsAcrossThenDown) {
    struct Case {
        int w, h, to_w, to_h;
    };
    for (const Case c : {Case{576, 9000, 512, 8000}, Case{384, 1333, 576, 2000}, Case{1001, 300, 576, 172},
                         Case{700, 5000, 576, 9}, Case{13, 7, 5, 3}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        std::mt19937 rnd(static_cast<unsigned>(c.w * 31 + c.h));
        Image img = Image::blank(c.w, c.h);
        for (int y = 0; y < c.h;) {
            const int run = 1 + static_cast<int>(rnd() % 300);  // a line of text, or a blank stretch
            const bool text = rnd() % 2 == 0, repeated = rnd() % 3 == 0;
            for (int r = 0; r < run && y < c.h; ++r, ++y) {
                if (!text) continue;
                if (repeated && r > 0) {
                    std::memcpy(img.row(y), img.row(y - 1), static_cast<std::size_t>(c.w));
                    continue;
                }
                for (int x = 0; x < c.w; ++x) img.row(y)[x] = static_cast<std::uint8_t>(rnd() % 4 ? 255 : rnd());
            }
        }
        const Image both = dot::resize_lanczos(img, c.to_w, c.to_h);
        const Image across_then_down = dot::resize_lanczos(dot::resize_lanczos(img, c.to_w, c.h), c.to_w, c.to_h);
        ASSERT_EQ(both.width, c.to_w);
        ASSERT_EQ(both.height, c.to_h);
        EXPECT_TRUE(both == across_then_down);
    }
}

// Dots over plain paper are filled without reading their taps: the same
// bytes as every dot summed, on receipts with marks at every place in the
// blocks the passes skip by, in all three roads (both ways, across, down).
TEST(Fitting, PlainPaperComesOutAsEveryDotSummed) {
    namespace internal = tessal::services::printing::dotimage::internal;
    struct Unskip {
        ~Unskip() { internal::set_paper_skipped(true); }
    } restore;
    std::mt19937 rnd(20261218);
    auto receipt = [&](int w, int h) {
        Image img = Image::blank(w, h);
        for (int y = 0; y < h; ++y) {
            const int kind = static_cast<int>(rnd() % 6);
            if (kind == 0 && y > 0) {  // a row as the one before
                std::memcpy(img.row(y), img.row(y - 1), static_cast<std::size_t>(w));
            } else if (kind == 1) {  // text: dark runs on white
                for (int x = static_cast<int>(rnd() % 40); x < w; x += 1 + static_cast<int>(rnd() % 90))
                    for (int r = static_cast<int>(rnd() % 7); r > 0 && x < w; --r, ++x)
                        img.row(y)[x] = static_cast<std::uint8_t>(rnd() % 200);
            } else if (kind == 2) {  // one dot just short of white
                img.row(y)[rnd() % static_cast<unsigned>(w)] = 254;
            } else if (kind == 3) {  // the last dot only
                img.row(y)[w - 1] = 0;
            }
        }
        return img;
    };
    const std::pair<int, int> sizes[][2] = {
        {{576, 300}, {512, 266}},  // a receipt onto narrower paper
        {{384, 200}, {576, 300}},  // a web job onto wider paper
        {{1001, 90}, {576, 51}},   // wide, with a partial block at the end
        {{77, 40}, {61, 40}},      // across only
        {{64, 120}, {64, 97}},     // down only
        {{83, 50}, {83, 111}},     // down only, upwards, a partial block
    };
    for (const auto& [from, to] : sizes) {
        SCOPED_TRACE(std::to_string(from.first) + "x" + std::to_string(from.second) + " to " +
                     std::to_string(to.first) + "x" + std::to_string(to.second));
        const Image img = receipt(from.first, from.second);
        internal::set_paper_skipped(false);
        const Image want = dot::resize_lanczos(img, to.first, to.second);
        internal::set_paper_skipped(true);
        const Image got = dot::resize_lanczos(img, to.first, to.second);
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        EXPECT_EQ(got.pixels, want.pixels);
        // The receipt has paper to skip and marks to keep.
        EXPECT_GT(std::count(got.pixels.begin(), got.pixels.end(), 255), got.pixels.size() / 4);
        EXPECT_LT(std::count(got.pixels.begin(), got.pixels.end(), 255), got.pixels.size());
    }
}

TEST(Density, MinAndMaxPasses) {
    // A single black dot in the middle of a 7x7 white field.
    Image dotimg = Image::blank(7, 7);
    dotimg.row(3)[3] = 100;  // below 128: black after binarising
    auto black = [](const Image& i) { return std::count(i.pixels.begin(), i.pixels.end(), 0); };
    EXPECT_EQ(dot::apply_density_binary(dotimg, 100), dotimg);  // untouched, still grey
    EXPECT_EQ(dot::apply_density_binary(dotimg, "abc"), dotimg);
    EXPECT_EQ(black(dot::apply_density_binary(dotimg, 120)), 9);   // one 3x3 minimum pass
    EXPECT_EQ(black(dot::apply_density_binary(dotimg, 160)), 25);  // two passes
    EXPECT_EQ(black(dot::apply_density_binary(dotimg, 80)), 0);    // white grows over it
    Image grey128 = Image::blank(3, 3, 128);
    EXPECT_EQ(black(dot::apply_density_binary(grey128, 120)), 0);  // 128 is white
    Image grey127 = Image::blank(3, 3, 127);
    EXPECT_EQ(black(dot::apply_density_binary(grey127, 80)), 9);  // 127 is black; the border repeats
}

TEST(WebJobRework, ReadsTheFirstBlockAsTheWebPageWroteIt) {
    const Bytes job = hex("1b 40 1d 76 30 00 02 00 01 00 ff 00");
    for (std::uint8_t mode : {0x00, 0x01, 0x33}) {
        Bytes j = job;
        j[5] = mode;
        ASSERT_EQ(dot::gsv0_width_dots(j), 16);
        auto img = dot::gsv0_to_image(j);
        ASSERT_TRUE(img);
        for (int x = 0; x < 16; ++x) EXPECT_EQ(img->row(0)[x], x < 8 ? 0 : 255);
    }
    const std::vector<std::pair<const char*, Bytes>> unreadable = {
        {"declares more than it holds", hex("1b 40 1d 76 30 00 02 00 0a 00 ff 00 1d 76 30 00 01 00 01 00 ff")},
        {"ends in the header", hex("1b 40 1d 76 30 00 02 00")},
        {"zero bytes per row", hex("1d 76 30 00 00 00 01 00 ff")},
        {"zero rows", hex("1d 76 30 00 01 00 00 00 ff")},
        {"no block", hex("1b 40 41 42 1d 56 00")},
    };
    for (const auto& [what, j] : unreadable) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(dot::gsv0_width_dots(j));
        EXPECT_FALSE(dot::gsv0_to_image(j));
        EXPECT_FALSE(dot::gsv0_to_png(j));
        EXPECT_FALSE(dot::prepare_escpos_job(j, {.paper_dots = 576}));
    }
    // The PNG of the picture decodes back to the same dots.
    auto png = dot::gsv0_to_png(job);
    ASSERT_TRUE(png);
    EXPECT_EQ(dot::decode_image(*png), *dot::gsv0_to_image(job));
}

TEST(WebJobRework, RebuildGolden) {
    // 16 dots, 1 row, left half black, reworked for 32-dot paper.
    const Bytes job = hex("1b 40 1d 76 30 00 02 00 01 00 ff 00");
    struct Case {
        const char* what;
        dot::PrepareEscposJobOptions opt;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"already fits", {.paper_dots = 16, .fit_mode = "fill", .density = 100}, std::nullopt},
        {"already fits, old density name", {.paper_dots = 16, .fit_mode = "fill", .density = "medium"}, std::nullopt},
        {"same width but centre: rebuilt", {.paper_dots = 16}, "1b 40 1d 76 30 00 02 00 01 00 ff 00 1b 64 06 1d 56 00"},
        {"centred on wider paper", {.paper_dots = 32}, "1b 40 1d 76 30 00 04 00 01 00 00 ff 00 00 1b 64 06 1d 56 00"},
        {"feed 0",
         {.paper_dots = 32, .feed_lines_before_cut = 0},
         "1b 40 1d 76 30 00 04 00 01 00 00 ff 00 00 1d 56 00"},
        {"feed 300",
         {.paper_dots = 32, .feed_lines_before_cut = 300},
         "1b 40 1d 76 30 00 04 00 01 00 00 ff 00 00 1b 64 ff 1d 56 00"},
        {"darker grows the black",
         {.paper_dots = 16, .density = 120},
         "1b 40 1d 76 30 00 02 00 01 00 ff 80 1b 64 06 1d 56 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = dot::prepare_escpos_job(job, c.opt);
        if (!c.want) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(hexof(*got), *c.want);
    }
    // Fill scales the image: a 384-dot job on 576-dot paper.
    auto filled = dot::fit_escpos_to_paper(web_job(48, 10, 0xFF, {}), 576);
    ASSERT_TRUE(filled);
    EXPECT_EQ(hexof(Bytes(filled->begin(), filled->begin() + 10)), "1b 40 1d 76 30 00 48 00 0f 00");
    EXPECT_EQ(filled->size(), 2u + 8u + 72u * 15u + 6u);
}

TEST(WebJobRework, KeepsEveryBandAndEveryOtherCommand) {
    // Two bands of one picture, a footer line, a drawer pulse, then a cut with its own feed.
    const Bytes pulse = {0x1B, 0x70, 0x00, 0x19, 0xFA};
    Bytes tail = {'T', 'h', 'a', 'n', 'k', 's', 0x0A};
    tail.insert(tail.end(), pulse.begin(), pulse.end());
    tail.insert(tail.end(), {0x1B, 0x64, 0x02, 0x1D, 0x56, 0x00});
    Bytes job = web_job(2, 3, 0xFF, {});
    Bytes band2 = web_job(2, 2, 0x00, tail, {});
    job.insert(job.end(), band2.begin(), band2.end());
    auto got = dot::prepare_escpos_job(job, {.paper_dots = 32, .feed_lines_before_cut = 5});
    ASSERT_TRUE(got);
    Bytes want = {0x1B, 0x40};
    // Rows 0..2 black, 3..4 white, centred in 32 dots, in bands of at most 3 rows.
    Bytes b1 = web_job(4, 3, 0x00, {}, {});
    for (int r = 0; r < 3; ++r) b1[8 + r * 4 + 1] = b1[8 + r * 4 + 2] = 0xFF;
    Bytes b2 = web_job(4, 2, 0x00, {}, {});
    want.insert(want.end(), b1.begin(), b1.end());
    want.insert(want.end(), b2.begin(), b2.end());
    want.insert(want.end(), tail.begin(), tail.end() - 6);
    want.insert(want.end(), {0x1B, 0x64, 0x05, 0x1D, 0x56, 0x00});
    EXPECT_EQ(hexof(*got), hexof(want));
}

TEST(CutFeed, EnsureFeedBeforeCut) {
    namespace rc = tessal::services::printing::receipt;
    struct Case {
        std::string in;
        int lines;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"41 42 43 1d 56 00", 6, "41 42 43 1b 64 06 1d 56 00"},
        {"41 42 43 1b 64 02 1d 56 00", 6, "41 42 43 1b 64 06 1d 56 00"},
        {"41 42 43 1b 64 03 1d 56 00", 6, "41 42 43 1b 64 06 1d 56 00"},
        {"41 42 43 1d 56 00 0a", 6, "41 42 43 1d 56 00 0a"},
        {"41 1d 56 01", 6, "41 1d 56 01"},
        {"41 1d 56 30", 6, "41 1d 56 30"},
        {"41 1d 56 41 03", 6, "41 1d 56 41 03"},
        {"41 42", 6, "41 42"},
        {"1d 56 00", 6, "1b 64 06 1d 56 00"},
        {"1b 64 1d 56 00", 6, "1b 64 1b 64 06 1d 56 00"},
        {"0a 1b 64 02 1d 56 00", 0, "0a 1d 56 00"},
        {"0a 1b 64 02 1d 56 00", -2, "0a 1d 56 00"},
        {"0a 1d 56 00", 300, "0a 1b 64 ff 1d 56 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Bytes once = rc::ensure_feed_before_cut(hex(c.in), {.lines = c.lines});
        EXPECT_EQ(hexof(once), c.want);
        EXPECT_EQ(rc::ensure_feed_before_cut(once, {.lines = c.lines}), once);  // idempotent
    }
    const std::vector<std::pair<std::optional<double>, int>> feeds = {{std::nullopt, 6}, {0, 1},  {1, 1},   {12, 12},
                                                                      {13, 12},          {-4, 1}, {7.9, 7}, {0.5, 1}};
    for (const auto& [v, want] : feeds) EXPECT_EQ(rc::resolve_cut_feed_lines(v), want);
}

TEST(ImageJob, PngToEscposFromEncodedImages) {
    // A 2x1 PNG, black then white, encoded by our own writer.
    Image two = grey(2, 1, {0, 255});
    Bytes png = dot::encode_png(two);
    Bytes job = dot::png_to_escpos(png, {.max_width = 2});
    EXPECT_EQ(hexof(job), "1b 40 1d 76 30 00 01 00 01 00 80 1b 64 06 1d 56 00");
    // Feed units replace feed lines; partial_cut changes nothing.
    struct Units {
        std::optional<int> units;
        int lines;
    };
    for (auto [u, lines] : std::vector<Units>{{0, 6}, {120, 10}, {1000, 24}, {96, 8}}) {
        Bytes j = dot::png_to_escpos(png, {.max_width = 2, .feed_lines_before_cut = 3, .feed_units_before_cut = u});
        EXPECT_EQ(j[j.size() - 4], lines);
    }
    EXPECT_EQ(dot::png_to_escpos(png, {.max_width = 2, .partial_cut = false}), job);
    // "fill" doubles a half-width image in both directions.
    Bytes doubled = dot::png_to_escpos(png, {.max_width = 4, .cut = false});
    EXPECT_EQ(hexof(Bytes(doubled.begin(), doubled.begin() + 10)), "1b 40 1d 76 30 00 01 00 02 00");
    EXPECT_THROW(dot::png_to_escpos({}, {}), tessal::Error);
    EXPECT_THROW(dot::png_to_escpos(Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, {}),
                 tessal::Error);
    // Paper of no width is refused, in either fit mode, before a row is made.
    const Bytes tall = dot::encode_png(grey(2, 3, {0, 255, 255, 0, 0, 0}));
    for (const char* mode : {"fill", "center"})
        for (int paper : {0, -8}) {
            SCOPED_TRACE(std::string(mode) + " on " + std::to_string(paper) + " dots");
            try {
                dot::png_to_escpos(tall, {.max_width = paper, .fit_mode = mode});
                ADD_FAILURE() << "a job for paper of no width";
            } catch (const tessal::Error& e) {
                EXPECT_STREQ(e.what(), "height and width must be > 0");
            }
        }
}

TEST(ImageJob, AbsurdHeadersAreRefusedBeforeDecoding) {
    // A PNG signature and an IHDR claiming 100000 x 100000 pixels, with no data behind it.
    Bytes bomb = hex("89 50 4e 47 0d 0a 1a 0a 00 00 00 0d 49 48 44 52 00 01 86 a0 00 01 86 a0 08 00 00 00 00");
    try {
        dot::decode_image(bomb);
        FAIL();
    } catch (const tessal::Error& e) {
        EXPECT_NE(std::string(e.what()).find("100000x100000"), std::string::npos) << e.what();
    }
    // A GIF whose 135 x 11779 screen is fine but whose first frame claims 65287 x 32767.
    const Bytes frame_bomb =
        hex("47 49 46 38 39 61 87 00 03 2e f0 00 00 00 00 00 00 00 f4 21 f9 04 00 00 00 00 00 2c 00 00 00 00 07"
            " ff ff 7f 01 00 00 00 00 a9 05 00 3b a0");
    try {
        dot::decode_image(frame_bomb);
        FAIL();
    } catch (const tessal::Error& e) {
        EXPECT_NE(std::string(e.what()).find("65287x32767"), std::string::npos) << e.what();
    }
}

#include "tests/fixtures/sanitizer.hpp"
#if TESSAL_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {
// Bytes the allocator has handed out and not yet been given back.
long long heap_in_use() {
#ifdef _WIN32
    // The C runtime's heap, block by block: malloc and new take from it.
    long long used = 0;
    _HEAPINFO entry{};
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY) used += static_cast<long long>(entry._size);
    return used;
#elif TESSAL_ASAN
    // AddressSanitizer's allocator stands in for malloc's, which then counts nothing.
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 mi = ::mallinfo2();
    return static_cast<long long>(mi.uordblks + mi.hblkhd);
#endif
}
// Written through, so the probe's block is really taken.
void* volatile heap_probe = nullptr;
}  // namespace

TEST(ImageJob, FailedDecodesGiveBackTheirMemory) {
    // 69 bytes: a 1 x 1,000,000 grey PNG whose image data stops after 24 bytes.
    const Bytes cut =
        hex("89 50 4e 47 0d 0a 1a 0a 00 00 00 0d 49 48 44 52 00 00 00 01 00 0f 42 40 08 00 00 00 00 f4 ce 34 60"
            " 00 00 00 18 49 44 41 54 78 da ed c1 01 01 00 00 00 82 20 ff af 6e 48 40 01 00 00 00 00 00 00 00"
            " 1b 3d 06 5c");
    ASSERT_EQ(cut.size(), 69u);
    for (auto decode : {&dot::decode_image, &dot::decode_image_l}) EXPECT_THROW(decode(cut), tessal::Error);
    // The meter sees a block of the size one leaked decode would keep.
    const long long empty = heap_in_use();
    heap_probe = std::malloc(8 << 20);
    ASSERT_GE(heap_in_use() - empty, 8ll << 20);
    std::free(heap_probe);
    const long long before = heap_in_use();
    for (int i = 0; i < 20; ++i)
        for (auto decode : {&dot::decode_image, &dot::decode_image_l}) EXPECT_THROW(decode(cut), tessal::Error);
    // Each leaked decode would keep its 8 MB of row pointers.
    EXPECT_LT(heap_in_use() - before, 4ll << 20);
}

namespace {

struct PngShape {
    const char* what;
    int color_type;
    int bit_depth = 8;
    int filter = PNG_FILTER_NONE;
    int interlace = PNG_INTERLACE_NONE;
    bool colour_key = false;  // a tRNS chunk on a grey or RGB image
    int level = -1;           // zlib's compression level, -1 for its default
};

void write_to(png_structp png, png_bytep data, png_size_t len) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + len);
}

// A PNG of `img` (8-bit samples; 16-bit shapes repeat each byte) with one filter type on every row.
Bytes write_png(const Image& img, const PngShape& shape) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png write failed");
    }
    png_set_write_fn(png, &out, write_to, nullptr);
    png_set_IHDR(png, info, img.width, img.height, shape.bit_depth, shape.color_type, shape.interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, shape.filter);
    png_set_compression_level(png, shape.level);
    if (shape.colour_key) {
        png_color_16 key{};
        key.red = key.green = key.blue = key.gray = 0;
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    const int per_row = img.width * img.channels() * (shape.bit_depth / 8);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(per_row));
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < img.height; ++y) {
            const std::uint8_t* src = img.row(y);
            for (int i = 0; i < img.width * img.channels(); ++i)
                for (int k = 0; k < shape.bit_depth / 8; ++k)
                    row[static_cast<std::size_t>(i * (shape.bit_depth / 8) + k)] = src[i];
            png_write_row(png, row.data());
        }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

int gif_write_to(GifFileType* gif, const GifByteType* data, int len) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + len);
    return len;
}

// A GIF of a 5 x 9 screen whose first frame (3 x 8 at 1,1) holds colour index
// (x + y) % 4, index 3 transparent; a second frame covers the whole screen.
Bytes write_gif(bool interlaced) {
    Bytes out;
    int err = 0;
    GifFileType* gif = EGifOpen(&out, gif_write_to, &err);
    const GifColorType colours[4] = {{10, 20, 30}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}};
    ColorMapObject* cmap = GifMakeMapObject(4, colours);
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, 5, 9, 8, 0, cmap);
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, 3};
    GifByteType ext[4];
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    EGifPutImageDesc(gif, 1, 1, 3, 8, interlaced, nullptr);
    std::vector<int> order;
    if (interlaced) {
        for (int start : {0, 4, 2, 1})
            for (int y = start; y < 8; y += start == 0 || start == 4 ? 8 : start == 2 ? 4 : 2) order.push_back(y);
    } else {
        for (int y = 0; y < 8; ++y) order.push_back(y);
    }
    for (int y : order) {
        GifPixelType line[3];
        for (int x = 0; x < 3; ++x) line[x] = static_cast<GifPixelType>((x + y) % 4);
        EGifPutLine(gif, line, 3);
    }
    EGifPutImageDesc(gif, 0, 0, 5, 9, false, nullptr);
    for (int y = 0; y < 9; ++y) {
        GifPixelType line[5] = {1, 1, 1, 1, 1};
        EGifPutLine(gif, line, 5);
    }
    EGifCloseFile(gif, &err);
    GifFreeMapObject(cmap);
    return out;
}

// Noise, flat stretches and runs of equal rows: what receipts and photos hold.
Image sample_picture(dot::Mode mode, int w, int h, unsigned seed) {
    Image img;
    img.mode = mode;
    img.width = w;
    img.height = h;
    img.pixels.resize(static_cast<std::size_t>(w) * h * img.channels());
    std::mt19937 rnd(seed);
    for (int y = 0; y < h; ++y) {
        if (y % 7 >= 4 && y > 0) {
            std::copy(img.row(y - 1), img.row(y - 1) + w * img.channels(), img.row(y));
            continue;
        }
        for (int i = 0; i < w * img.channels(); ++i)
            img.row(y)[i] = y % 7 == 1 ? static_cast<std::uint8_t>(255 - i % 3) : static_cast<std::uint8_t>(rnd());
    }
    return img;
}

}  // namespace

TEST(ImageDecode, EveryColourTypeFilterAndLayoutDecodesExactly) {
    using dot::Mode;
    const std::pair<int, Mode> types[] = {{PNG_COLOR_TYPE_GRAY, Mode::l},
                                          {PNG_COLOR_TYPE_GRAY_ALPHA, Mode::la},
                                          {PNG_COLOR_TYPE_RGB, Mode::rgb},
                                          {PNG_COLOR_TYPE_RGBA, Mode::rgba}};
    const std::pair<const char*, int> filters[] = {{"none", PNG_FILTER_NONE},   {"sub", PNG_FILTER_SUB},
                                                   {"up", PNG_FILTER_UP},       {"average", PNG_FILTER_AVG},
                                                   {"paeth", PNG_FILTER_PAETH}, {"mixed", PNG_ALL_FILTERS}};
    unsigned seed = 1;
    for (const auto& [ctype, mode] : types) {
        for (const auto& [fname, filter] : filters) {
            for (const PngShape& shape : {PngShape{"plain", ctype, 8, filter}, PngShape{"16-bit", ctype, 16, filter},
                                          PngShape{"interlaced", ctype, 8, filter, PNG_INTERLACE_ADAM7}}) {
                SCOPED_TRACE(std::string(shape.what) + " type " + std::to_string(ctype) + " filter " + fname);
                const Image img = sample_picture(mode, 37, 29, seed++);
                const Bytes png = write_png(img, shape);
                EXPECT_EQ(dot::decode_image(png), img);
                // The one-off decode, whose buffers are its own, reads the same picture.
                EXPECT_EQ(dot::decode_image_once(png), img);
                EXPECT_EQ(dot::decode_image_l(png), dot::as_l_on_white(img));
            }
        }
    }
    // A colour key: the keyed colour is transparent, so it prints as paper.
    Image rgb = sample_picture(Mode::rgb, 9, 4, 99);
    std::fill(rgb.row(2), rgb.row(2) + 9 * 3, 0);
    const Image l =
        dot::decode_image_l(write_png(rgb, {"keyed", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_UP, PNG_INTERLACE_NONE, true}));
    for (int x = 0; x < 9; ++x) EXPECT_EQ(l.row(2)[x], 255);
    EXPECT_EQ(l.row(1)[0], dot::as_l_on_white(rgb).row(1)[0]);
}

// A canvas receipt's shape: opaque white paper, lines of black marks and
// plain rows between them, where the decoder passes over plain paper and
// repeated rows without working them out.
TEST(ImageDecode, ReceiptPaperDecodesExactly) {
    Image img;
    img.mode = dot::Mode::rgba;
    img.width = 83;
    img.height = 40;
    img.pixels.assign(static_cast<std::size_t>(83 * 40 * 4), 255);
    std::mt19937 rnd(7);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (y % 10 >= 3 && y % 10 <= 6 && (x * 7 + y) % 23 < 5) {
                std::uint8_t* p = img.row(y) + 4 * x;
                p[0] = p[1] = p[2] = static_cast<std::uint8_t>(rnd() % 90);
            }
    for (const auto& [fname, filter] :
         {std::pair{"up", PNG_FILTER_UP}, std::pair{"paeth", PNG_FILTER_PAETH}, std::pair{"mixed", PNG_ALL_FILTERS}}) {
        SCOPED_TRACE(fname);
        const Bytes png = write_png(img, {"receipt", PNG_COLOR_TYPE_RGB_ALPHA, 8, filter});
        EXPECT_EQ(dot::decode_image(png), img);
        EXPECT_EQ(dot::decode_image_l(png), dot::as_l_on_white(img));
    }
}

TEST(ImageDecode, GifFirstFrameOnItsScreen) {
    Image want;
    want.mode = dot::Mode::rgba;
    want.width = 5;
    want.height = 9;
    want.pixels.assign(5 * 9 * 4, 0);
    const std::uint8_t colours[3][3] = {{10, 20, 30}, {200, 0, 0}, {0, 200, 0}};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 3; ++x)
            if (const int idx = (x + y) % 4; idx != 3) {
                std::uint8_t* p = want.row(y + 1) + 4 * (x + 1);
                p[0] = colours[idx][0], p[1] = colours[idx][1], p[2] = colours[idx][2], p[3] = 255;
            }
    for (bool interlaced : {false, true}) {
        const Bytes gif = write_gif(interlaced);
        EXPECT_EQ(dot::decode_image(gif), want) << "interlaced " << interlaced;
        // Cut inside the first frame's data.
        EXPECT_THROW(dot::decode_image(Bytes(gif.begin(), gif.begin() + 40)), tessal::Error);
    }
}

// Grey from colour by the formula itself, at every width the fast loops cut differently.
TEST(ImageDecode, ColourToGreyByTheFormula) {
    auto luma = [](int r, int g, int b) {
        return static_cast<std::uint8_t>((r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16);
    };
    for (int w : {1, 5, 6, 7, 8, 9, 10, 33, 64, 67}) {
        SCOPED_TRACE(w);
        Image img = sample_picture(dot::Mode::rgb, w, 9, static_cast<unsigned>(w));
        img.row(0)[0] = img.row(0)[1] = img.row(0)[2] = 255;  // white stays white
        const Image l = dot::decode_image_l(write_png(img, {"rgb", PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS}));
        ASSERT_EQ(l.width, w);
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = img.row(y) + 3 * x;
                ASSERT_EQ(l.row(y)[x], luma(p[0], p[1], p[2])) << x << "," << y;
            }
        EXPECT_EQ(l.row(0)[0], 255);
    }
}

TEST(ImageDecode, DamagedImageDataIsRefused) {
    const Image img = sample_picture(dot::Mode::rgb, 40, 30, 5);
    const Bytes good = write_png(img, {"plain", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_PAETH});
    ASSERT_EQ(dot::decode_image(good), img);
    // The first chunk after the 33 bytes of signature and header is the image data.
    ASSERT_EQ(std::string(good.begin() + 37, good.begin() + 41), "IDAT");
    struct Damage {
        const char* what;
        std::function<void(Bytes&)> apply;
    } damages[] = {
        {"flipped bit inside the data", [](Bytes& b) { b[60] ^= 0x10; }},
        {"cut inside the data", [](Bytes& b) { b.resize(70); }},
        {"cut after the header", [](Bytes& b) { b.resize(33); }},
        {"data chunk longer than the file", [](Bytes& b) { b[33] = 0x7F; }},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        Bytes bad = good;
        d.apply(bad);
        EXPECT_THROW(dot::decode_image(bad), tessal::Error);
        EXPECT_THROW(dot::decode_image_l(bad), tessal::Error);
        EXPECT_THROW(dot::png_to_escpos(bad, {}), tessal::Error);
    }
}

TEST(ImageJob, PicturesTallerThanAnyReceiptAreRefusedBeforeFitting) {
    auto error_of = [](const std::function<void()>& f) -> std::string {
        try {
            f();
        } catch (const tessal::Error& e) {
            return e.what();
        }
        return "(no error)";
    };
    const std::string too_tall = "The picture is too tall to print: more than 262140 rows once fitted to the paper";
    const Bytes thin = dot::encode_png(Image::blank(1, 8000, 0));  // 93 bytes
    const Bytes strip = dot::encode_png(Image::blank(1, 300000, 0));
    struct Case {
        const char* what;
        std::function<void()> run;
        std::string want;
    } cases[] = {
        {"thin strip filled to the paper", [&] { dot::png_to_escpos(thin, {.max_width = 512, .fit_mode = "fill"}); },
         too_tall},
        {"a strip centred keeps its height",
         [&] { dot::png_to_escpos(strip, {.max_width = 512, .fit_mode = "center"}); }, too_tall},
        {"the fit on its own", [&] { dot::fit_image_to_paper(Image::blank(2, 2048), 512, "fill"); }, too_tall},
        {"a web job of one byte per row",
         [&] { dot::prepare_escpos_job(web_job(1, 8000, 0xFF, {}), {.paper_dots = 576, .fit_mode = "fill"}); },
         too_tall},
        {"a long receipt", [&] { dot::fit_image_to_paper(Image::blank(64, 2000), 512, "fill"); }, "(no error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(c.run), c.want);
    }
}

namespace {
// (bytes per row, rows) of each raster block of a job, in order.
std::vector<std::pair<int, int>> blocks_of(const Bytes& job) {
    std::vector<std::pair<int, int>> out;
    std::size_t at = 0;
    while (auto b = dot::detail::parse_gsv0(job, at)) {
        out.emplace_back(b->row_bytes, b->height);
        at = b->end;
    }
    return out;
}
}  // namespace

TEST(WebJobRework, OneScaleForTheWholeJob) {
    // A 256-dot logo, a line feed, then a 384-dot receipt that cuts.
    Bytes job = web_job(32, 4, 0xFF, {0x0A});
    const Bytes receipt = web_job(48, 8, 0xFF, {0x1B, 0x64, 0x03, 0x1D, 0x56, 0x00}, {});
    job.insert(job.end(), receipt.begin(), receipt.end());
    struct Case {
        const char* mode;
        int paper;
        std::vector<std::pair<int, int>> want;
    } cases[] = {
        {"fill", 576, {{48, 6}, {72, 12}}},   // both x1.5: the logo stays two thirds of the receipt
        {"fill", 192, {{16, 2}, {24, 4}}},    // both x0.5
        {"center", 576, {{72, 4}, {72, 8}}},  // nothing scaled, both centred
        {"center", 288, {{36, 3}, {36, 6}}},  // the receipt is too wide: both x0.75, then centred
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " on " + std::to_string(c.paper));
        auto got = dot::prepare_escpos_job(job, {.paper_dots = c.paper, .fit_mode = c.mode});
        ASSERT_TRUE(got);
        EXPECT_EQ(blocks_of(*got), c.want);
    }
}

TEST(WebJobRework, CutsOfEveryKindAreKept) {
    struct Case {
        const char* what;
        std::string tail, want_end;
    } cases[] = {
        {"ESC i", "1b 69", "ff 1b 69"},
        {"ESC m", "0a 1b 6d", "ff 0a 1b 6d"},
        {"full cut with its own feed", "1b 64 02 1d 56 00", "ff 1b 64 05 1d 56 00"},
        {"partial cut", "1d 56 01", "ff 1d 56 01"},
        {"no cut at all", "0a", "ff 0a 1b 64 05 1d 56 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An all-black picture: its raster bytes can never read as a command.
        auto got =
            dot::prepare_escpos_job(web_job(2, 2, 0xFF, hex(c.tail)),
                                    {.paper_dots = 16, .fit_mode = "fill", .density = 80, .feed_lines_before_cut = 5});
        ASSERT_TRUE(got);
        const std::string all = hexof(*got);
        EXPECT_TRUE(all.ends_with(c.want_end)) << all;
        int cuts = 0;
        for (const char* cut : {"1b 69", "1b 6d", "1d 56"})
            for (std::size_t at = all.find(cut); at != std::string::npos; at = all.find(cut, at + 1)) ++cuts;
        EXPECT_EQ(cuts, 1) << all;
    }
}

TEST(WebJobRework, AStubOfARasterCommandAtTheEndIsLeftOut) {
    // A 16-dot picture, then a raster header whose data the job cuts short:
    // sent on, it would take the added feed and cut as a 576-dot picture.
    struct Case {
        const char* what;
        Bytes stub;
    };
    // 72 bytes a row, one row; 66 given: the feed (3) and cut (3) would complete it.
    Bytes short_data = hex("1d 76 30 00 48 00 01 00");
    short_data.insert(short_data.end(), 66, 0x55);
    for (const auto& c : std::vector<Case>{{"data cut", short_data}, {"header cut", hex("1d 76 30 00 48")}}) {
        SCOPED_TRACE(c.what);
        Bytes job = hex("1b 40 1d 76 30 00 02 00 01 00 ff 00");
        job.insert(job.end(), c.stub.begin(), c.stub.end());
        auto out = dot::prepare_escpos_job(job, {.paper_dots = 384, .feed_lines_before_cut = 3});
        ASSERT_TRUE(out);
        std::size_t blocks = 0;
        for (std::size_t from = 0;;) {
            auto b = dot::detail::parse_gsv0(*out, from);
            if (!b) break;
            ++blocks;
            EXPECT_LE(b->row_bytes * 8, 384);
            from = b->end;
        }
        EXPECT_EQ(blocks, 1u);
        // The job still ends with its cut.
        ASSERT_GE(out->size(), 3u);
        EXPECT_EQ(Bytes(out->end() - 3, out->end()), hex("1d 56 00"));
    }
}

TEST(WebJobRework, AStubOfARasterCommandBetweenPicturesIsLeftOut) {
    // A stub whose data would run into the next picture: passed on, the
    // printer takes that picture's bytes as a 576-dot one.
    Bytes job = hex("1b 40 1d 76 30 00 02 00 01 00 ff 00");
    Bytes stub = hex("1d 76 30 00 48 00 03 00");
    stub.insert(stub.end(), 5, 0x55);
    job.insert(job.end(), stub.begin(), stub.end());
    const Bytes second = hex("1d 76 30 00 01 00 02 00 0f f0");
    job.insert(job.end(), second.begin(), second.end());
    auto out = dot::prepare_escpos_job(job, {.paper_dots = 384, .feed_lines_before_cut = 3});
    ASSERT_TRUE(out);
    std::vector<int> widths;
    for (std::size_t from = 0;;) {
        auto b = dot::detail::parse_gsv0(*out, from);
        if (!b) break;
        widths.push_back(b->row_bytes * 8);
        from = b->end;
    }
    ASSERT_EQ(widths.size(), 2u) << "both pictures, nothing else";
    for (int w : widths) EXPECT_LE(w, 384);
    EXPECT_EQ(hexof(*out).find("1d 76 30 00 48"), std::string::npos);
    EXPECT_EQ(Bytes(out->end() - 3, out->end()), hex("1d 56 00"));
}

namespace {

std::uint64_t fnv1a(const Bytes& b) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Lines of dark glyph blocks on white with blank stretches between: a receipt.
Image receipt_like(dot::Mode mode, int w, int h, unsigned seed) {
    Image img;
    img.mode = mode;
    img.width = w;
    img.height = h;
    const int ch = img.channels();
    img.pixels.assign(static_cast<std::size_t>(w) * h * ch, 255);
    std::mt19937 rnd(seed);
    for (int y0 = 6; y0 + 12 < h; y0 += 16 + static_cast<int>(rnd() % 2) * 12) {
        for (int x0 = 8; x0 + 6 < w; x0 += 7) {
            if (rnd() % 5 == 0) continue;
            for (int y = y0; y < y0 + 11; ++y)
                for (int x = x0; x < x0 + 5; ++x)
                    if (rnd() % 3)
                        for (int c = 0; c < ch; ++c) img.row(y)[x * ch + c] = static_cast<std::uint8_t>(rnd() % 90);
        }
    }
    return img;
}

// A web page's receipt, 384 dots wide, and what it becomes on wider paper, darker.
Bytes pinned_web_job() {
    Bytes web = {0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 48, 0, 0x35, 0x05};
    const Image page = receipt_like(dot::Mode::l, 384, 1333, 6);
    for (int y = 0; y < 1333; ++y)
        for (int xb = 0; xb < 48; ++xb) {
            std::uint8_t b = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (page.row(y)[xb * 8 + bit] < 128) b |= static_cast<std::uint8_t>(0x80 >> bit);
            web.push_back(b);
        }
    web.insert(web.end(), {0x1B, 0x64, 0x03, 0x1D, 0x56, 0x00});
    return web;
}
const dot::PrepareEscposJobOptions PINNED_REWORK{.paper_dots = 576, .fit_mode = dot::FIT_FILL, .density = 120};
constexpr std::uint64_t PINNED_REWORK_HASH = 5815332897339534605ull;

}  // namespace

// The bytes of whole jobs as they were when the raster's speed work began;
// faster code must print exactly these.
TEST(ImageJob, PinnedBytesOfWholeJobs) {
    using dot::Mode;
    struct Case {
        const char* what;
        Image img;
        PngShape shape;
        dot::PngToEscposOptions opt;
        std::uint64_t want;
    };
    const std::vector<Case> cases = {
        {"RGB receipt down to 512",
         receipt_like(Mode::rgb, 576, 700, 1),
         {"rgb", PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS},
         {.max_width = 512, .threshold = 140},
         12012536112562373341ull},
        {"RGBA noise up to 512",
         sample_picture(Mode::rgba, 300, 200, 2),
         {"rgba", PNG_COLOR_TYPE_RGBA, 8, PNG_ALL_FILTERS},
         {.max_width = 512, .threshold = 140},
         842624593687820115ull},
        {"grey receipt, paeth, 576",
         receipt_like(Mode::l, 640, 333, 3),
         {"l", PNG_COLOR_TYPE_GRAY, 8, PNG_FILTER_PAETH},
         {.max_width = 576},
         9695448894793541048ull},
        {"grey and alpha, average, 384",
         sample_picture(Mode::la, 203, 97, 4),
         {"la", PNG_COLOR_TYPE_GRAY_ALPHA, 8, PNG_FILTER_AVG},
         {.max_width = 384, .threshold = 127},
         1939787184485243596ull},
        {"RGB noise, sub, 576 center",
         sample_picture(Mode::rgb, 1001, 64, 5),
         {"rgb", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_SUB},
         {.max_width = 576, .fit_mode = "center"},
         6254703974314913092ull},
    };
    // Twice each, so a second job of the same sizes (cached work) prints the same.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const Bytes job = dot::png_to_escpos(write_png(c.img, c.shape), c.opt);
            EXPECT_EQ(fnv1a(job), c.want) << std::hex << fnv1a(job);
        }
    // A web-made job reworked for wider paper, darker.
    auto reworked = dot::prepare_escpos_job(pinned_web_job(), PINNED_REWORK);
    ASSERT_TRUE(reworked);
    EXPECT_EQ(fnv1a(*reworked), PINNED_REWORK_HASH) << std::hex << fnv1a(*reworked);
}

// The first job of a process, with nothing kept from earlier ones, and the
// first after the warm-up a start runs: each in a process of its own.
TEST(WebJobRework, TheFirstJobOfAFreshProcessPrintsThePinnedBytes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts the program anew
    for (bool warm : {false, true}) {
        EXPECT_EXIT(
            {
                if (warm) dot::warm_up();
                auto reworked = dot::prepare_escpos_job(pinned_web_job(), PINNED_REWORK);
                std::exit(reworked && fnv1a(*reworked) == PINNED_REWORK_HASH ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (warm ? "after the warm-up" : "cold");
    }
}

// The rework's buffers are kept from job to job: a job prints the same bytes
// whichever jobs came before it, and beside others on other threads.
TEST(WebJobRework, AJobPrintsTheSameAfterOthers) {
    auto noisy_job = [](int row_bytes, int h, unsigned seed, const Bytes& tail) {
        std::mt19937 rnd(seed);
        Bytes job = web_job(row_bytes, h, 0, tail);
        for (std::size_t i = 0; i < static_cast<std::size_t>(row_bytes) * h; ++i)
            job[10 + i] = static_cast<std::uint8_t>(rnd() & rnd());
        return job;
    };
    Bytes banded = noisy_job(32, 40, 3, {0x0A});
    const Bytes second_band = noisy_job(48, 30, 4, {0x1B, 0x64, 0x03, 0x1D, 0x56, 0x00});
    banded.insert(banded.end(), second_band.begin() + 2, second_band.end());
    struct Case {
        const char* what;
        Bytes job;
        dot::PrepareEscposJobOptions opt;
    };
    const std::vector<Case> cases = {
        {"tall, filled and darker",
         noisy_job(48, 1333, 1, {0x1B, 0x64, 0x03, 0x1D, 0x56, 0x00}),
         {.paper_dots = 576, .fit_mode = dot::FIT_FILL, .density = 120}},
        {"small, centred and lighter", noisy_job(2, 3, 2, {}), {.paper_dots = 32, .density = 60}},
        {"logo over a receipt, centred", banded, {.paper_dots = 576, .density = 140}},
        {"logo over a receipt, filled", banded, {.paper_dots = 288, .fit_mode = dot::FIT_FILL, .density = 200}},
        {"narrowed", noisy_job(72, 200, 5, {0x0A}), {.paper_dots = 384, .fit_mode = dot::FIT_FILL}},
    };
    std::vector<Bytes> first;
    for (const auto& c : cases) {
        auto got = dot::prepare_escpos_job(c.job, c.opt);
        ASSERT_TRUE(got) << c.what;
        first.push_back(*got);
    }
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const std::size_t i = cases.size() - 1 - n;
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(dot::prepare_escpos_job(cases[i].job, cases[i].opt), first[i]);
    }
    std::vector<std::optional<Bytes>> at_once(cases.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i)
        threads.emplace_back([&, i] { at_once[i] = dot::prepare_escpos_job(cases[i].job, cases[i].opt); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(at_once[i], first[i]) << cases[i].what << ", beside the others";
}

// A receipt of about a thousand lines: more image data than is kept from one
// job to the next. It decodes as a short one does, and what it grew is held
// for the next long job only until the station says it is quiet.
TEST(ImageJob, ALongReceiptDecodesExactlyAndGivesItsBuffersBack) {
    const Image part = receipt_like(dot::Mode::rgb, 576, 500, 8);
    Image img = part;
    img.height = 15000;
    img.pixels.resize(static_cast<std::size_t>(576) * 3 * img.height);
    for (int y = part.height; y < img.height; ++y) std::memcpy(img.row(y), part.row(y % part.height), 576 * 3);
    const Bytes png = write_png(img, {"rgb", PNG_COLOR_TYPE_RGB, 8, PNG_FILTER_UP, PNG_INTERLACE_NONE, false, 1});
    EXPECT_EQ(dot::decode_image_l(png), dot::as_l_on_white(img));
    const Bytes want = dot::l_to_escpos(dot::as_l_on_white(img), {.threshold = 180});
    // By default what it grew goes with the job; a program that gives it back itself keeps it meanwhile.
    const long long start = heap_in_use();
    EXPECT_EQ(dot::png_to_escpos(png, {.max_width = 576}), want);
    EXPECT_LT(heap_in_use() - start, 16ll << 20);
    dot::keep_large_scratch();
    EXPECT_EQ(dot::png_to_escpos(png, {.max_width = 576}), want);
    dot::release_large_scratch();
    const long long before = heap_in_use();
    EXPECT_EQ(dot::png_to_escpos(png, {.max_width = 576}), want);
    EXPECT_GT(heap_in_use() - before, 24ll << 20) << "kept for the next long job";
    dot::release_large_scratch();
    EXPECT_LT(heap_in_use() - before, 2ll << 20);
}
