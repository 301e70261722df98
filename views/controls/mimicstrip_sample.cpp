// emulator_sample: the device emulator's strip above a screen with a header,
// drawn by the GTK renderer, sizing the real window as in developer mode.
//   emulator_sample [--device N] [--landscape 1] [--desktop 1] [--mode light|dark]
//                   [--size WxH] [--screenshot out.png] [--settle ms]
// The toolbar's own log lines go to standard error, so a caller can tell how
// the window manager took the sizing.
#include <memory>
#include <string>

#include "client/gtk/sample/screen_host.hpp"
#include "controllers/app.hpp"
#include "core/logging.hpp"
#include "models/settings.hpp"
#include "ui/controls.hpp"
#include "views/controls/mimicstrip.hpp"
#include "views/controls/navigation/crownrail.hpp"

namespace {

using namespace tessal;
namespace mimicstrip = views::controls::mimicstrip;

std::unique_ptr<mimicstrip::EmulatorToolbar> g_toolbar;

ui::ControlPtr sample_view() {
    auto body = ui::Container::make({
        .padding = ui::padding::all(16),
        .content = ui::Column::make(
            {.spacing = 12,
             .controls = {ui::Text::make({.value = "Point of sale", .size = 22, .weight = ui::FontWeight::W_500}),
                          ui::Text::make({.value = "The emulated screen is laid out at the device's size.",
                                          .color = ui::Colors::ON_SURFACE_VARIANT}),
                          ui::FilledButton::make({.text = "Open register", .height = 48})}}),
        .expand = true,
    });
    return ui::View::make(
        {.route = "/home",
         .controls = {body},
         .appbar = views::controls::navigation::crownrail::build_crownrail({.title = std::string("Home")})});
}

}  // namespace

int main(int argc, char** argv) {
    std::string device = "0", landscape = "0", desktop = "False";
    for (int i = 1; i + 1 < argc; ++i) {
        std::string k = argv[i];
        if (k == "--device") device = argv[i + 1];
        if (k == "--landscape") landscape = argv[i + 1];
        if (k == "--desktop") desktop = std::string(argv[i + 1]) == "1" ? "True" : "False";
    }
    auto& strip_log = core::logging::get_logger("views.controls.mimicstrip");
    strip_log.set_level(core::logging::INFO);
    strip_log.add_handler(std::make_shared<core::logging::ConsoleHandler>());
    int rc = client::gtk::sample::run_screen_sample(argc, argv, [&](controllers::app::AppController& app) {
        app.settings.set_param(mimicstrip::KEY_DEVICE, device);
        app.settings.set_param(mimicstrip::KEY_ORIENTATION, landscape);
        app.settings.set_param(mimicstrip::KEY_DESKTOP, desktop);
        g_toolbar = std::make_unique<mimicstrip::EmulatorToolbar>(app.page, app.settings);
        g_toolbar->apply_initial();
        auto view = g_toolbar->wrap_view(sample_view());
        auto* tb = g_toolbar.get();
        app.page.run_task([tb, &page = app.page]() -> asio::awaitable<void> {
            try {
                co_await page.window().wait_until_ready_to_show();
            } catch (...) {
                // A window that never says it is ready is sized all the same.
            }
            // The window manager's first size and place come just after the window shows.
            co_await ui::sleep(0.2);
            tb->mark_linux_host_ready();
            tb->apply({.center = false, .resize_window = true});
        });
        return view;
    });
    g_toolbar.reset();
    return rc;
}
