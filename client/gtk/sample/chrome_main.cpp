// chrome_sample: the station's navigation chrome around an empty page, drawn
// by the GTK renderer, for looking at it and for the reference screenshots.
//   chrome_sample [--place 0|1|2|3|none] [--mode light|dark] [--seed KEY]
//                 [--size WxH] [--screenshot out.png] [--settle ms]
#include <optional>
#include <string>

#include "client/gtk/sample/screen_host.hpp"
#include "controllers/app.hpp"
#include "ui/controls.hpp"
#include "views/controls/navigation.hpp"

namespace {

using namespace tessal;

// An empty page in the body: a title and a short line, as a screen with no content yet.
ui::ControlPtr empty_body() {
    return ui::Container::make({
        .padding = ui::padding::all(24),
        .content = ui::Column::make(
            {.spacing = 8,
             .controls = {ui::Text::make({.value = "Nothing here yet", .size = 22, .weight = ui::FontWeight::W_500}),
                          ui::Text::make({.value = "The screen's content goes in this area.",
                                          .color = ui::Colors::ON_SURFACE_VARIANT})}}),
        .expand = true,
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<int> place = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--place")
            place = std::string(argv[i + 1]) == "none" ? std::nullopt : std::optional<int>(std::stoi(argv[i + 1]));
    return client::gtk::sample::run_screen_sample(argc, argv, [place](controllers::app::AppController& app) {
        return views::controls::navigation::attach_primary_nav(app, ui::View::make({.route = "/home"}),
                                                               {.selected_index = place, .body = empty_body()});
    });
}
