// The raster fiscal ticket: cells and fonts, the picture's layout, the job's
// commands, and its QR read back from the raster by an independent decoder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "services/printing/fiscalslip.hpp"
#include "tests/services/printing/fiscal_office_support.hpp"
#include "tests/services/printing/scratch.hpp"

namespace fs = tessal::services::printing::fiscalslip;
namespace fd = tessal::services::printing::fiscalslip::detail;
namespace dot = tessal::services::printing::dotimage;
namespace text = tessal::core::text;
using tessal::tests::b;
using tessal::tests::cat;
using tessal::tests::END;
using tessal::tests::hex;
using tessal::tests::qr_b64;
using tessal::tests::unhex;
using Bytes = std::vector<std::uint8_t>;

namespace {

const std::filesystem::path DEJAVU = TESSAL_BUILTIN_FONT;

// Columns [first, last] holding ink (value below 128) anywhere, or none.
std::optional<std::pair<int, int>> ink_columns(const dot::Image& img, int x0 = 0, int x1 = -1) {
    if (x1 < 0) x1 = img.width;
    std::optional<std::pair<int, int>> r;
    for (int x = x0; x < x1; ++x)
        for (int y = 0; y < img.height; ++y)
            if (img.row(y)[x] < 128) {
                if (!r) r = std::pair{x, x};
                r->second = x;
                break;
            }
    return r;
}

std::string zbar(const Bytes& png, const std::filesystem::path& dir) {
    const auto file = dir / "ticket.png";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    const auto r = tessal::core::process::run({"zbarimg", "--raw", "-q", file.string()});
    return text::trim(r.out);
}

class Raster : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("PELMAR_TAXCORE_RASTER", "1", 1); }
    void TearDown() override {
        ::unsetenv("PELMAR_TAXCORE_RASTER");
        fd::set_font_candidates_override(std::nullopt);
    }
    tessal::tests::Scratch scratch;
};

}  // namespace

TEST(RasterCells, EastAsianWidth) {
    struct Case {
        char32_t ch;
        int cells;
    } cases[] = {{U'A', 1},          {U'中', 2}, {U'\uFF21', 2}, {U'\u00E9', 1}, {U'\uFF71', 1}, {U'\u0301', 1},
                 {U'\U0001F600', 2}, {U'\n', 0}, {U'\r', 0},     {U'\t', 1},     {U'\u3000', 2}};
    for (const auto& c : cases) EXPECT_EQ(fd::char_cells(c.ch), c.cells) << std::hex << int(c.ch);
    EXPECT_EQ(fd::line_cells(""), 0);
    EXPECT_EQ(fd::line_cells("中a \r\n"), 4);
}

TEST_F(Raster, LayoutFigures) {
    struct Case {
        int paper, widest, cols, cell_w, line_h;
    } cases[] = {{512, 42, 42, 12, 20}, {512, 48, 48, 10, 20}, {512, 70, 48, 10, 20},
                 {576, 48, 48, 12, 20}, {384, 32, 40, 9, 20},  {512, 0, 48, 10, 20}};
    for (const auto& c : cases) {
        const std::vector<std::string> lines =
            c.widest ? std::vector<std::string>{std::string(static_cast<std::size_t>(c.widest), 'x'), "short"}
                     : std::vector<std::string>{""};
        const auto lay = fd::mono_layout(lines, c.paper);
        EXPECT_EQ(lay.cols, c.cols) << c.paper << "/" << c.widest;
        EXPECT_EQ(lay.cell_w, c.cell_w) << c.paper << "/" << c.widest;
        EXPECT_EQ(lay.line_h, c.line_h) << c.paper << "/" << c.widest;
    }
    // Wide characters count twice: 21 CJK characters fill 42 cells.
    std::string cjk;
    for (int i = 0; i < 21; ++i) cjk += "中";
    EXPECT_EQ(fd::mono_layout({cjk}, 512).cols, 42);
    // A proportional font whose "M" is too wide shrinks to 12 px; the pitch stays 18.
    fd::set_font_candidates_override(std::vector<fd::FontCandidate>{{DEJAVU, 0}});
    const auto small = fd::mono_layout({std::string(48, 'x')}, 384);
    EXPECT_EQ(small.cell_w, 8);
    EXPECT_EQ(small.font.size(), 12);
    EXPECT_EQ(small.line_h, 18);
}

TEST_F(Raster, FontLookupOrder) {
    tessal::tests::EnvVar root("PELMAR_APP_ROOT", scratch.path().string());
    tessal::tests::EnvVar install("PELMAR_INSTALL_DIR", (scratch.path() / "inst").string());
    {
        tessal::tests::EnvVar windir("WINDIR", "/win");
        const auto c = fd::cjk_font_candidates();
        ASSERT_EQ(c.size(), 16u);
        EXPECT_EQ(c[0], (fd::FontCandidate{scratch.path() / "assets/fonts/NotoSansCJKsc-Regular.otf", 0}));
        EXPECT_EQ(c[1], (fd::FontCandidate{scratch.path() / "inst/app/assets/fonts/NotoSansCJKsc-Regular.otf", 0}));
        EXPECT_EQ(c[2], (fd::FontCandidate{"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 7}));
        EXPECT_EQ(c[3], (fd::FontCandidate{"/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc", 7}));
        const char* win[] = {"simsun.ttc", "simsunb.ttf", "msyh.ttc", "simhei.ttf", "CascadiaMono.ttf", "consola.ttf"};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(c[4 + i], (fd::FontCandidate{std::filesystem::path("/win/Fonts") / win[i], 0}));
        EXPECT_EQ(c[10], (fd::FontCandidate{"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2}));
        EXPECT_EQ(c[11], (fd::FontCandidate{"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0}));
        EXPECT_EQ(c[12], (fd::FontCandidate{"/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc", 2}));
        EXPECT_EQ(c[15], (fd::FontCandidate{"/System/Library/Fonts/PingFang.ttc", 0}));
    }
    {
        tessal::tests::EnvVar windir("WINDIR", std::nullopt);
        EXPECT_EQ(fd::cjk_font_candidates()[4].path, std::filesystem::path("C:\\Windows") / "Fonts" / "simsun.ttc");
    }
    // The system collection here: its face 7 (the monospaced Simplified Chinese face).
    const auto sys = fd::load_cjk_font(14.8);
    EXPECT_EQ(sys.path(), "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
    EXPECT_EQ(sys.face_index(), 7);
    EXPECT_EQ(sys.size(), 14);
    // The application's own asset comes before any system font.
    std::filesystem::create_directories(scratch.path() / "assets/fonts");
    std::filesystem::copy_file(DEJAVU, scratch.path() / "assets/fonts/NotoSansCJKsc-Regular.otf");
    EXPECT_EQ(fd::load_cjk_font(14).path(), scratch.path() / "assets/fonts/NotoSansCJKsc-Regular.otf");
}

TEST_F(Raster, FontFallbacks) {
    const auto junk = scratch.path() / "junk.ttf";
    std::ofstream(junk) << "not a font";
    auto cap = tessal::tests::LogCapture::on("services.printing.fiscalslip");
    // A face the file does not hold: the same file's first face, before any later candidate.
    fd::set_font_candidates_override(
        std::vector<fd::FontCandidate>{{scratch.path() / "missing.ttc", 0},
                                       {junk, 0},
                                       {DEJAVU, 7},
                                       {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 7}});
    const auto f = fd::load_cjk_font(16);
    EXPECT_EQ(f.path(), DEJAVU);
    EXPECT_EQ(f.face_index(), 0);
    EXPECT_TRUE(cap->messages().empty());
    // Nothing usable: the built-in font, with the warning naming the platform.
    fd::set_font_candidates_override(std::vector<fd::FontCandidate>{{junk, 0}});
    const auto builtin = fd::load_cjk_font(16);
    EXPECT_TRUE(builtin.is_builtin());
    EXPECT_GT(fd::glyph_advance(builtin, U'M'), 0);
    EXPECT_TRUE(cap->has("未找到中文字体，回退默认字体（中文可能方框） platform=Linux"));
    cap->detach(cap);
    // And a ticket still prints with it.
    const Bytes job = fs::build_fiscalslip({.journal = "Total 10.00"});
    EXPECT_EQ(hex(Bytes(job.begin(), job.begin() + 4)), "1B 40 1D 76");
}

TEST_F(Raster, DrawsInCells) {
    const auto font = fd::load_cjk_font(14);
    // More than 48 cells at cell_w 10: the character at x = 510 is the last one drawn.
    dot::Image wide = dot::Image::blank(600, 40, 255);
    fd::draw_text_mono(wide, {0, 4}, std::string(60, 'M'), font, 10, 512);
    const auto ink = ink_columns(wide);
    ASSERT_TRUE(ink);
    EXPECT_LT(ink->first, 10);
    EXPECT_GE(ink->second, 510);
    EXPECT_LT(ink->second, 520);
    // A CJK character takes two cells and is centred in them; Latin takes one.
    dot::Image mix = dot::Image::blank(100, 40, 255);
    fd::draw_text_mono(mix, {0, 4}, "中a b", font, 10, 100);
    const auto han = ink_columns(mix, 0, 20), a = ink_columns(mix, 20, 30), gap = ink_columns(mix, 30, 40),
               bb = ink_columns(mix, 40, 50);
    ASSERT_TRUE(han && a && bb);
    EXPECT_GT(han->second, 10);
    EXPECT_NEAR((han->first + han->second) / 2.0, 10, 2.5);
    EXPECT_FALSE(gap);
    EXPECT_FALSE(ink_columns(mix, 50, 100));
}

TEST_F(Raster, ComposedPictureLayout) {
    EXPECT_EQ(fd::compose_ticket_image({}).height, 16);
    EXPECT_EQ(fd::compose_ticket_image({}).width, 512);
    // A QR wider than the paper is scaled to it and sits at x = 0, 12 dots below the body.
    dot::Image black = dot::Image::blank(600, 600, 0);
    const auto with_qr = fd::compose_ticket_image({.qr = black});
    EXPECT_EQ(with_qr.height, 8 + 12 + 512 + 12);
    EXPECT_EQ(with_qr.row(8 + 12)[0], 0);
    EXPECT_EQ(with_qr.row(8 + 11)[0], 255);
    EXPECT_EQ(with_qr.row(8 + 12 + 511)[511], 0);
    // Journal with its end line and no QR: the picture ends right below the last line.
    std::string journal;
    for (int i = 0; i < 5; ++i) journal += "line " + std::to_string(i) + "\n";
    journal += END;
    const auto plain = fd::compose_ticket_image({.body = journal});
    EXPECT_EQ(plain.height, 8 + 6 * 20);
    // A footer adds the bottom margin.
    EXPECT_EQ(fd::compose_ticket_image({.body = "a\nb\nc\nd", .footer = "e"}).height, 8 + 5 * 20 + 8);
}

TEST_F(Raster, JobWithAPictureQr) {
    const std::string url = "https://verify.example/v?iic=ABCDEF-123456&sig=xyz";
    const std::string journal = "Shop A\n中文 合计   10.00\n" + END + "\nThanks";
    for (auto [dots, qr_x, qr_w] :
         std::vector<std::tuple<std::optional<int>, int, int>>{{std::nullopt, 38, 435}, {576, 48, 480}}) {
        const Bytes job =
            fs::build_fiscalslip({.journal = journal, .verification_qr_code = qr_b64(url), .paper_dots = dots});
        const int width = dots.value_or(512);
        EXPECT_EQ(hex(Bytes(job.begin(), job.begin() + 6)), "1B 40 1D 76 30 00");
        EXPECT_EQ(job[6] | (job[7] << 8), width / 8);
        EXPECT_EQ(hex(Bytes(job.end() - 6, job.end())), "1B 64 06 1D 56 00");
        const auto pic = dot::gsv0_to_image(job);
        ASSERT_TRUE(pic);
        // Two body lines, then the QR: its dark modules lie in [qr_x, qr_x + qr_w).
        const int qr_top = 8 + 2 * 20 + 12;
        dot::Image band = dot::Image::blank(pic->width, qr_w, 255);
        for (int y = 0; y < qr_w; ++y)
            for (int x = 0; x < pic->width; ++x) band.row(y)[x] = pic->row(qr_top + y)[x] ? 255 : 0;
        const auto cols = ink_columns(band);
        ASSERT_TRUE(cols);
        EXPECT_GE(cols->first, qr_x);
        EXPECT_LT(cols->second, qr_x + qr_w);
        EXPECT_EQ(zbar(*dot::gsv0_to_png(job), scratch.path()), url);
    }
    // Fit modes do not change the raster ticket.
    const Bytes fill = fs::build_fiscalslip({.journal = journal, .fit_mode = "fill"});
    EXPECT_EQ(fill, fs::build_fiscalslip({.journal = journal, .fit_mode = "center"}));
}

TEST_F(Raster, TextTicketQrReadsBack) {
    ::unsetenv("PELMAR_TAXCORE_RASTER");
    const std::string url = "https://verify.example/v?iic=TEXT-MODE";
    const Bytes job = fs::build_fiscalslip({.journal = "A\n" + END, .verification_qr_code = qr_b64(url)});
    EXPECT_EQ(zbar(*dot::gsv0_to_png(job), scratch.path()), url);
}

TEST_F(Raster, HybridTicketWithTheNativeQr) {
    const std::string url = "https://verify.example/h";
    const Bytes native = fd::escpos_qr(url);
    // The end line and what follows keep their text in the double-byte code page.
    const Bytes job = fs::build_fiscalslip(
        {.journal = "Body\n" + END + "\n谢谢\n", .verification_qr_code = "bm8gcGljdHVyZQ==", .verification_url = url});
    const Bytes tail = cat({unhex("0A 0A 1B 61 01"), native, unhex("1B 61 00 1C 26"), b(END + "\n"),
                            unhex("D0 BB D0 BB 0A 1C 2E"), unhex("1B 64 06 1D 56 00")});
    ASSERT_GT(job.size(), tail.size());
    EXPECT_EQ(hex(Bytes(job.end() - static_cast<std::ptrdiff_t>(tail.size()), job.end())), hex(tail));
    EXPECT_EQ(hex(Bytes(job.begin(), job.begin() + 4)), "1B 40 1D 76");
    // No end line in the journal: the line below the code is the end line given (ASCII, no mode switch).
    const Bytes plain = fs::build_fiscalslip(
        {.journal = "Body", .verification_url = url, .end_line = "== END ==", .cut_feed_lines = 3});
    const Bytes tail2 =
        cat({unhex("0A 0A 1B 61 01"), native, unhex("1B 61 00"), b("== END ==\n"), unhex("1B 64 03 1D 56 00")});
    EXPECT_EQ(hex(Bytes(plain.end() - static_cast<std::ptrdiff_t>(tail2.size()), plain.end())), hex(tail2));
    // The raster part holds the body only: one line and the bottom margin.
    EXPECT_EQ(dot::gsv0_to_image(plain)->height, 8 + 20 + 8);
}

TEST_F(Raster, FeedAndCut) {
    for (auto [feed, n] :
         std::vector<std::pair<std::optional<int>, int>>{{std::nullopt, 6}, {0, 1}, {9, 9}, {30, 12}}) {
        const Bytes job = fs::build_fiscalslip({.journal = "A", .cut_feed_lines = feed});
        EXPECT_EQ(hex(Bytes(job.end() - 6, job.end())), hex(Bytes{0x1B, 0x64, std::uint8_t(n), 0x1D, 0x56, 0x00}));
        EXPECT_EQ(std::count(job.begin(), job.end(), 0x1D) >= 2, true);
    }
}
