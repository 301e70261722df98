#pragma once
// A page that shows every control the GTK renderer draws, screen by screen;
// the sample program and the screenshot tests render it.
#include <string>

#include "ui/page.hpp"

namespace tessal::client::gtk::sample {

struct SampleOptions {
    std::string screen = "inputs";  // "inputs", "display", "data", "web"
    std::string overlay;            // "", "dialog", "snack", "menu"
    std::string image_base64;       // a PNG for the image and avatar samples
    std::string web_url;            // the web screen's page (a data: page when empty)
};

inline const char* const SCREENS[] = {"inputs", "display", "data", "web"};

void build(ui::Page& page, const SampleOptions& options);

}  // namespace tessal::client::gtk::sample
