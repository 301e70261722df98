// Printer capability texts (media names, resolutions, lpoptions and PPD
// lines, hardware ids): read in one pass, and whatever they say, the paper
// width in dots stays a multiple of 8 from 256 to 576.
#include <cmath>
#include <set>

#include "core/device_discovery/deviceprofile.hpp"
#include "core/device_discovery/hwtags.hpp"
#include "tests/fuzz/check.hpp"

namespace dp = tessal::core::device_discovery::deviceprofile;
namespace hw = tessal::core::device_discovery::hwtags;

namespace {
// For example, 384 passes as 48 * 8, while 380 fails because it leaves a remainder of 4.
void check_dots(int dots) { FUZZ_CHECK(dots >= dp::DOTS_MIN && dots <= dp::DOTS_MAX && dots % 8 == 0); }
}  // namespace

// There is no try block here, so an exception from a parser ends the run as a failure, just as a
// failed check does.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(tessal::fuzz::as_text(data, size));

    auto mm = dp::parse_media_width_mm(text);
    if (mm) FUZZ_CHECK(*mm >= 0 && !std::isnan(*mm));
    // The text is wrapped as a JSON string, not parsed as JSON, so digits reach the reader as
    // text.
    auto dpi = dp::parse_dpi(dp::Json(text));
    if (dpi) FUZZ_CHECK(*dpi >= 0);
    if (auto real = dp::detail::as_float(dp::Json(text))) FUZZ_CHECK(*real > 0);

    // The parsed dpi may be absent or 0 here, and the resolver must still give a usable width.
    auto attrs = dp::build_printer_attributes({.media = text, .dpi = dpi});
    check_dots(dp::resolve_paper_dots(std::nullopt, attrs));
    // This time the unparsed text goes in through the first argument, with no attributes to fall
    // back on.
    check_dots(dp::resolve_paper_dots(dp::Json{{"media", text}, {"dpi", text}}, std::nullopt));
    if (auto dots =
            dp::thermal_printable_dots(mm, dpi ? std::optional<double>(static_cast<double>(*dpi)) : std::nullopt))
        check_dots(*dots);

    for (const auto& found : {dp::parse_lpoptions_l(text), dp::parse_ppd_defaults(text)}) {
        FUZZ_CHECK(found.is_object());
        // Zero is refused here, though parse_dpi above may return it; a dpi that is not a number
        // makes get throw.
        if (found.contains("dpi")) FUZZ_CHECK(found["dpi"].get<std::int64_t>() > 0);
        check_dots(dp::resolve_paper_dots(std::nullopt, found));
    }
    for (const auto& [name, value] : dp::parse_lpoptions_kv(text)) FUZZ_CHECK(!name.empty());

    // "VVVV:PPPP" in upper-case hex, or nothing.
    std::string ids = hw::parse_vid_pid(text);
    // For example, "0ABC:12EF" has 4 + 1 + 4 = 9 characters, with the colon at index 4.
    if (!ids.empty()) {
        FUZZ_CHECK(ids.size() == 9 && ids[4] == ':');
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (i != 4) FUZZ_CHECK(std::string_view("0123456789ABCDEF").find(ids[i]) != std::string_view::npos);
    }
    static const std::set<std::string> kinds = {"", "direct", "serial", "bluetooth", "network", "software"};
    FUZZ_CHECK(kinds.count(dp::connection_from_device_uri(text)));
    FUZZ_CHECK(kinds.count(dp::connection_from_win_port(text)));
    return 0;
}
