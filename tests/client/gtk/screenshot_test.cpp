// The sample page of every control and the station's chrome, drawn by the sample programs under this
// test's display and compared with the reviewed screenshots in
// tests/client/gtk/reference: the same picture within a small share of changed
// pixels, and at checked points the colours a person confirmed (the primary
// colour of the filled button, the scrim and card of a dialog over the web
// page, the menu card, the snack bar …).
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/process.hpp"
#include "tests/fixtures/gui_env.hpp"
#include "tests/fixtures/picture.hpp"

namespace tessal::client::gtk {
namespace {

using tests::near;
using tests::Picture;
using tests::Probe;
using tests::Rgb;

struct Shot {
    const char* screen;
    const char* overlay;
    const char* reference;
    std::vector<Probe> probes;
};

const Rgb PRIMARY{52, 89, 152}, SURFACE{251, 251, 252};

const Shot SHOTS[] = {
    {"inputs",
     "",
     "inputs",
     {{150, 149, PRIMARY, "filled button"},
      {40, 85, {222, 226, 232}, "selected rail destination"},
      {1100, 600, PRIMARY, "slider track up to the value"},
      {300, 820, SURFACE, "page below the cards"}}},
    {"display",
     "",
     "display",
     {{742, 158, {250, 200, 60}, "sun of the sample image"},
      {623, 340, PRIMARY, "container border"},
      {711, 340, {217, 226, 242}, "container fill"},
      {963, 318, {186, 26, 26}, "badge on the stack"},
      {876, 140, {114, 81, 133}, "avatar colour"}}},
    {"data",
     "",
     "data",
     {{200, 208, {226, 230, 238}, "selected table row"}, {200, 256, {245, 246, 247}, "plain table row"}}},
    {"web",
     "dialog",
     "web-dialog",
     {{600, 700, {158, 164, 153}, "web page under the scrim"},
      {640, 420, {233, 235, 239}, "dialog card over the web view"},
      {769, 488, {72, 106, 162}, "dialog's filled button"}}},
    {"data", "menu", "data-menu", {{470, 270, {239, 240, 243}, "open menu card over the table"}}},
    {"inputs",
     "snack",
     "inputs-snack",
     {{600, 870, {44, 47, 53}, "snack bar"}, {150, 149, PRIMARY, "page still drawn"}}},
};

// The station's navigation chrome around an empty page (chrome_sample).
struct ChromeShot {
    std::vector<std::string> args;
    const char* reference;
    std::vector<Probe> probes;
};

const ChromeShot CHROME_SHOTS[] = {
    {{"--place", "0", "--mode", "light"},
     "chrome-desktop-light",
     {{20, 88, {230, 224, 230}, "selected rail destination"},
      {600, 20, {243, 239, 243}, "header bar"},
      {600, 55, {209, 199, 208}, "hairline under the header"},
      {72, 400, {209, 199, 208}, "divider beside the rail"},
      {600, 400, {252, 251, 252}, "page"}}},
    {{"--place", "3", "--mode", "dark"},
     "chrome-desktop-dark",
     {{20, 660, {86, 67, 84}, "marked Settings tile"},
      {600, 20, {35, 26, 34}, "header bar"},
      {600, 400, {21, 17, 21}, "page"}}},
    {{"--place", "none", "--mode", "light", "--size", "390x780"},
     "chrome-mobile",
     {{40, 734, {230, 224, 230}, "Home marked in the bottom bar"},
      {200, 770, {243, 239, 243}, "bottom bar"},
      {200, 400, {252, 251, 252}, "page"}}},
};

void compare(const std::string& out, const std::string& reference, const std::vector<Probe>& probes);

// Runs a sample program on this process's own display, saving its settled picture to <home>/<reference>.png.
void take_and_compare(const char* program, std::vector<std::string> args, const char* reference,
                      const std::vector<Probe>& probes) {
    const std::string home = tests::gtk::gui_env();
    const std::filesystem::path refs = std::filesystem::path(TESSAL_SOURCE_ROOT) / "tests/client/gtk/reference";
    const std::string out = home + "/" + reference + ".png";
    core::process::RunOptions opts;
    opts.timeout = std::chrono::seconds(120);
    opts.env["DISPLAY"] = tests::gtk::own_display();
    args.insert(args.begin(), std::string(TESSAL_BINARY_DIR) + "/" + program);
    args.insert(args.end(), {"--screenshot", out});
    auto r = core::process::run(args, opts);
    ASSERT_TRUE(r.ok()) << r.err << r.start_error;
    compare(out, (refs / (std::string(reference) + ".png")).string(), probes);
}

// One test per picture, so that they run side by side and each finds its cause alone.
std::string test_name(const char* reference) {
    std::string n = reference;
    for (char& c : n)
        if (c == '-') c = '_';
    return n;
}

// Test names in ctest's list: the picture, not the bytes of the parameter.
void PrintTo(const Shot& s, std::ostream* os) { *os << s.reference; }
void PrintTo(const ChromeShot& s, std::ostream* os) { *os << s.reference; }

class SampleScreens : public ::testing::TestWithParam<Shot> {};

TEST_P(SampleScreens, MatchesTheReviewedScreenshot) {
    const Shot& shot = GetParam();
    take_and_compare("gtk_sample", {"--screen", shot.screen, "--overlay", shot.overlay}, shot.reference, shot.probes);
}

INSTANTIATE_TEST_SUITE_P(Each, SampleScreens, ::testing::ValuesIn(SHOTS),
                         [](const auto& info) { return test_name(info.param.reference); });

class ChromeScreens : public ::testing::TestWithParam<ChromeShot> {};

TEST_P(ChromeScreens, RailHeaderAndBottomBarMatchTheReviewedScreenshot) {
    const ChromeShot& shot = GetParam();
    take_and_compare("chrome_sample", shot.args, shot.reference, shot.probes);
}

INSTANTIATE_TEST_SUITE_P(Each, ChromeScreens, ::testing::ValuesIn(CHROME_SHOTS),
                         [](const auto& info) { return test_name(info.param.reference); });

void compare(const std::string& out, const std::string& reference, const std::vector<Probe>& probes) {
    Picture now(out), ref(reference);
    ASSERT_TRUE(now.pb && ref.pb);
    ASSERT_EQ(now.width(), ref.width());
    ASSERT_EQ(now.height(), ref.height());
    for (const auto& p : probes) {
        Rgb c = now.at(p.x, p.y);
        EXPECT_TRUE(near(c, p.colour, 14))
            << p.what << " at " << p.x << "," << p.y << " is " << c.r << "," << c.g << "," << c.b;
    }
    long changed = 0;
    for (int y = 0; y < now.height(); ++y)
        for (int x = 0; x < now.width(); ++x)
            if (!near(now.at(x, y), ref.at(x, y), 48)) ++changed;
    double share = static_cast<double>(changed) / (now.width() * now.height());
    EXPECT_LT(share, 0.01) << "pixels changed against the reference: " << share * 100 << "%";
}

}  // namespace
}  // namespace tessal::client::gtk
