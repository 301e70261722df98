/*
 * Runs one screen in a real GTK window, with the page logic on a second thread and the two joined
 * by a message channel. The builder's control becomes the page's single view on the logic end,
 * while the renderer draws from the client end inside the GTK main loop. Closing the window, by
 * hand or after a screenshot, ends that loop and starts the teardown. The teardown order matters:
 * the logic thread and the workers end before the application, and the application before the
 * database it was built on.
 */
#include "client/gtk/sample/screen_host.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtk/gtk.h>

#include "client/gtk/renderer.hpp"
#include "client/gtk/sample/settled_shot.hpp"
#include "core/theme.hpp"
#include "models/storefile.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "ui/page.hpp"
#include "ui/runtime.hpp"

namespace tessal::client::gtk::sample {

namespace {

// Values used for options that are not given. An empty screenshot path leaves the window open
// until it is closed by hand.
struct Args {
    std::string mode = "light";
    std::string seed = "purple";
    std::string screenshot;
    int settle_ms = 0;
    int width = 1280, height = 720;
};

}  // namespace

int run_screen_sample(int argc, char** argv, ScreenBuilder build) {
    gtk_init(&argc, &argv);
    Args a;
    // Looks at each neighbouring pair of arguments and moves on by one, so unknown options are
    // passed over and a last option without a value is ignored. With --size, "800x600" sets both
    // numbers, while "800" sets the width and keeps the height at 720.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--mode") a.mode = v;
        else if (k == "--seed") a.seed = v;
        else if (k == "--screenshot") a.screenshot = v;
        else if (k == "--settle") a.settle_ms = std::stoi(v);
        else if (k == "--size") std::sscanf(v.c_str(), "%dx%d", &a.width, &a.height);
    }

    namespace fs = std::filesystem;
    // The process id keeps samples running at the same time out of each other's database.
    fs::path scratch = fs::temp_directory_path() / ("tessal-screen-sample-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    auto db = std::make_unique<models::storefile::LocalDb>(scratch);
    // Opens nothing: the chrome only needs its page, stores and navigation entry points.
    std::unique_ptr<tessal::testing::FakeApp> app;

    auto [logic_end, client_end] = ui::transport::make_channel();
    ui::Runtime rt(logic_end);
    // The callback captures this function's locals by reference, so they must stay alive until the
    // logic thread has been joined.
    rt.start([&](ui::Page& page) {
        core::theme::register_page_fonts(page);
        core::theme::apply_page_theme(page, {.theme_mode = a.mode,
                                             .theme_seed = a.seed,
                                             .font_family = core::theme::DEFAULT_FONT_FAMILY,
                                             .brand_bg = false});
        app = std::make_unique<tessal::testing::FakeApp>(page, *db);
        page.set_views({build(*app)});
        page.update();
    });
    std::thread logic([&rt] { rt.run(); });

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), a.width, a.height);
    // The screenshot path relies on this too: destroying the window is how it leaves gtk_main.
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    RendererOptions ro;
    ro.window = GTK_WINDOW(win);
    ro.assets_dir = (fs::path(TESSAL_SOURCE_ROOT) / "assets").string();
    Renderer renderer(client_end, ro);
    gtk_container_add(GTK_CONTAINER(win), renderer.root());
    gtk_widget_show(win);
    renderer.start();

    int rc = 0;
    renderer.on_first_frame([&] {
        if (a.screenshot.empty()) return;
        save_when_settled(win, renderer, {.path = a.screenshot, .at_least = std::chrono::milliseconds(a.settle_ms)},
                          [&rc, win](bool ok) {
                              // Set before the window goes; rc is still alive here because
                              // gtk_main has not yet returned.
                              rc = ok ? 0 : 1;
                              gtk_widget_destroy(win);
                          });
    });
    gtk_main();
    // Asked for before the join, which waits until rt.run() has returned.
    rt.stop();
    logic.join();
    // A lookup the screen started may still be on a worker, and its answer
    // goes through the application: it ends before the application does.
    rt.stop_workers();
    app.reset();
    db->close();
    db.reset();
    std::error_code ec;
    // The error_code form does not throw on a failed removal, so the screenshot's result is still
    // returned.
    fs::remove_all(scratch, ec);
    return rc;
}

}  // namespace tessal::client::gtk::sample
