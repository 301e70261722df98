// Lines of `xrandr --query` as X servers print them: which outputs count and
// where they sit, offsets left of or above the origin included.
#include "core/xrandr.hpp"

#include <gtest/gtest.h>

namespace xr = tessal::core::xrandr;

TEST(XrandrQuery, EachLineReadsAsOneOutputOrNone) {
    struct Case {
        const char* line;
        std::vector<xr::Output> want;
    };
    const Case cases[] = {
        {"HDMI-1 connected 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm",
         {{"HDMI-1", false, 1920, 1080, 0, 0}}},
        {"DP-1 connected primary 1280x1024+1920+56 inverted (normal left inverted right) 338mm x 270mm",
         {{"DP-1", true, 1280, 1024, 1920, 56}}},
        // A monitor left of the primary one, and one above it.
        {"VGA-1 connected 800x600+-800+0 0mm x 0mm", {{"VGA-1", false, 800, 600, -800, 0}}},
        {"HDMI-A-0 connected 1920x1080+-1920+-1080 (normal left inverted right x axis y axis) 0mm x 0mm",
         {{"HDMI-A-0", false, 1920, 1080, -1920, -1080}}},
        {"eDP-1 connected primary 2560x1600+0+0 (normal left inverted right x axis y axis) 302mm x 189mm",
         {{"eDP-1", true, 2560, 1600, 0, 0}}},
        // Connected but switched off: no picture, no place.
        {"DP-2 connected (normal left inverted right x axis y axis)", {}},
        {"DP-3 disconnected (normal left inverted right x axis y axis)", {}},
        {"Screen 0: minimum 8 x 8, current 3200 x 1080, maximum 32767 x 32767", {}},
        {"   1920x1080     60.00*+  50.00    59.94", {}},
        {"HDMI-1 connected 99999999999x1080+0+0", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(xr::parse_query(c.line), c.want) << c.line;
}

TEST(XrandrQuery, OutputsKeepTheirOrderAcrossAWholeListing) {
    const char* text =
        "Screen 0: minimum 320 x 200, current 3840 x 1080, maximum 16384 x 16384\r\n"
        "eDP-1 connected 1920x1080+1920+0 (normal left inverted right x axis y axis) 344mm x 193mm\r\n"
        "   1920x1080     60.01*+\r\n"
        "HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\r\n"
        "DP-1 disconnected (normal left inverted right x axis y axis)\r\n";
    const std::vector<xr::Output> want = {{"eDP-1", false, 1920, 1080, 1920, 0}, {"HDMI-1", true, 1920, 1080, 0, 0}};
    EXPECT_EQ(xr::parse_query(text), want);
}
