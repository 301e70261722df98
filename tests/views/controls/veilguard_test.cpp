// The splash overlay: logo, running bar, a status line or the accounts
// button, and a cover that swallows clicks.
#include <gtest/gtest.h>

#include "tests/fixtures/fake_app.hpp"
#include "ui/controls.hpp"
#include "views/controls/veilguard.hpp"

namespace tessal::views::controls::veilguard {
namespace {

using testing::FakeApp;

TEST(Splash, StatusLineOrAccountsButton) {
    struct Case {
        std::optional<std::string> status;
        bool handler;
        bool show_button;
        std::string line;  // "" when no status line shows
        bool button;
    };
    // The status is trimmed first, and whatever text is left wins over the button: "Loading" hides
    // it even with a handler, while three spaces count as no status and let it show. The button
    // also needs both a handler and the flag, as the first and last cases show.
    const Case cases[] = {
        {std::nullopt, false, true, "", false}, {"  Signing in as Anna  ", false, true, "Signing in as Anna", false},
        {"   ", true, true, "", true},          {"Loading", true, true, "Loading", false},
        {std::nullopt, true, false, "", false},
    };
    for (const auto& c : cases) {
        auto veil = build_veilguard({.on_manage_accounts = c.handler ? ui::Handler([](ui::Event&) {}) : ui::Handler(),
                                     .show_manage_accounts = c.show_button,
                                     .status_text = c.status});
        auto items = veil->content()->slot("controls");
        // The logo and the bar come first in every case. What follows is optional, so the loop
        // below starts at 2 and leaves line empty and button false when it finds nothing.
        ASSERT_GE(items.size(), 2u);
        EXPECT_EQ(items[0]->get("src"), "/logo_inverse_white_206px.png");
        EXPECT_EQ(items[0]->get("width"), 180);
        EXPECT_FALSE(items[1]->has("value"));  // runs continuously
        EXPECT_EQ(items[1]->get("bgcolor"), "#59FFFFFF");
        std::string line;
        bool button = false;
        for (std::size_t i = 2; i < items.size(); ++i) {
            if (items[i]->type() == "Text") line = items[i]->get("value").get<std::string>();
            if (items[i]->type() == "TextButton") button = true;
        }
        EXPECT_EQ(line, c.line) << c.status.value_or("<none>");
        EXPECT_EQ(button, c.button) << c.status.value_or("<none>");
        EXPECT_EQ(veil->bgcolor(), ui::Colors::PRIMARY);
        EXPECT_EQ(veil->visible(), true);
    }
    // An empty colour counts as not given and falls back to the primary colour; any other value is
    // passed on unchanged.
    EXPECT_EQ(build_veilguard({.bgcolor = ""})->bgcolor(), ui::Colors::PRIMARY);
    EXPECT_EQ(build_veilguard({.bgcolor = "#303F9F"})->bgcolor(), "#303F9F");
    EXPECT_EQ(build_veilguard({.visible = false})->visible(), false);
}

TEST(Splash, CoversThePageAndSwallowsClicks) {
    FakeApp app;
    // Counts the clicks that reach the button behind the cover.
    int pressed = 0;
    app.show(ui::View::make(
        {.route = "/home",
         .controls = {ui::FilledButton::make({.text = "Open", .on_click = [&](ui::Event&) { ++pressed; }})}}));
    auto veil = build_veilguard({.visible = false, .status_text = "Opening Services", .bgcolor = "#017e84"});
    // Zero offsets on all four sides stretch the overlay over the whole page, which
    // build_veilguard leaves to its caller.
    veil->set_left(0);
    veil->set_top(0);
    veil->set_right(0);
    veil->set_bottom(0);
    // The cover is added while hidden, and its text must not be found until it is shown.
    app.page.add_overlay(veil);
    app.page.update();
    auto& c = app.client();
    c.run_until_idle();
    EXPECT_FALSE(c.maybe_text("Opening Services"));

    // The same control is switched on in place, and the client learns of it only through the
    // update that follows.
    veil->set_visible(true);
    app.page.update();
    c.run_until_idle();
    auto shown = c.element(veil);
    EXPECT_TRUE(c.visible(shown));
    c.click(c.find_text("Opening Services"));  // lands on the cover's own handler
    // The second click goes to the cover itself, so both its text and its bare surface are shown
    // to keep the button at zero presses.
    c.click(shown);
    EXPECT_EQ(pressed, 0);
    EXPECT_TRUE(app.navigations().empty());
    EXPECT_EQ(shown.str("bgcolor"), "#017e84");
}

}  // namespace
}  // namespace tessal::views::controls::veilguard
