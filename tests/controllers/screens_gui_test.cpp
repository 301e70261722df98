// The controller's screens with a shop's data, drawn by the GTK renderer under
// this test's display and compared with the reviewed screenshots in
// tests/controllers/reference (light and dark): the same picture within a
// small share of changed pixels.
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "core/process.hpp"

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

TEST(ControllerScreens, MatchTheReviewedScreenshots) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    struct Shot {
        const char* reference;
        std::vector<std::string> args;
    };
    const Shot shots[] = {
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
    const fs::path refs = fs::path(TESSAL_SOURCE_ROOT) / "tests/controllers/reference";
    const fs::path out = fs::temp_directory_path() / ("screens-" + std::to_string(::getpid()));
    fs::create_directories(out);
    for (const auto& s : shots) {
        SCOPED_TRACE(s.reference);
        const fs::path shot = out / (std::string(s.reference) + ".png");
        Picture want(refs / (std::string(s.reference) + ".png"));
        ASSERT_TRUE(want.pb);
        // A loaded machine may draw the screen after the shot: take it again
        // (a real change of the screen differs every time).
        double share = 1.0;
        for (int attempt = 0; attempt < 3 && share >= 0.01; ++attempt) {
            std::vector<std::string> argv = {std::string(TESSAL_BINARY_DIR) + "/screens_shot"};
            argv.insert(argv.end(), s.args.begin(), s.args.end());
            argv.push_back("--out");
            argv.push_back(shot.string());
            tessal::core::process::RunOptions opts;
            opts.timeout = std::chrono::seconds(60);
            auto r = tessal::core::process::run(argv, opts);
            ASSERT_TRUE(r.ok()) << r.err;
            Picture got(shot);
            ASSERT_TRUE(got.pb);
            ASSERT_EQ(got.width(), want.width());
            ASSERT_EQ(got.height(), want.height());
            share = changed_share(got, want);
        }
        EXPECT_LT(share, 0.01);
    }
    fs::remove_all(out);
}

}  // namespace
