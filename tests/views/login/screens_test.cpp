// The login screen (empty, with databases, with an error), the add-account
// form with an error and the account list, light and dark, drawn by the GTK renderer and compared with the
// reviewed screenshots in tests/views/login/reference: the same picture
// within a small share of changed pixels, and at checked points the colours
// a person confirmed.
#include <cstdlib>
#include <filesystem>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "tests/fixtures/gui_env.hpp"
#include "tests/fixtures/picture.hpp"

namespace tessal::views::login {
namespace {

using tests::near;
using tests::Picture;
using tests::Probe;
using tests::Rgb;

struct Shot {
    const char* screen;
    const char* mode;
    std::vector<Probe> probes;
};

// The brand page: the seed colour, and its light tone in dark mode.
const Rgb BRAND{107, 62, 102}, BRAND_DARK{169, 107, 162};

const Shot SHOTS[] = {
    {"login", "light", {{60, 60, BRAND, "brand page"}, {700, 448, {1, 126, 132}, "Log in button"}}},
    {"login", "dark", {{60, 60, BRAND_DARK, "brand page"}}},
    {"login-dbs", "light", {{60, 680, BRAND, "brand page"}, {900, 309, {234, 226, 233}, "database field"}}},
    {"login-dbs", "dark", {{60, 680, BRAND_DARK, "brand page"}}},
    {"login-error", "light", {{1240, 400, {234, 226, 233}, "plate under the error text"}}},
    {"login-error", "dark", {{60, 60, BRAND_DARK, "brand page"}}},
    // The add-account form keeps its 420 pixels with an error in it: the text wraps.
    {"user-add-error",
     "light",
     {{470, 450, BRAND, "form's left edge"},
      {880, 560, BRAND, "form's right edge"},
      {895, 450, {252, 251, 252}, "page right of the form"},
      {850, 470, {233, 226, 232}, "plate of the error's second line"}}},
    {"accounts", "light", {{600, 174, {251, 251, 252}, "card"}, {118, 172, {40, 130, 120}, "avatar picture"}}},
    {"accounts", "dark", {{118, 172, {40, 130, 120}, "avatar picture"}}},
};

// Test names in ctest's list: the picture, not the bytes of the parameter.
void PrintTo(const Shot& s, std::ostream* os) { *os << s.screen << "-" << s.mode; }

// One test per picture: they run side by side, each on a display of its own.
class LoginScreens : public ::testing::TestWithParam<Shot> {};

TEST_P(LoginScreens, MatchesTheReviewedScreenshot) {
    const Shot& shot = GetParam();
    const std::string home = tests::gtk::gui_env();
    const std::string bin = std::string(TESSAL_BINARY_DIR) + "/login_screens";
    const std::filesystem::path refs = std::filesystem::path(TESSAL_SOURCE_ROOT) / "tests/views/login/reference";
    const std::string name = std::string(shot.screen) + "-" + shot.mode;
    const std::string out = home + "/" + name + ".png";
    core::process::RunOptions opts;
    opts.timeout = std::chrono::seconds(120);
    opts.env["DISPLAY"] = tests::gtk::own_display();
    auto r = core::process::run({bin, "--screen", shot.screen, "--mode", shot.mode, "--screenshot", out}, opts);
    ASSERT_TRUE(r.ok()) << "exit " << r.exit_code << (r.timed_out ? " (timed out)" : "") << "\n"
                        << r.err << r.start_error;

    Picture now(out), ref((refs / (name + ".png")).string());
    ASSERT_TRUE(now.pb && ref.pb);
    ASSERT_EQ(now.width(), ref.width());
    ASSERT_EQ(now.height(), ref.height());
    for (const auto& p : shot.probes) {
        Rgb c = now.at(p.x, p.y);
        EXPECT_TRUE(near(c, p.colour, 14))
            << p.what << " at " << p.x << "," << p.y << " is " << c.r << "," << c.g << "," << c.b;
    }
    // A pixel changed when nothing within two pixels of its place in the
    // reference looks like it: a field a pixel or two taller (the entry's
    // height varies by that between runs) is no change of the screen.
    auto matches = [&](int x, int y) {
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const int rx = x + dx, ry = y + dy;
                if (rx >= 0 && ry >= 0 && rx < ref.width() && ry < ref.height() &&
                    near(now.at(x, y), ref.at(rx, ry), 48))
                    return true;
            }
        return false;
    };
    long changed = 0;
    for (int y = 0; y < now.height(); ++y)
        for (int x = 0; x < now.width(); ++x)
            if (!matches(x, y)) ++changed;
    const double share = static_cast<double>(changed) / (now.width() * now.height());
    EXPECT_LT(share, 0.01) << "pixels changed against the reference: " << share * 100 << "%";
}

INSTANTIATE_TEST_SUITE_P(Each, LoginScreens, ::testing::ValuesIn(SHOTS), [](const auto& info) {
    std::string n = std::string(info.param.screen) + "_" + info.param.mode;
    for (char& c : n)
        if (c == '-') c = '_';
    return n;
});

}  // namespace
}  // namespace tessal::views::login
