/*
 * Turns the text of an `xrandr --query` run into outputs, one line at a time: a single pattern
 * picks the lines and captures the fields, then int_of converts the numbers.
 */
#include "core/xrandr.hpp"

#include <limits>
#include <optional>
#include <regex>

#include "core/text.hpp"

namespace tessal::core::xrandr {

namespace {

std::optional<int> int_of(const std::ssub_match& m) {
    auto v = text::to_int(m.str());
    // The pattern sets no limit on digits, so the range test must precede the cast.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*v);
}

}  // namespace

std::vector<Output> parse_query(std::string_view text) {
    // "+" is a literal separator and the sign belongs to the number: "1920x1080+-1920+0" gives
    // left -1920, top 0.
    static const std::regex connected(R"(^(\S+) connected( primary)? (\d+)x(\d+)\+(-?\d+)\+(-?\d+))");
    std::vector<Output> out;
    for (const auto& line : text::split(text, '\n')) {
        std::smatch m;
        if (!std::regex_search(line, m, connected)) continue;
        auto w = int_of(m[3]), h = int_of(m[4]), x = int_of(m[5]), y = int_of(m[6]);
        if (!w || !h || !x || !y) continue;  // no screen is that large
        out.push_back(
            {.connector = m[1].str(), .primary = m[2].matched, .width = *w, .height = *h, .left = *x, .top = *y});
    }
    return out;
}

}  // namespace tessal::core::xrandr
