// Fiscal tickets: journal text, the byte-level commands, the verification QR,
// the text ticket byte for byte, and the entry against a loopback printer.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/text.hpp"
#include "services/printing/fiscalslip.hpp"
#include "services/printing/receipt.hpp"
#include "tests/fixtures/tcp_capture.hpp"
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
using nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Line endings become plain LF first, then only whole newlines are cut from both ends, so a first
// or last line made of blanks survives. A run of no-break, thin or zero-width spaces turns into
// one space, while the ideographic space U+3000 turns into two, which keeps its two-cell width. A
// NUL is dropped; the s suffix on that literal matters, because without it the string would end at
// the NUL.
TEST(JournalText, Normalises) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"A\r\nB\rC", "A\nB\nC"},
        {"\n\nA\nB\n\n", "A\nB"},
        {"\n   \nA\n  ", "   \nA\n  "},
        {"a\u00a0\u00a0b", "a b"},
        {"a\u2000\u200b\u202fb", "a b"},
        {"a\u3000b", "a  b"},
        {"a\0b"s, "ab"},
        {"\r\n\r\n", ""},
        {"  ", "  "},
        {"\t中文 \n", "\t中文 "},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::normalize_journal_text(c.in), c.out) << c.in;
}

// The match ignores case. Line breaks just before the end line belong to neither half, but blanks
// there stay in the head ("x  "), and the tail starts at the first sign, unchanged.
TEST(JournalText, SplitsAtTheLastEndLine) {
    // The earlier end line must stay in the body: cutting at the first one would move "mid" below
    // the QR code.
    const std::string twice = "body\n=== END OF FISCAL INVOICE ===\nmid\r\n\r\n" + END + "\ntail";
    EXPECT_EQ(fs::split_journal_at_fiscal_end(twice),
              (fs::JournalSplit{"body\n=== END OF FISCAL INVOICE ===\nmid", END + "\ntail", true}));
    EXPECT_EQ(fs::split_journal_at_fiscal_end("x  \n=== end of fiscal invoice ===\n"),
              (fs::JournalSplit{"x  ", "=== end of fiscal invoice ===\n", true}));
    // An empty head with found set differs from no match, where the whole text is the head and
    // found is false.
    EXPECT_EQ(fs::split_journal_at_fiscal_end(END + "\nrest"), (fs::JournalSplit{"", END + "\nrest", true}));
    // Words split across lines and any amount of blanks between signs and words.
    EXPECT_TRUE(fs::split_journal_at_fiscal_end("a\n=END\nOF  FISCAL\tINVOICE   ==").found);
    EXPECT_EQ(fs::split_journal_at_fiscal_end("x ==End Of Fiscal Invoice== y"),
              (fs::JournalSplit{"x ", "==End Of Fiscal Invoice== y", true}));
    // The words need a sign on both sides and a blank or line break between them, so "ENDOF" does
    // not match.
    for (const std::string none :
         {"plain journal", "END OF FISCAL INVOICE", "=== END OF FISCAL INVOICE", "=ENDOF FISCAL INVOICE="})
        EXPECT_EQ(fs::split_journal_at_fiscal_end(none), (fs::JournalSplit{none, "", false})) << none;
}

// The cases put 42 columns up to 500 dots and 48 from 504 dots, and an unset width counts as 48.
TEST(TextCommands, PaperColumnsPrintAreaAndCutTail) {
    for (auto [dots, cols] : std::vector<std::pair<std::optional<int>, int>>{
             {384, 42}, {496, 42}, {500, 42}, {504, 48}, {512, 48}, {576, 48}, {600, 48}, {std::nullopt, 48}})
        EXPECT_EQ(fd::paper_cols(dots), cols) << (dots ? *dots : -1);
    // Both values go out low byte first: 504 is 0x01F8, sent as F8 01.
    EXPECT_EQ(hex(fd::gs_set_print_area(36, 504)), "1D 4C 24 00 1D 57 F8 01");
    // The margin is held at 0 or more and the width at 1 or more, so bad input cannot wrap round
    // to a huge value.
    EXPECT_EQ(hex(fd::gs_set_print_area(-5, 0)), "1D 4C 00 00 1D 57 01 00");
    // Two bytes hold at most 65535, so 70000 is capped there instead of losing its high bits.
    EXPECT_EQ(hex(fd::gs_set_print_area(70000, 70000)), "1D 4C FF FF 1D 57 FF FF");
    // The third byte is the feed in lines: 6 by default, held to 1..12, so 40 becomes 0C and 0
    // becomes 1.
    EXPECT_EQ(hex(fd::cut_tail()), "1B 64 06 1D 56 00");
    EXPECT_EQ(hex(fd::cut_tail(40)), "1B 64 0C 1D 56 00");
    EXPECT_EQ(hex(fd::cut_tail(0)), "1B 64 01 1D 56 00");
    // At 48 columns the pad of 3 equals (48 - 42) / 2; at 42 there is nothing to share out, and at
    // 32 the result stays 0 rather than going negative.
    EXPECT_EQ(fd::block_left_pad({"anything"}, 48), 3);
    EXPECT_EQ(fd::block_left_pad({}, 42), 0);
    EXPECT_EQ(fd::block_left_pad({}, 32), 0);
}

// The result is a multiple of 0.5 held to 0..3, and whatever is not a number gives 0.5. Booleans
// count as no number, as do hex, a decimal comma and trailing characters. Ties go to the even
// half-step: 0.75 doubled is 1.5, rounds to 2 and gives 1.0, while 1.25 doubled is 2.5, also
// rounds to 2 and gives 1.0 too. Infinity is clamped to an end of the range, but NaN has no place
// in it and takes the default.
TEST(QrErode, ResolvesSettingsOfAnyKind) {
    struct Case {
        json raw;
        double want;
    } cases[] = {
        {nullptr, 0.5}, {false, 0.5},   {true, 0.5},          {0, 0.0},
        {"", 0.5},      {" 1.5 ", 1.5}, {"1,5", 0.5},         {2, 2.0},
        {"2.6", 2.5},   {0.25, 0.0},    {0.75, 1.0},          {1.25, 1.0},
        {1.75, 2.0},    {2.25, 2.0},    {2.75, 3.0},          {-1, 0.0},
        {10, 3.0},      {"inf", 3.0},   {"nan", 0.5},         {"-inf", 0.0},
        {"1e0", 1.0},   {"abc", 0.5},   {json::array(), 0.5}, {"1.", 1.0},
        {".5", 0.5},    {"+2", 2.0},    {"1e", 0.5},          {"0x2", 0.5},
        {"2 5", 0.5},
    };
    // Comparing doubles exactly is sound here, since multiples of 0.5 have an exact binary form.
    for (const auto& c : cases) EXPECT_EQ(fs::resolve_qr_erode(c.raw), c.want) << c.raw.dump();
    // The label is made from the snapped value, so 2.4 reads "2.5" and 7 reads "3", and whole
    // numbers carry no ".0".
    for (auto [n, label] : std::vector<std::pair<double, std::string>>{
             {0, "0"}, {0.5, "0.5"}, {1, "1"}, {2.4, "2.5"}, {7, "3"}, {1.5, "1.5"}})
        EXPECT_EQ(fs::format_qr_erode(n), label) << n;
}

// Five GS ( k commands in fixed order: model, module size, error correction, store the data,
// print. Their lengths are 9, 8, 8, 8 plus the data, and 8 bytes; the offsets in the checks below
// come from these.
TEST(QrCommand, BlocksOfTheNativeCommand) {
    EXPECT_TRUE(fd::escpos_qr("").empty());
    EXPECT_EQ(hex(fd::escpos_qr("A")),
              "1D 28 6B 04 00 31 41 32 00 1D 28 6B 03 00 31 43 0C 1D 28 6B 03 00 31 45 30 "
              "1D 28 6B 04 00 31 50 30 41 1D 28 6B 03 00 31 51 30");
    // Byte 16 is the last of the second command (9 + 8 - 1), the module size. It is cut to a whole
    // number, 7.9 to 7, and held to 1..16.
    for (auto [module, n] : std::vector<std::pair<double, int>>{{0, 1}, {-3, 1}, {40, 16}, {8, 8}, {7.9, 7}})
        EXPECT_EQ(fd::escpos_qr("A", {.module = module})[16], n) << module;
    // The store command starts at 9 + 8 + 8 = 25, with its length in bytes 3 and 4, low byte
    // first. The length counts three parameter bytes besides the data: 300 + 3 = 303 = 0x012F.
    const Bytes long_url = fd::escpos_qr(std::string(300, 'u'));
    EXPECT_EQ(long_url[25 + 3], 0x2F);
    EXPECT_EQ(long_url[25 + 4], 0x01);
    // Counts bytes of the UTF-8 form, not characters.
    const Bytes cjk = fd::escpos_qr("中文");
    // Two characters of three UTF-8 bytes make 6. Counting characters would give 5, and the
    // printer would take the rest of the data as text or commands.
    EXPECT_EQ(cjk[28], 3 + 6);
    // The data follows the eight header bytes of the store command, so it begins at 25 + 8 = 33.
    EXPECT_EQ(Bytes(cjk.begin() + 33, cjk.begin() + 39), b("中文"));
}

// The length field ends at 65535 and includes three parameter bytes, so 65532 data bytes is the
// most it can state. One more would wrap the count to 0.
TEST(QrCommand, RefusesDataTheStoreCommandCannotCount) {
    EXPECT_EQ(fd::escpos_qr(std::string(65532, 'x')).size(), 9u + 8u + 8u + 8u + 65532u + 8u);
    try {
        fd::escpos_qr(std::string(65533, 'x'));
        FAIL() << "too long data was accepted";
    } catch (const tessal::Error& e) {
        EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
        // The message must give the refused length.
        EXPECT_NE(std::string(e.what()).find("65533"), std::string::npos) << e.what();
    }
}

TEST(QrPicture, Base64AndHeaders) {
    EXPECT_TRUE(fd::strip_b64("  ").empty());
    // With a comma present, everything up to it is dropped and only the rest is decoded.
    EXPECT_EQ(fd::strip_b64("data:image/png;base64,QUJD"), b("ABC"));
    EXPECT_EQ(fd::strip_b64("QUJD\nREVG\r\n"), b("ABCDEF"));
    // The colon is skipped as a character outside the alphabet, so "data" is decoded as base64 too
    // and yields the three bytes before "ABC".
    EXPECT_EQ(fd::strip_b64("data:QUJD"), (Bytes{0x75, 0xAB, 0x5A, 'A', 'B', 'C'}));  // no comma: decoded whole
    EXPECT_THROW(fd::strip_b64("QUJDRA"), tessal::Error);                             // wrong padding
    // Characters outside the alphabet are skipped, so text made only of them gives empty data, not
    // an error.
    EXPECT_TRUE(fd::strip_b64("!!! ???").empty());

    // The first 24 bytes of a PNG: signature, IHDR length and type, then width and height, high
    // byte first. 0x0BB8 is 3000 and 0x0A is 10.
    Bytes png = unhex("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52 00 00 0B B8 00 00 00 0A");
    EXPECT_EQ(fd::peek_image_size(png), (std::pair<long long, long long>{3000, 10}));
    // One byte short of the full height field, so no size is reported.
    EXPECT_EQ(fd::peek_image_size(Bytes(png.begin(), png.begin() + 23)), std::nullopt);
    // GIF stores its sizes in two bytes, low byte first: 0x012C is 300 and 0x00C8 is 200.
    EXPECT_EQ(fd::peek_image_size(cat({b("GIF89a"), Bytes{0x2C, 0x01, 0xC8, 0x00}})),
              (std::pair<long long, long long>{300, 200}));
    Bytes bmp(26, 0);
    bmp[0] = 'B', bmp[1] = 'M', bmp[18] = 50;
    // A negative BMP height means rows stored from the top down. The size reported must be the
    // absolute value, or the size check would refuse such a picture.
    const std::int32_t h = -100;
    std::memcpy(&bmp[22], &h, 4);
    EXPECT_EQ(fd::peek_image_size(bmp), (std::pair<long long, long long>{50, 100}));
    // This JPEG start stops after its first segment and holds no frame header, so there is no size
    // to read.
    EXPECT_EQ(fd::peek_image_size(unhex("FF D8 FF E0 00 10 4A 46 49 46 00 01 01 00 00 01 00 01 00 00")), std::nullopt);

    // Two limits apply: 2048 dots a side and 1024 x 1024 = 1048576 dots in area. 2048 x 512 is
    // exactly that area and passes, 2048 x 513 exceeds it, and 2049 x 1 fails on its side alone.
    // Zero and negative sizes are refused.
    for (auto [w, h2, refused] : std::vector<std::tuple<long long, long long, bool>>{{0, 10, true},
                                                                                     {10, -1, true},
                                                                                     {1024, 1024, false},
                                                                                     {2048, 512, false},
                                                                                     {2048, 513, true},
                                                                                     {2049, 1, true}})
        EXPECT_EQ(fd::qr_size_unusable(w, h2), refused) << w << "x" << h2;
}

// Both entries must agree on the decoded bytes and also on the wording of the error. The cases
// lean on padding in odd places and on lengths that are no multiple of four.
TEST(QrPicture, ReadsBase64AsTheReceiptEntryDoes) {
    namespace rc = tessal::services::printing::receipt;
    const std::string cases[] = {"QUJD",     "QQ==QQ==", "QUJ=D", "QQ=QQ", "data:image/png;base64,QUJD",
                                 " QU\nJD ", "QQ",       "QUI",   "Q",     "QUJDR"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        // An empty error means the call did not throw. After a refusal the bytes stay empty, so
        // one pair of comparisons covers both outcomes.
        std::string receipt_error, fiscal_error;
        std::vector<std::uint8_t> receipt_bytes, fiscal_bytes;
        try {
            receipt_bytes = rc::detail::strip_data_url(c).second;
        } catch (const tessal::Error& e) {
            receipt_error = e.what();
        }
        try {
            fiscal_bytes = fd::strip_b64(c);
        } catch (const tessal::Error& e) {
            fiscal_error = e.what();
        }
        EXPECT_EQ(receipt_bytes, fiscal_bytes);
        EXPECT_EQ(receipt_error, fiscal_error);
    }
}

TEST(QrPicture, LoadsAndRefuses) {
    auto cap = tessal::tests::LogCapture::on("services.printing.fiscalslip");
    // A missing picture is an ordinary case: blank input, or input that decodes to nothing, gives
    // no image and no log line.
    EXPECT_EQ(fd::load_qr_image("   "), std::nullopt);
    EXPECT_EQ(fd::load_qr_image("!!!"), std::nullopt);
    EXPECT_TRUE(cap->messages().empty());

    const auto img = fd::load_qr_image(qr_b64("https://verify.example/v?iic=1", {.scale = 6}));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 480);
    EXPECT_EQ(img->height, 480);
    EXPECT_EQ(img->mode, dot::Mode::l);
    // Only pure black and white may remain, since a grey edge would print according to whatever
    // threshold is applied later.
    EXPECT_TRUE(std::all_of(img->pixels.begin(), img->pixels.end(), [](auto p) { return p == 0 || p == 255; }));

    // Refused at the raw header, before any decoding.
    Bytes tall = unhex("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52 00 00 0B B8 00 00 00 0A");
    EXPECT_EQ(fd::load_qr_image(text::base64_encode(tall.data(), tall.size())), std::nullopt);
    EXPECT_TRUE(cap->has("TaxCore QR 尺寸异常 3000x10 magic=b'\\x89PNG\\r\\n'，跳过"));
    // A JPEG whose frame header says 1100 x 1000.
    Bytes jpeg = unhex("FF D8 FF E0 00 04 00 00 FF C0 00 11 08 03 E8 04 4C 03 01 22 00 02 11 01 03 11 01");
    // Both sides are under 2048, but 1100 x 1000 = 1100000 exceeds the area limit. In the frame
    // header the height comes first: 03 E8 is 1000, then 04 4C is 1100.
    EXPECT_EQ(fd::load_qr_image(text::base64_encode(jpeg.data(), jpeg.size())), std::nullopt);
    EXPECT_TRUE(cap->has("TaxCore QR 尺寸异常 1100x1000，跳过"));
    // Data that is valid base64 but no picture is logged and gives no image, so the caller can
    // fall back to the URL. Only the start of the message is checked, as the rest depends on the
    // decoder.
    EXPECT_EQ(fd::load_qr_image("bm90IGEgcGljdHVyZQ=="), std::nullopt);
    EXPECT_TRUE(cap->has("TaxCore QR 解码失败: "));
    cap->detach(cap);
}

TEST(QrPicture, TransparentBackgroundIsPaperWhite) {
    const std::string url = "https://verify.example/t";
    // Erosion is off so that the pixels checked come from flattening the transparency alone.
    const auto img = fd::load_qr_image(qr_b64(url, {.transparent_black_background = true}), {.erode = 0});
    ASSERT_TRUE(img);
    QRcode* code = QRcode_encodeString8bit(url.c_str(), 0, QR_ECLEVEL_M);
    // The picture is the code plus a quiet zone of four modules on either side, hence 8. This URL
    // needs 25 modules, which makes 33.
    const double modules = code->width + 8;
    QRcode_free(code);
    // The quiet zone (transparent, black colour) must print as white, the finder pattern as black.
    EXPECT_EQ(img->row(2)[2], 255);
    EXPECT_EQ(img->row(240)[3], 255);
    // The centre of the top left finder pattern lies 4 quiet modules plus half of its 7 modules
    // in, so at 7.5. With 33 modules over 480 dots that is dot 109.
    const int finder = static_cast<int>(7.5 / modules * 480);
    EXPECT_EQ(img->row(finder)[finder], 0);
}

TEST(QrPicture, ErosionPasses) {
    // A 10 x 10 black square on white loses one dot per side for each full pass,
    // and one dot on one side only for the half pass.
    auto square = [] {
        dot::Image img = dot::Image::blank(30, 30, 255);
        for (int y = 10; y < 20; ++y)
            for (int x = 10; x < 20; ++x) img.row(y)[x] = 0;
        return img;
    };
    // Row 15 still crosses the square after three full passes, when only rows 13 to 16 are black.
    auto black_width = [](const dot::Image& img) {
        int n = 0;
        for (int x = 0; x < img.width; ++x) n += img.row(15)[x] == 0;
        return n;
    };
    const dot::Image s = square();
    EXPECT_EQ(fd::apply_qr_erode(s, 0).pixels, s.pixels);
    // 0.2 is snapped to 0 like any other setting, so nothing is eroded.
    EXPECT_EQ(fd::apply_qr_erode(s, 0.2), s);
    EXPECT_EQ(black_width(fd::apply_qr_erode(s, 0.5)), 9);
    EXPECT_EQ(black_width(fd::apply_qr_erode(s, 1)), 8);
    // Two full passes take 4 dots and the half pass takes 1: 10 - 5 = 5.
    EXPECT_EQ(black_width(fd::apply_qr_erode(s, 2.5)), 5);
    EXPECT_EQ(black_width(fd::apply_qr_erode(s, 3)), 4);
}

// The width is 85 percent of the paper, rounded down and held to 160..480. 512 gives 435; 576
// would give 489 and is held to 480; 100 would give 85 and is raised to 160.
TEST(QrPicture, RasterChunkIsHeldToTheQrCap) {
    const auto img = fd::load_qr_image(qr_b64("https://verify.example/c"));
    ASSERT_TRUE(img);
    for (auto [dots, cap] :
         std::vector<std::pair<int, int>>{{256, 217}, {384, 326}, {512, 435}, {576, 480}, {100, 160}}) {
        EXPECT_EQ(fd::scale_qr_for_paper(img, dots)->width, cap) << dots;
        const Bytes chunk = fd::qr_image_escpos_chunk(*img, dots);
        ASSERT_GT(chunk.size(), 10u);
        EXPECT_EQ(hex(Bytes(chunk.begin(), chunk.begin() + 4)), "1D 76 30 00");
        // GS v 0 counts its width in whole bytes, rounded up: 435 dots need (435 + 7) / 8 = 55.
        // The height in the next field is in dots.
        EXPECT_EQ(chunk[4] | (chunk[5] << 8), (cap + 7) / 8);
        EXPECT_EQ(chunk[6] | (chunk[7] << 8), cap);
        EXPECT_EQ(hex(Bytes(chunk.end() - 2, chunk.end())), "0A 0A");
    }
}

// ---- the text ticket ----

class TextTicket : public ::testing::Test {
protected:
    // The variable chooses between the two kinds of ticket, so a value left in the environment
    // would make these tests compare raster bytes.
    void SetUp() override { ::unsetenv("PELMAR_TAXCORE_RASTER"); }
    const std::string journal = "Shop A\nTotal   10.00\n" + END + "\nThanks";
};

TEST_F(TextTicket, DefaultsWithAnEndLineAndAQrPicture) {
    const std::string qr = qr_b64("https://verify.example/a");
    const Bytes job = fs::build_fiscalslip({.journal = journal, .verification_qr_code = qr});
    // The job converts the picture with threshold 140, so the expected chunk has to use the same
    // value.
    const Bytes chunk = fd::qr_image_escpos_chunk(*fd::load_qr_image(qr), 512, {.threshold = 140});
    // On 512 dots the 504-dot text block gets a margin of (512 - 504) / 2 = 4. Before the QR,
    // double-byte mode is switched off, the margin goes to 0, the width to the full 512 (00 02)
    // and the alignment to centre. Afterwards the text settings are set again, or the end line
    // would print centred over the full width.
    const Bytes want =
        cat({unhex("1B 40 1B 4D 00 1D 4C 04 00 1D 57 F8 01 1C 26 1B 61 00"), b("Shop A\nTotal   10.00\n"),
             unhex("1C 2E 1D 4C 00 00 1D 57 00 02 1B 61 01"), chunk, unhex("1B 61 00 1D 4C 04 00 1D 57 F8 01 1C 26"),
             b(END + "\nThanks\n"), unhex("1B 64 06 1D 56 00")});
    EXPECT_EQ(hex(job), hex(want));
}

// With no code to place, the text goes out in one piece without any mode changes between, and an
// end line already in the journal is not added twice.
TEST_F(TextTicket, WithoutAnyQr) {
    EXPECT_EQ(hex(fs::build_fiscalslip({.journal = journal})),
              hex(cat({unhex("1B 40 1B 4D 00 1D 4C 04 00 1D 57 F8 01 1C 26 1B 61 00"), b(journal + "\n"),
                       unhex("1B 64 06 1D 56 00")})));
    // A blank end line counts as not given, so the standard one is added.
    for (const std::string end_line : {"", "   "})
        EXPECT_EQ(hex(fs::build_fiscalslip({.journal = "A\nB", .end_line = end_line})),
                  hex(cat({unhex("1B 40 1B 4D 00 1D 4C 04 00 1D 57 F8 01 1C 26 1B 61 00"), b("A\nB\n" + END + "\n"),
                           unhex("1B 64 06 1D 56 00")})));
    // A given end line is trimmed before it is printed.
    EXPECT_EQ(hex(fs::build_fiscalslip({.journal = "A", .end_line = "  == THE END ==  "})),
              hex(cat({unhex("1B 40 1B 4D 00 1D 4C 04 00 1D 57 F8 01 1C 26 1B 61 00"), b("A\n== THE END ==\n"),
                       unhex("1B 64 06 1D 56 00")})));
}

TEST_F(TextTicket, NativeQrWhenThePictureIsUnusable) {
    // The blanks around the URL must not reach the code, as they would become part of what a phone
    // reads.
    const std::string url = " https://verify.example/u ";
    const Bytes want =
        cat({unhex("1B 40 1B 4D 00 1D 4C 04 00 1D 57 F8 01 1C 26 1B 61 00"), b("Shop A\nTotal   10.00\n"),
             unhex("1C 2E 1D 4C 00 00 1D 57 00 02 1B 61 01"), fd::escpos_qr("https://verify.example/u", {.module = 8}),
             unhex("1B 61 00 1D 4C 04 00 1D 57 F8 01 1C 26"), b(END + "\nThanks\n"), unhex("1B 64 06 1D 56 00")});
    EXPECT_EQ(hex(fs::build_fiscalslip(
                  {.journal = journal, .verification_qr_code = "bm8gcGljdHVyZQ==", .verification_url = url})),
              hex(want));
    // A usable picture wins over the URL; the URL never prints as text.
    const std::string qr = qr_b64("https://verify.example/a");
    const Bytes both = fs::build_fiscalslip({.journal = journal, .verification_qr_code = qr, .verification_url = url});
    EXPECT_EQ(hex(both), hex(fs::build_fiscalslip({.journal = journal, .verification_qr_code = qr})));
}

TEST_F(TextTicket, PaperWidthsAndFitModes) {
    const std::string url = "https://verify.example/w";
    const Bytes qr = fd::escpos_qr(url, {.module = 8});
    // Fill mode sends no margin or width for the text, while the code is still centred on the full
    // paper: 576 is 0x0240, sent as 40 02.
    const Bytes fill576 =
        fs::build_fiscalslip({.journal = "A\n" + END, .verification_url = url, .paper_dots = 576, .fit_mode = "fill"});
    EXPECT_EQ(hex(fill576), hex(cat({unhex("1B 40 1B 4D 00 1C 26 1B 61 00"), b("A\n"),
                                     unhex("1C 2E 1D 4C 00 00 1D 57 40 02 1B 61 01"), qr, unhex("1B 61 00 1C 26"),
                                     b(END + "\n"), unhex("1B 64 06 1D 56 00")})));
    // Centre mode places the 504-dot block with a margin of (576 - 504) / 2 = 36, which is 24 in
    // hex.
    const Bytes center576 = fs::build_fiscalslip({.journal = "A", .paper_dots = 576});
    EXPECT_EQ(hex(Bytes(center576.begin(), center576.begin() + 13)), "1B 40 1B 4D 00 1D 4C 24 00 1D 57 F8 01");
    // Paper narrower than the 504-dot block leaves no margin to set, so the text runs as in fill
    // mode. Its 384 dots are 0x0180.
    const Bytes c384 = fs::build_fiscalslip({.journal = "A\n" + END, .verification_url = url, .paper_dots = 384});
    EXPECT_EQ(hex(c384), hex(cat({unhex("1B 40 1B 4D 00 1C 26 1B 61 00"), b("A\n"),
                                  unhex("1C 2E 1D 4C 00 00 1D 57 80 01 1B 61 01"), qr, unhex("1B 61 00 1C 26"),
                                  b(END + "\n"), unhex("1B 64 06 1D 56 00")})));
    // 504 dots: no margin is left, so the block is indented by three spaces instead;
    // trailing blanks go, a blank line keeps only the indent.
    const Bytes p504 = fs::build_fiscalslip({.journal = "  A \t\n   \n中", .paper_dots = 504});
    // The journal's own two leading blanks stay and add to the indent, so A stands after five. The
    // added end line is indented as well.
    EXPECT_EQ(hex(p504), hex(cat({unhex("1B 40 1B 4D 00 1C 26 1B 61 00"), b("     A\n   \n   "), unhex("D6 D0 0A"),
                                  b("   " + END + "\n"), unhex("1B 64 06 1D 56 00")})));
}

TEST_F(TextTicket, FeedBeforeTheCut) {
    // A feed of 0 is a real value and is raised to 1; only an unset one takes the default of 6.
    for (auto [feed, n] :
         std::vector<std::pair<std::optional<int>, int>>{{std::nullopt, 6}, {0, 1}, {3, 3}, {20, 12}}) {
        const Bytes job = fs::build_fiscalslip({.journal = "A", .cut_feed_lines = feed});
        EXPECT_EQ(hex(Bytes(job.end() - 6, job.end())), hex(Bytes{0x1B, 0x64, std::uint8_t(n), 0x1D, 0x56, 0x00}));
    }
}

TEST(FiscalBuild, EmptyJournalsAndTheRasterSwitch) {
    // Journals holding only line breaks are empty once normalised, so they are refused just like
    // an empty string.
    for (const std::string j : {"", "\r\n\r\n", "\n"}) {
        try {
            fs::build_fiscalslip({.journal = j});
            FAIL() << "empty journal accepted";
        } catch (const tessal::Error& e) {
            EXPECT_EQ(e.kind(), tessal::ErrorKind::invalid);
            EXPECT_STREQ(e.what(), "TaxCore journal is empty");
        }
    }
    // Normalising removes line breaks at the ends but not blanks, so a journal of blanks counts as
    // text.
    EXPECT_NO_THROW(fs::build_fiscalslip({.journal = "   "}));
    // Only 1, yes and true switch the raster ticket on, whatever their case and with blanks around
    // them ignored. "on" does not.
    struct Case {
        std::optional<std::string> value;
        bool raster;
    } cases[] = {{std::nullopt, false}, {"", false},   {"1", true},  {" Yes ", true},
                 {"TRUE", true},        {"on", false}, {"0", false}, {"no", false}};
    for (const auto& c : cases) {
        tessal::tests::EnvVar v("PELMAR_TAXCORE_RASTER", c.value);
        EXPECT_EQ(fd::use_raster_path(), c.raster) << (c.value ? *c.value : "unset");
        // The raster ticket starts with its picture: ESC @ then GS v 0.
        const Bytes job = fs::build_fiscalslip({.journal = "A"});
        // A text ticket has 1B 4D in these two bytes, so they are enough to tell the two kinds
        // apart.
        EXPECT_EQ(job[2] == 0x1D && job[3] == 0x76, c.raster) << (c.value ? *c.value : "unset");
    }
}

// ---- the entry ----

TEST(FiscalEntry, PrintsTheJournalOnTheTargetPrinter) {
    ::unsetenv("PELMAR_TAXCORE_RASTER");
    // List items are joined with line breaks, a number as its digits and null as "None". An empty
    // journal gives way to the payload field, and a null QR picture counts as none.
    struct Case {
        json payload;
        std::string lines;
    } cases[] = {
        {{{"journal", json::array({"A", 5, nullptr})}}, "A\n5\nNone\n"},
        {{{"payload", "from payload"}}, "from payload\n"},
        {{{"journal", ""}, {"payload", "P"}, {"verification_qr_code", nullptr}}, "P\n"},
    };
    for (const auto& c : cases) {
        tessal::tests::TcpCapture printer;
        const json result = fs::print_fiscalslip_payload(
            c.payload, {.device_identifier = printer.endpoint(), .device_attributes = {{"paper_width_dots", 576}}});
        EXPECT_EQ(result, (json{{"success", true}, {"format", "fiscalslip"}, {"printer", printer.endpoint()}}));
        const std::string got = printer.wait_first(5s);
        // 576 dots from the attributes: the centred block sits 36 dots in.
        EXPECT_EQ(hex(b(got.substr(0, 13))), "1B 40 1B 4D 00 1D 4C 24 00 1D 57 F8 01");
        // The opening commands take 2 + 3 + 4 + 4 + 2 + 3 = 18 bytes, and the text starts after
        // them. The closing zero byte is added as a string of its own because a literal's text
        // would end before it.
        EXPECT_EQ(got.substr(18), c.lines + END + "\n" + "\x1b\x64\x06\x1d\x56" + std::string(1, '\0'))
            << c.payload.dump();
    }
}

TEST(FiscalEntry, EmptyJournalSendsNothing) {
    tessal::tests::TcpCapture printer;
    EXPECT_THROW(
        fs::print_fiscalslip_payload({{"journal", ""}, {"payload", ""}}, {.device_identifier = printer.endpoint()}),
        tessal::Error);
    // A payload that is not an object is refused too, again before any connection is made.
    EXPECT_THROW(fs::print_fiscalslip_payload(json::array(), {.device_identifier = printer.endpoint()}), tessal::Error);
    // A connection made by mistake might be accepted a little later, so the count is read only
    // after a short wait.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(printer.accepted(), 0u);
}

TEST(FiscalEntry, ReceiptRoutesFiscalJobsHere) {
    ::unsetenv("PELMAR_TAXCORE_RASTER");
    // Registration has to come first: it is what lets the receipt entry hand jobs of this format
    // over to the fiscal ticket.
    fs::register_with_receipt();
    tessal::tests::TcpCapture printer;
    const json result = tessal::services::printing::receipt::print_receipt_payload(
        {{"format", "fiscalslip"}, {"journal", "Z"}}, {.device_identifier = printer.endpoint()});
    EXPECT_EQ(result.value("format", ""), "fiscalslip");
    EXPECT_NE(printer.wait_first(5s).find("Z\n" + END + "\n"), std::string::npos);
}
