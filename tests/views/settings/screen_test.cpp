// The settings screen: its sections, each built from what is stored when it
// is picked, and the entries that lead elsewhere.
#include <gtest/gtest.h>

#include "models/settings.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "views/settings.hpp"

namespace ui = tessal::ui;

TEST(SettingsScreen, SectionsAndTheirActions) {
    tessal::testing::FakeApp app;
    app.show(tessal::views::settings::build(app));
    auto& c = app.client();
    c.find_text("Theme colour");

    c.click(c.find_text("Logs"));
    c.find_text("Enable logging");
    EXPECT_FALSE(c.maybe_text("Theme colour"));

    c.click(c.find_text("Languages"));
    c.find_type("SearchBar");

    // A port outside 1..65535 is refused on the field; a good one is stored.
    c.click(c.find_text("Point-of-sale bridge"));
    c.type(c.find_key("js_vevivi_port"), "70000");
    c.click(c.find_key("js_vevivi_port-save"));
    EXPECT_EQ(c.find_key("js_vevivi_port").str("error_text"), "Enter a port from 1 to 65535");
    c.type(c.find_key("js_vevivi_port"), "18070");
    c.click(c.find_key("js_vevivi_port-save"));
    EXPECT_EQ(app.settings.get_param("js_vevivi_port").value_or(""), "18070");
    EXPECT_EQ(c.find_key("js_vevivi_port").str("error_text"), "");

    c.click(c.find_text("About"));
    c.click(c.find_key("check-updates"));
    auto calls = app.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "check_for_updates_manual"), calls.end());

    // Opened on a section directly (the screenshots do this).
    tessal::testing::FakeApp other;
    other.show(tessal::views::settings::build_at(other, "logs"));
    other.client().find_text("Enable logging");
}
