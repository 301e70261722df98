#pragma once
// The connected outputs that `xrandr --query` lists, read once for the
// device scan and the customer display alike:
//   for (const auto& o : core::xrandr::parse_query(r.out)) use(o.connector, o.left, o.top);
#include <string>
#include <string_view>
#include <vector>

namespace tessal::core::xrandr {

struct Output {
    std::string connector;  // "HDMI-1"
    bool primary = false;
    int width = 0;
    int height = 0;
    int left = 0;  // xrandr writes an offset left of or above the origin as "+-1920"
    int top = 0;
    bool operator==(const Output&) const = default;
};

// The outputs that are connected and show a picture ("NAME connected
// [primary] WxH+X+Y ..."), in the order listed; every other line is skipped.
std::vector<Output> parse_query(std::string_view text);

}  // namespace tessal::core::xrandr
