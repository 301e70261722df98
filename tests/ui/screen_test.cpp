// A small sample screen driven through the test client: building, events,
// partial updates, dialogs over the snack bar, tasks, workers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ui/controls.hpp"
#include "ui/page.hpp"
#include "ui/testing/test_client.hpp"

namespace ui = tessal::ui;
using ui::testing::TestClient;
using namespace std::chrono_literals;

namespace {

// The screen under test, as a screen module would write it.
struct Sample {
    ui::TextFieldPtr user;
    ui::TextPtr greeting;
    ui::TextPtr status;
    ui::TextPtr counter;
    ui::Task counting;
    int count = 0;
    std::thread::id worker_thread;
    std::thread::id result_thread;

    void build(ui::Page& page) {
        greeting = ui::Text::make({.value = "Welcome", .key = "greeting"});
        status = ui::Text::make({.value = "", .key = "status"});
        counter = ui::Text::make({.value = "0", .key = "counter"});
        user = ui::TextField::make({
            .label = "User",
            .on_change =
                [this](ui::Event& e) {
                    greeting->set_value("Hello, " + e.text());
                    greeting->update();
                },
            .key = "user",
        });
        auto login =
            ui::FilledButton::make({.text = "Log in", .on_click = [this, &page](ui::Event&) { log_in(page); }});
        auto remove =
            ui::OutlinedButton::make({.text = "Delete", .on_click = [this, &page](ui::Event&) { ask(page); }});
        auto count_btn = ui::TextButton::make({.text = "Count", .on_click = [this, &page](ui::Event&) {
                                                   counting = page.run_task([this]() -> asio::awaitable<void> {
                                                       for (;;) {
                                                           co_await ui::sleep(20ms);
                                                           counter->set_value(std::to_string(++count));
                                                           counter->update();
                                                       }
                                                   });
                                               }});
        auto stop_btn = ui::TextButton::make({.text = "Stop", .on_click = [this](ui::Event&) { counting.cancel(); }});
        page.set_title("Sample");
        page.add_view(ui::View::make({
            .route = "/",
            .controls = {ui::Column::make(
                {.spacing = 8, .controls = {greeting, user, login, remove, count_btn, stop_btn, status, counter}})},
        }));
        page.update();
    }

    void log_in(ui::Page& page) {
        std::string name = user->value().value_or("");
        if (name.empty()) {
            user->set_error_text("Enter a user");
            user->update();
            return;
        }
        page.show_snack_bar(ui::SnackBar::make({.content = ui::Text::make({.value = "Logging in"})}));
        // Blocking work on a worker; the worker sets the status and updates it.
        page.run_thread([this, name, &page] {
            worker_thread = std::this_thread::get_id();
            status->set_value("Signed in as " + name);
            status->update();
            page.run_task([this]() -> asio::awaitable<void> {
                result_thread = std::this_thread::get_id();
                co_return;
            });
        });
    }

    void ask(ui::Page& page) {
        auto dlg = ui::AlertDialog::make({
            .modal = true,
            .title = ui::Text::make({.value = "Delete?"}),
            .actions = {ui::TextButton::make(
                {.text = "Cancel", .on_click = [&page](ui::Event&) { page.pop_dialog(); }})},
        });
        page.show_dialog(dlg);
    }
};

struct SampleScreen : ::testing::Test {
    Sample s;
    TestClient client{[this](ui::Page& p) { s.build(p); }};
};

TEST_F(SampleScreen, BuildsWhatTheUserSees) {
    EXPECT_EQ(client.page_prop("title"), "Sample");
    EXPECT_EQ(client.top_view()->str("route"), "/");
    EXPECT_EQ(client.find_key("user").str("label"), "User");
    EXPECT_EQ(client.find_text("Log in").type(), "FilledButton");
    EXPECT_FALSE(client.maybe_text("Hello"));
    EXPECT_TRUE(client.find_key("user").listens("change"));
    EXPECT_FALSE(client.dialog());
    EXPECT_FALSE(client.snack_bar());
}

TEST_F(SampleScreen, TypingSendsOnlyTheChangedProperty) {
    auto before = client.messages().size();
    client.type(client.find_key("user"), "ann");
    EXPECT_EQ(client.find_key("greeting").text(), "Hello, ann");
    // The typed value is not echoed back; the greeting goes as one patch.
    std::vector<nlohmann::json> after(client.messages().begin() + static_cast<long>(before), client.messages().end());
    ASSERT_EQ(after.size(), 1u) << nlohmann::json(after).dump();
    EXPECT_EQ(after[0]["op"], "patch");
    EXPECT_EQ(after[0]["id"], s.greeting->id());
    EXPECT_EQ(after[0]["props"], (nlohmann::json{{"value", "Hello, ann"}}));
    EXPECT_EQ(s.user->value(), "ann");
}

TEST_F(SampleScreen, EmptyUserShowsTheErrorOnTheField) {
    client.click(client.find_text("Log in"));
    EXPECT_EQ(client.find_key("user").str("error_text"), "Enter a user");
    EXPECT_FALSE(client.snack_bar());
}

TEST_F(SampleScreen, WorkerUpdatesTheScreenAndItsResultComesBackOnTheLoop) {
    client.type(client.find_key("user"), "ann");
    client.click(client.find_text("Log in"));
    EXPECT_EQ(client.snack_text(), "Logging in");
    ASSERT_TRUE(client.run_until([&] { return client.find_key("status").text() == "Signed in as ann"; }));
    ASSERT_TRUE(client.run_until([&] { return s.result_thread != std::thread::id(); }));
    EXPECT_NE(s.worker_thread, std::this_thread::get_id());
    EXPECT_EQ(s.result_thread, std::this_thread::get_id());  // the UI loop runs on the test's thread
}

TEST_F(SampleScreen, DialogStacksOverTheSnackBarAndBlocksWhatIsBelow) {
    client.type(client.find_key("user"), "ann");
    client.click(client.find_text("Log in"));
    client.click(client.find_text("Delete"));
    ASSERT_TRUE(client.dialog());
    EXPECT_EQ(client.dialog()->child("title")->text(), "Delete?");
    EXPECT_EQ(client.snack_text(), "Logging in");  // the dialog did not close the snack bar
    EXPECT_THROW(client.click(client.find_text("Count")), std::logic_error);
    EXPECT_THROW(client.dismiss(*client.dialog()), std::logic_error);  // modal
    client.click(client.find_text("Cancel"));
    EXPECT_FALSE(client.dialog());
    EXPECT_TRUE(s.user->page());
    EXPECT_EQ(client.snack_text(), "Logging in");
    client.dismiss(*client.snack_bar());
    EXPECT_FALSE(client.snack_bar());
    EXPECT_FALSE(client.page().snack_bar());
}

TEST_F(SampleScreen, TaskSleepsAndStopsWhenCancelled) {
    client.click(client.find_text("Count"));
    ASSERT_TRUE(client.run_until([&] { return s.count >= 2; }));
    EXPECT_EQ(client.find_key("counter").text(), std::to_string(s.count));
    client.click(client.find_text("Stop"));
    ASSERT_TRUE(client.run_until([&] { return s.counting.done(); }));
    EXPECT_TRUE(s.counting.cancelled());
    EXPECT_FALSE(s.counting.error());
    int stopped_at = s.count;
    client.run_for(80ms);
    EXPECT_EQ(s.count, stopped_at);
}

}  // namespace
