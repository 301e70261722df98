// The controller's screens with a shop's data, drawn by the GTK renderer under
// this test's display and compared with the reviewed screenshots in
// tests/controllers/reference (light and dark): the same picture within a
// small share of changed pixels.
#include <cstdlib>
#include <filesystem>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "tests/fixtures/gui_env.hpp"

namespace {

namespace fs = std::filesystem;

struct Picture {
    GdkPixbuf* pb = nullptr;
    explicit Picture(const fs::path& p) : pb(gdk_pixbuf_new_from_file(p.c_str(), nullptr)) {}
    ~Picture() {
        if (pb) g_object_unref(pb);
    }
    int width() const { return gdk_pixbuf_get_width(pb); }
    int height() const { return gdk_pixbuf_get_height(pb); }
    const guchar* at(int x, int y) const {
        return gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
    }
};

// Share of pixels that differ by more than a little in any channel.
double changed_share(const Picture& a, const Picture& b) {
    long changed = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const guchar *p = a.at(x, y), *q = b.at(x, y);
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(p[c]) - int(q[c])) > 24) {
                    ++changed;
                    break;
                }
        }
    return double(changed) / (double(a.width()) * a.height());
}

struct Shot {
    const char* reference;
    std::vector<std::string> args;
};

const Shot SHOTS[] = {
    {"home", {"--screen", "home"}},
    {"home-dark", {"--screen", "home", "--dark", "1"}},
    {"services", {"--screen", "services"}},
    {"services-dark", {"--screen", "services", "--dark", "1"}},
    {"services-scale-editor", {"--screen", "services", "--click", "edit:3"}},
    {"devices", {"--screen", "devices"}},
    {"devices-dark", {"--screen", "devices", "--dark", "1"}},
    {"settings-appearance", {"--screen", "settings", "--section", "appearance"}},
    {"settings-appearance-dark", {"--screen", "settings", "--section", "appearance", "--dark", "1"}},
    {"settings-languages", {"--screen", "settings", "--section", "languages"}},
    {"settings-languages-dark", {"--screen", "settings", "--section", "languages", "--dark", "1"}},
    // Developer mode: the emulator strip above the screen framed as a Surface Duo.
    {"home-emulator", {"--screen", "home", "--setting", "developer_mode=1", "--setting", "device_screen_size=16"}},
    {"home-emulator-dark",
     {"--screen", "home", "--dark", "1", "--setting", "developer_mode=1", "--setting", "device_screen_size=16"}},
};

// Test names in ctest's list: the picture, not the bytes of the parameter.
void PrintTo(const Shot& s, std::ostream* os) { *os << s.reference; }

// One test per screen, each on a display of its own: no other window covers the shot.
class ControllerScreens : public ::testing::TestWithParam<Shot> {};

TEST_P(ControllerScreens, MatchesTheReviewedScreenshot) {
    const Shot& s = GetParam();
    const std::string home = tessal::tests::gtk::gui_env();
    const fs::path refs = fs::path(TESSAL_SOURCE_ROOT) / "tests/controllers/reference";
    const fs::path shot = fs::path(home) / (std::string(s.reference) + ".png");
    Picture want(refs / (std::string(s.reference) + ".png"));
    ASSERT_TRUE(want.pb);
    std::vector<std::string> argv = {std::string(TESSAL_BINARY_DIR) + "/screens_shot"};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    argv.push_back("--out");
    argv.push_back(shot.string());
    tessal::core::process::RunOptions opts;
    opts.timeout = std::chrono::seconds(120);
    opts.env["DISPLAY"] = tessal::tests::gtk::own_display();
    auto r = tessal::core::process::run(argv, opts);
    ASSERT_TRUE(r.ok()) << r.err << r.start_error;
    Picture got(shot);
    ASSERT_TRUE(got.pb);
    ASSERT_EQ(got.width(), want.width());
    ASSERT_EQ(got.height(), want.height());
    EXPECT_LT(changed_share(got, want), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Each, ControllerScreens, ::testing::ValuesIn(SHOTS), [](const auto& info) {
    std::string n = info.param.reference;
    for (char& c : n)
        if (c == '-') c = '_';
    return n;
});

}  // namespace
