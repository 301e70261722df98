// The shared fake must behave like the controller where screens can see it:
// a real store behind it, snack bars on the page, navigations that land.
#include <gtest/gtest.h>

#include "models/storefile.hpp"
#include "tests/fixtures/fake_app.hpp"
#include "ui/controls.hpp"

namespace tessal::testing {
namespace {

TEST(FakeApp, StoresAreRealAndSnackBarsShow) {
    FakeApp app;
    app.add_account({.host = "https://erp.example.com", .database = "shop", .username = "anna"});
    ASSERT_TRUE(app.store.active());
    EXPECT_EQ(app.store.active()->username, "anna");
    EXPECT_TRUE(app.snack("Saved"));
    app.client().run_until_idle();
    EXPECT_EQ(app.client().snack_text(), "Saved");
    EXPECT_EQ(app.snacks(), std::vector<std::string>{"Saved"});
}

TEST(FakeApp, NavigationFromAWorkerLandsOnTheUiLoop) {
    FakeApp app;
    app.on_navigate("show_home", [](controllers::app::AppController&) {
        return ui::View::make({.route = "/home", .controls = {ui::Text::make({.value = "Home screen"})}});
    });
    app.page.run_thread([&app] { app.show_home(); });
    ASSERT_TRUE(app.client().run_until(
        [&] { return app.client().top_view() && app.client().top_view()->str("route") == "/home"; }));
    app.client().find_text("Home screen");
    app.show_devices();  // no screen given: only recorded
    app.client().run_until_idle();
    EXPECT_EQ(app.client().top_view()->str("route"), "/home");
    EXPECT_EQ(app.navigations(), (std::vector<std::string>{"show_home", "show_devices"}));
}

}  // namespace
}  // namespace tessal::testing
