/*
 * Checks how paper width in dots is worked out for a receipt printer, and how the texts that feed
 * that calculation are read. Media names, resolutions, option listings and PPD defaults become
 * attributes; attributes and job parameters then give one width that is clamped to 256 to 576 dots
 * and cut to a multiple of 8. Two further tables sort device URIs and Windows port names into
 * connection kinds. The tests are mostly tables of input and expected result, looped over with a
 * label in the failure message, and they share no state.
 */
#include "core/device_discovery/deviceprofile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tessal::core::device_discovery::deviceprofile;
using J = Json;

namespace {
const double INF = std::numeric_limits<double>::infinity();
// NaN never equals itself, so the tables can use it as input but never as an expected value.
const double NaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(PaperDots, ResolveTable) {
    struct Case {
        const char* what;
        // p is passed as the job parameters and a as the printer attributes; {} in a row means the
        // map is absent, not that it is an empty object.
        std::optional<J> p, a;
        int expect;
    } cases[] = {
        {"nothing known", std::nullopt, std::nullopt, 512},
        {"dots above the range", J{{"printable_width_dots", 600}}, {}, 576},
        {"paper dots as text", J{{"paper_width_dots", "500"}}, {}, 496},
        {"real text truncated", J{{"printable_width_dots", "575.9"}}, {}, 568},
        {"parameter dots beat attributes", J{{"printable_width_dots", 512}}, J{{"printable_width_dots", 384}}, 512},
        {"half a dot reads as 0", J{{"printable_width_dots", 0.5}}, {}, 256},
        {"unusable 0 hides paper dots of the same map",
         J{{"printable_width_dots", 0}, {"paper_width_dots", 384}},
         {},
         512},
        {"then the attributes decide", J{{"printable_width_dots", 0}, {"paper_width_dots", 384}},
         J{{"paper_width_dots", 400}}, 400},
        {"null falls back to paper dots", J{{"printable_width_dots", nullptr}, {"paper_width_dots", 384}}, {}, 384},
        {"true hides paper dots", J{{"printable_width_dots", true}, {"paper_width_dots", 384}}, {}, 512},
        {"attribute width beats parameter width", J{{"media_width_mm", 58}}, J{{"media_width_mm", 80}}, 576},
        {"parameter width", J{{"media_width_mm", 58}}, {}, 384},
        {"width as text", {}, J{{"media_width_mm", "80"}}, 576},
        {"width with unit is no number", {}, J{{"media_width_mm", "80mm"}}, 512},
        {"attribute media hides parameter media", J{{"media", "Paper58mm"}}, J{{"media", "w80h297"}}, 512},
        {"empty attribute media does not", J{{"media", "Paper58mm"}}, J{{"media", ""}}, 384},
        {"narrow paper at 300 dpi", J{{"media_width_mm", 48}, {"dpi", 300}}, {}, 504},
        {"unusable attribute dpi hides parameter dpi", J{{"media_width_mm", 48}, {"dpi", 300}}, J{{"dpi", "abc"}}, 344},
        {"office paper", J{{"media_width_mm", 210}}, {}, 512},
        {"maps that are not objects", J::array({1}), J("x"), 512},
        // Stored numbers that cannot be a width fall back instead of failing the job.
        {"infinite dots", J{{"printable_width_dots", INF}}, {}, 512},
        {"infinity as text", J{{"printable_width_dots", "inf"}}, {}, 512},
        {"overflowing text", J{{"paper_width_dots", "1e999"}}, {}, 512},
        {"infinite dots then the attributes", J{{"printable_width_dots", INF}}, J{{"printable_width_dots", 384}}, 384},
        {"huge finite dots", J{{"printable_width_dots", 1e300}}, {}, 576},
        {"infinite dpi", J{{"media_width_mm", 48}, {"dpi", INF}}, {}, 344},
        {"not-a-number dpi", J{{"media_width_mm", 48}, {"dpi", NaN}}, {}, 344},
        {"huge dpi", J{{"media_width_mm", 48}, {"dpi", 1e300}}, {}, 576},
        {"huge dpi digits", J{{"media_width_mm", 48}, {"dpi", "99999999999999999999999dpi"}}, {}, 576},
        {"infinite width", J{{"media_width_mm", INF}}, {}, 512},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_paper_dots(c.p, c.a), c.expect) << c.what;
    // A caller's default passes through the same clamp as a found width: 1000 drops to 576, and
    // 300 is cut to 37 * 8 = 296.
    EXPECT_EQ(resolve_paper_dots(std::nullopt, std::nullopt, {.default_ = 1000}), 576);
    EXPECT_EQ(resolve_paper_dots(std::nullopt, std::nullopt, {.default_ = 300}), 296);
}

// Common roll widths give fixed results: 58 mm is 384 dots even at 300 dpi, and 80 mm is 576 from
// 180 dpi up but 384 below it. Other widths are calculated and stay under the full paper width: 48
// mm at 300 dpi spans about 567 dots, yet 504 is expected. Anything above 84 mm, zero, negative or
// not finite has no thermal width, whereas a dpi of 0 or less merely counts as unknown.
TEST(PaperDots, ThermalWidthAndClamp) {
    struct Case {
        double mm;
        std::optional<double> dpi;
        std::optional<int> expect;
    } cases[] = {
        {48, std::nullopt, 344},
        {58, 300, 384},
        {80, 150, 384},
        {80, 180, 576},
        {84, std::nullopt, 576},
        {84.01, std::nullopt, std::nullopt},
        {51.99, std::nullopt, 368},
        {65, std::nullopt, 464},
        {65, 300, 576},
        {45, 180, 280},
        {10, std::nullopt, 256},
        {0, std::nullopt, std::nullopt},
        {52, 100, 384},
        {70, 179.9, 384},
        {-3, std::nullopt, std::nullopt},
        {INF, std::nullopt, std::nullopt},
        {NaN, std::nullopt, std::nullopt},
        {48, 0, 344},
        {48, -10, 344},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thermal_printable_dots({.width_mm = c.mm, .dpi = c.dpi}), c.expect) << c.mm << " mm";
    EXPECT_EQ(thermal_printable_dots(std::nullopt), std::nullopt);
    EXPECT_EQ(thermal_printable_dots(48.0, 300.0), 504);

    EXPECT_EQ(clamp_paper_dots(575.9), 568);
    EXPECT_EQ(clamp_paper_dots(1000), 576);
    EXPECT_EQ(clamp_paper_dots(100), 256);
    EXPECT_EQ(clamp_paper_dots(-5), 256);
    EXPECT_EQ(clamp_paper_dots(300), 296);
    EXPECT_EQ(clamp_paper_dots(512), 512);
    // The limits must be applied before any conversion to int, because 1e300 and minus infinity do
    // not fit in one.
    EXPECT_EQ(clamp_paper_dots(1e300), 576);
    EXPECT_EQ(clamp_paper_dots(-INF), 256);
}

// Comparing dumped text also pins the key order and the number format, so 80.0 and 80 are
// different results here. A missing width is taken from the media name, 72.126 is rounded to
// 72.13, and a dpi of 0 is left out. A4 at 210 mm keeps its width but gets no printable dots.
TEST(PaperDots, BuildAndPickAttributes) {
    struct Case {
        const char* media;  // null: none
        std::optional<double> width_mm;
        std::optional<std::int64_t> dpi;
        std::string expect;
    } cases[] = {
        {"X80MMY297MM", std::nullopt, 203,
         R"({"media":"X80MMY297MM","media_width_mm":80.0,"dpi":203,"printable_width_dots":576})"},
        {"Paper58mm", std::nullopt, std::nullopt,
         R"({"media":"Paper58mm","media_width_mm":58.0,"printable_width_dots":384})"},
        {"A4", 210.0, 600, R"({"media":"A4","media_width_mm":210.0,"dpi":600})"},
        {nullptr, std::nullopt, std::nullopt, "{}"},
        {nullptr, 48.0, 180, R"({"media_width_mm":48.0,"dpi":180,"printable_width_dots":304})"},
        {nullptr, 80.0, 0, R"({"media_width_mm":80.0,"printable_width_dots":576})"},
        {nullptr, 72.126, std::nullopt, R"({"media_width_mm":72.13,"printable_width_dots":576})"},
        {"", std::nullopt, std::nullopt, "{}"},
    };
    for (const auto& c : cases) {
        BuildPrinterAttributesOptions in{.width_mm = c.width_mm, .dpi = c.dpi};
        // A null pointer leaves the option unset, while "" sets it to an empty text; the table
        // expects both to produce no media key.
        if (c.media) in.media = c.media;
        EXPECT_EQ(build_printer_attributes(in).dump(), c.expect) << c.expect;
    }

    // Null, empty text and unknown keys are dropped, but a dpi of 0 stays. The output follows its
    // own key order rather than the input's, and 80 remains an integer because values are picked
    // without conversion.
    J extras = {{"printable_width_dots", nullptr}, {"other", 1}, {"dpi", 0}, {"media", ""}, {"media_width_mm", 80}};
    EXPECT_EQ(pick_printer_attributes(extras).dump(), R"({"media_width_mm":80,"dpi":0})");
    EXPECT_EQ(pick_printer_attributes(std::nullopt), J::object());
}

TEST(PaperDots, MediaNamesResolutionsAndNumbers) {
    // A width needs a form that marks it as millimetres, so w80mmh3276mm gives 80 but w58h210
    // gives nothing. In 80(72.1)mm the number outside the brackets counts.
    struct Media {
        const char* text;
        std::optional<double> mm;
    } media[] = {
        {"w80mmh3276mm", 80}, {"RP80x297", 80},          {"80(72.1)mm x 3276mm", 80}, {"Custom.72x200mm", 72},
        {"X80MMY297MM", 80},  {"80 x 297 mm", 80},       {"custom_58x210mm", 58},     {"roll_max_80x3276mm", 80},
        {"rp58x", 58},        {"srp350", std::nullopt},  {"58(48) mm x 210 mm", 58},  {"   ", std::nullopt},
        {"A4", std::nullopt}, {"w58h210", std::nullopt}, {"Paper 57.5 mm", 57.5},
    };
    for (const auto& m : media) EXPECT_EQ(parse_media_width_mm(std::string(m.text)), m.mm) << m.text;
    EXPECT_EQ(parse_media_width_mm(std::nullopt), std::nullopt);

    // A plain number must be positive, and so must a text of digits alone, yet "0dpi" and "0x0" do
    // return 0. Code that stores the result therefore has to drop a zero itself, as the option
    // listing test expects. For 600x300dpi the first number is taken; "300x" fails because the
    // second is missing.
    struct Dpi {
        J raw;
        std::optional<std::int64_t> dpi;
    } dpis[] = {
        {203.9, 203},
        {-5, std::nullopt},
        {0, std::nullopt},
        {"  300X300DPI ", 300},
        {"600x300dpi", 600},
        {"203", 203},
        {"00203", 203},
        {"0", std::nullopt},
        {"dpi203", std::nullopt},
        {"300x", std::nullopt},
        {"abc", std::nullopt},
        {"0x0", 0},
        {"0dpi", 0},
        {"203 dpi", 203},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {INF, std::nullopt},
        {NaN, std::nullopt},
    };
    for (const auto& d : dpis) EXPECT_EQ(parse_dpi(d.raw), d.dpi) << d.raw.dump();

    // Only positive decimal values pass, with blanks around them allowed. "Infinity" passes too
    // and comes back as infinity, so callers that need a finite width must check for that; as_int
    // below returns nothing for it.
    struct Real {
        J raw;
        std::optional<double> v;
    } reals[] = {
        {"12.5", 12.5},        {" 80 ", 80.0},         {"0", std::nullopt},    {"-3", std::nullopt},
        {"nan", std::nullopt}, {true, std::nullopt},   {"Infinity", INF},      {"1e3", 1000.0},
        {".5", 0.5},           {"0x10", std::nullopt}, {"12,5", std::nullopt}, {J::array(), std::nullopt},
    };
    for (const auto& r : reals) EXPECT_EQ(detail::as_float(r.raw), r.v) << r.raw.dump();
    EXPECT_EQ(detail::as_int(J(575.9)), 575);
    EXPECT_EQ(detail::as_int(J("inf")), std::nullopt);
}

// The sizes are the point: a parser that started again at every character of 30,000 would take
// about 450 million steps, which shows up as a very slow test. The results are checked as well,
// since 30,000 nines overflow a double and must not be reported as a width.
TEST(PaperDots, LongTextsAreReadInOnePass) {
    const std::string digits(30'000, '9');
    const std::string spaces(30'000, ' ');
    struct Media {
        const char* name;
        std::string text;
        std::optional<double> mm;
    } media[] = {
        {"30,000 digits then mm", digits + "mm", std::nullopt},  // too large to be a width
        {"30,000 digits, no unit", digits, std::nullopt},
        {"w and 30,000 digits", "w" + digits + "x", std::nullopt},
        {"a long number before the real one", digits + " 80mm", 80},
        {"spaces before the unit", "80" + spaces + "mm", 80},
        {"spaces around the x", "58" + spaces + "x" + spaces + "210mm", 58},
        {"many short numbers",
         [] {
             // Adds 10,000 numbers without a unit, 40,000 characters in all, so the parser must
             // pass over each one before it reaches 72mm.
             std::string s;
             for (int i = 0; i < 10'000; ++i) s += "1.2 ";
             return s + "72mm";
         }(),
         72},
        {"open brackets", std::string(30'000, '(') + "58(48)mm x", 58},
    };
    for (const auto& m : media) EXPECT_EQ(parse_media_width_mm(m.text), m.mm) << m.name;
    // Too many digits saturate at the largest 64-bit value instead of failing. This is why the
    // huge dpi rows of the resolve table end at the 576 limit and not at the default.
    EXPECT_EQ(parse_dpi(J(digits + "dpi")), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse_dpi(J("300x" + digits)), 300);
    EXPECT_EQ(parse_dpi(J(digits + "x")), std::nullopt);
    EXPECT_EQ(detail::as_float(J(digits)), std::numeric_limits<double>::infinity());
}

TEST(PrinterTexts, WindowsWidthsAndStarredChoices) {
    // Large values are read as tenths of a millimetre and small ones as whole millimetres. The
    // switch lies at 200: 200 becomes 20.0, while 199.9 stays as it is.
    struct Case {
        J raw;
        std::optional<double> mm;
    } cases[] = {
        {800, 80.0},           {580, 58.0},          {"2100", 210.0},         {200, 20.0},
        {199.9, 199.9},        {"72.1", 72.1},       {0, std::nullopt},       {-5, std::nullopt},
        {"abc", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(win32_paper_width_mm(c.raw), c.mm) << c.raw.dump();
    EXPECT_EQ(detail::starred_token("  *A4 Letter"), "A4");
    EXPECT_EQ(detail::starred_token("A4 *B5"), "B5");
    // The star must touch its word, so a lone star selects nothing, and just one star is removed
    // from "**x".
    EXPECT_EQ(detail::starred_token("* A4"), std::nullopt);
    EXPECT_EQ(detail::starred_token("**x"), "*x");
    EXPECT_EQ(detail::starred_token(""), std::nullopt);
}

TEST(PrinterTexts, OptionListings) {
    // The starred choice on a line is the current one, and key names match in any letter case. A
    // later resolution line replaces an earlier one even when its choice is no number, so *Normal
    // removes the 203. A later page size line without a star leaves the earlier media in place.
    struct Case {
        const char* text;
        std::string expect;
    } cases[] = {
        {"PageSize/Media Size: *w80h297 w58h210\nResolution/Output Resolution: 180dpi *203dpi\n",
         R"({"media":"w80h297","dpi":203})"},
        {"PageSize/Media Size: *w80h297 w58h210\nResolution/Output Resolution: 180dpi *203dpi\n"
         "Foo/Resolution: Fast *Normal\n",
         R"({"media":"w80h297"})"},
        {"Media Size: *A4", R"({"media":"A4"})"},
        {"PageSize/Media Size: *w80h297\nPageSize/Media Size: w58h210 A4\n", R"({"media":"w80h297"})"},
        {"resolution: *0dpi", "{}"},
        {"PAGESIZE: *w58h210\r\nColorModel/Color: *Gray", R"({"media":"w58h210"})"},
        {"", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_lpoptions_l(c.text).dump(), c.expect) << c.text;

    // The last value of a repeated key wins, an empty key is dropped and an empty value is kept.
    // Splitting at blanks happens before quotes are removed, so 'two words' yields just "two", and
    // the rest has no equals sign and is ignored.
    auto kv = parse_lpoptions_kv("a=1 media=w80h297 =x y= q=\"'quoted'\" n='two words' a=2");
    EXPECT_EQ(kv, (std::map<std::string, std::string>{
                      {"a", "2"}, {"media", "w80h297"}, {"y", ""}, {"q", "quoted"}, {"n", "two"}}));
}

TEST(PrinterTexts, PpdDefaults) {
    // PPD keywords are stricter than option listings: letter case counts and the star must be the
    // line's first character. A later empty default also clears the earlier one.
    struct Case {
        const char* text;
        std::string expect;
    } cases[] = {
        {"*DefaultPageSize: w80h297\n*DefaultResolution: 203x203dpi\n", R"({"media":"w80h297","dpi":203})"},
        {" *DefaultPageSize: A4\n", "{}"},
        {"*DefaultPageSize: w80h297\n*DefaultPageSize:\n", "{}"},
        {"*DefaultResolution: Normal\n", "{}"},
        {"*defaultpagesize: A4\n", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ppd_defaults(c.text).dump(), c.expect) << c.text;
}

TEST(PrinterTexts, ConnectionsOfUrisAndPorts) {
    // The scheme normally decides, in any letter case and even without a colon. For hp: the first
    // path part decides instead: usb and par are direct, net is network. Unknown schemes give an
    // empty text, not a guess.
    struct Case {
        std::optional<std::string> in;
        const char* expect;
    } uris[] = {
        {"serial:/dev/ttyS0?baud=9600", "direct"},
        {"file:///dev/null", "direct"},
        {"ippusb://x", "direct"},
        {"socket://10.0.0.5:9100", "network"},
        {"hp:/usb/LaserJet?serial=1", "direct"},
        {"hp:/net/LaserJet?ip=1.2.3.4", "network"},
        {"hp:/par/x", "direct"},
        {"IPP://host/ipp", "network"},
        {"  usb://Acme/P1  ", "direct"},
        {"usb", "direct"},
        {"bluetooth://00:11", "bluetooth"},
        {"weird://x", ""},
        {std::nullopt, ""},
        {"   ", ""},
    };
    for (const auto& c : uris) EXPECT_EQ(connection_from_device_uri(c.in), c.expect) << c.in.value_or("<none>");
    Case ports[] = {
        {"USB001", "direct"},
        {"DOT4_001", "direct"},
        {"LPT1:", "direct"},
        {"COM3:", "serial"},
        {"COM5 (Bluetooth)", "serial"},
        {"BTHENUM", "bluetooth"},
        {"my bLuEtOoTh port", "bluetooth"},
        {"FILE:", "software"},
        {"PORTPROMPT:", "software"},
        {"nul:", "software"},
        {"XPSPort:", "software"},
        {"WSD-1234", "network"},
        {"IP_10.0.0.2", "network"},
        {"Standard TCP/IP Port", "network"},
        {"10.0.0.2", ""},
        {"   ", ""},
        {std::nullopt, ""},
    };
    for (const auto& c : ports) EXPECT_EQ(connection_from_win_port(c.in), c.expect) << c.in.value_or("<none>");
}
