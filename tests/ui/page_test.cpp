// The page beyond one screen: routes and the view stack, window, methods of
// controls, file picking, moving controls, updates from other threads, and
// the loopback socket carrier.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "ui/controls.hpp"
#include "ui/protocol.hpp"
#include "ui/runtime.hpp"
#include "ui/testing/test_client.hpp"

namespace ui = tessal::ui;
using nlohmann::json;
using ui::testing::TestClient;
using namespace std::chrono_literals;

namespace {

TEST(UiPage, RoutesBuildTheViewStackAndPopGoesBack) {
    std::vector<std::string> routes;
    TestClient client(
        [&](ui::Page& page) {
            // Rebuilds the whole stack from the route alone, so the same code serves the start, a
            // step back and the user's own navigation.
            page.on_route_change = [&](ui::RouteChangeEvent& e) {
                routes.push_back(e.route);
                // Without this each change of route would put its views on top of the old ones.
                page.clear_views();
                page.add_view(ui::View::make({.route = "/", .controls = {ui::Text::make({.value = "Home"})}}));
                // The home view is always at the bottom. "/settings" thus gives two views and "/"
                // gives one.
                if (e.route == "/settings")
                    page.add_view(
                        ui::View::make({.route = "/settings", .controls = {ui::Text::make({.value = "Settings"})}}));
                page.update();
            };
            page.on_view_pop = [&](ui::ViewPopEvent& e) {
                // An assertion in a lambda leaves only the lambda; the test itself goes on.
                ASSERT_TRUE(e.view);
                EXPECT_EQ(e.view->get("route"), "/settings");
                page.pop_view();
                // After the pop the home view is on top, so this goes to "/" and the route handler
                // builds the stack again with that view alone.
                page.go(page.top_view()->get("route").get<std::string>());
            };
            // Comes after both handlers are set, since it raises the route change that builds the
            // first views. The route is the one the client started with.
            page.go(page.route());
        },
        {.route = "/settings"});
    EXPECT_EQ(routes, (std::vector<std::string>{"/settings"}));
    EXPECT_EQ(client.views().size(), 2u);
    EXPECT_TRUE(client.maybe_text("Settings"));
    EXPECT_FALSE(client.maybe_text("Home"));  // below the top view

    client.pop_view();
    // The route follows because the pop handler calls go; the view stack and the route are kept in
    // step by the handlers.
    EXPECT_EQ(client.route(), "/");
    EXPECT_EQ(client.views().size(), 1u);
    EXPECT_TRUE(client.maybe_text("Home"));

    client.navigate("/settings");  // the user's own navigation
    EXPECT_EQ(routes.back(), "/settings");
    EXPECT_EQ(client.find_route("/settings").children().at(0).text(), "Settings");
}

TEST(UiPage, PlatformSizeAndResizeComeFromTheClient) {
    std::vector<std::pair<double, double>> sizes;
    TestClient client(
        [&](ui::Page& page) {
            // The client's facts are known before the builder runs, so it can choose its layout by
            // them.
            EXPECT_EQ(page.platform(), ui::PagePlatform::ANDROID_TV);
            EXPECT_TRUE(page.web());
            page.on_resized = [&](ui::ResizeEvent& e) { sizes.emplace_back(e.width, e.height); };
        },
        {.platform = "android_tv", .web = true, .width = 800, .height = 600});
    EXPECT_EQ(client.page().width(), 800);
    client.resize(1024, 768);
    // One entry only: the size at the start, 800 by 600, raises no resize event.
    EXPECT_EQ(sizes, (std::vector<std::pair<double, double>>{{1024, 768}}));
    EXPECT_EQ(client.page().height(), 768);
    // The client's own facts are not sent back to it.
    for (auto& m : client.messages()) EXPECT_FALSE(m.contains("props") && m["props"].contains("width")) << m.dump();

    struct Case {
        const char* value;
        std::optional<ui::PagePlatform> platform;
    } cases[] = {{"windows", ui::PagePlatform::WINDOWS},
                 {"linux", ui::PagePlatform::LINUX},
                 {"macos", ui::PagePlatform::MACOS},
                 {"android", ui::PagePlatform::ANDROID},
                 {"android_tv", ui::PagePlatform::ANDROID_TV},
                 {"ios", ui::PagePlatform::IOS},
                 {"beos", std::nullopt}};
    // Checks both directions for each known name. An unknown one gives no platform, so there is
    // nothing to turn back into text.
    for (auto& c : cases) {
        EXPECT_EQ(ui::platform_from_value(c.value), c.platform) << c.value;
        if (c.platform) {
            EXPECT_EQ(ui::platform_value(*c.platform), c.value);
        }
    }
}

TEST(UiPage, ThemeFontsAndWindowGoOutWithThePage) {
    std::vector<std::string> window_events;
    // Kept outside the builder so that the test can wait for the task that the close handler
    // starts.
    ui::Task destroying;
    TestClient client([&](ui::Page& page) {
        page.set_theme({.color_scheme_seed = "#6750A4", .font_family = "Noto Sans"});
        page.set_dark_theme({.primary = "#D0BCFF"});
        page.set_theme_mode(ui::theme_mode::DARK);
        page.set_fonts({{"Noto Sans", "fonts/NotoSans.ttf"}});
        // With prevent_close set, a close arrives as an event and the window goes only when the
        // handler destroys it.
        page.window().set_width(1280).set_height(720).set_min_width(400).set_prevent_close(true).set_title("Tessal");
        page.window().on_event = [&](ui::WindowEvent& e) {
            window_events.push_back(e.type);
            // The handler is no coroutine and cannot await, so the destroy call runs in a task of
            // its own.
            if (e.type == "close")
                destroying = page.run_task([&page]() -> asio::awaitable<void> { co_await page.window().destroy(); });
        };
        page.update();
        page.run_task([&page]() -> asio::awaitable<void> { co_await page.window().center(); });
    });
    // Only the fields that were set are in the message; an unset one is left out and not sent as
    // null.
    EXPECT_EQ(client.page_prop("theme"), (json{{"color_scheme_seed", "#6750A4"}, {"font_family", "Noto Sans"}}));
    EXPECT_EQ(client.page_prop("dark_theme"), (json{{"primary", "#D0BCFF"}}));
    EXPECT_EQ(client.page_prop("theme_mode"), "dark");
    EXPECT_EQ(client.page_prop("fonts")["Noto Sans"], "fonts/NotoSans.ttf");
    EXPECT_EQ(client.page().theme()->color_scheme_seed, "#6750A4");
    EXPECT_EQ(client.window_prop("prevent_close"), true);
    EXPECT_EQ(client.window_prop("min_width"), 400);
    EXPECT_EQ(client.invocations("window_center").size(), 1u);

    client.window_event("maximize", {{"maximized", true}});
    // The state comes from the event's data: the window takes it over without any setter being
    // called.
    EXPECT_EQ(client.page().window().maximized(), true);
    // Known to the client already: not sent back by the next update.
    auto before = client.messages().size();
    client.page().update();
    client.run_until_idle();
    EXPECT_EQ(client.messages().size(), before);

    client.window_event("close");
    // Drives the loop until the task is over; the event alone only starts it.
    ASSERT_TRUE(client.run_until([&] { return destroying.done(); }));
    EXPECT_FALSE(destroying.error());
    EXPECT_TRUE(client.window_destroyed());
    EXPECT_EQ(window_events, (std::vector<std::string>{"maximize", "close"}));
}

TEST(UiPage, WebViewMethodsAreAwaitedCallsOnTheClient) {
    // Made outside the builder, so that the test can call its methods and look it up on the client
    // later.
    auto wv = ui::WebViewLinux::make({.url = "http://127.0.0.1:8069/web", .overlay_visible = true});
    // Never put on the page, to show what a method call does then.
    auto detached = ui::WebView::make({.url = "about:blank"});
    json script_value;
    std::string failure, unmounted;
    TestClient client([&](ui::Page& page) {
        page.add_view(ui::View::make({.controls = {wv}}));
        page.update();
    });
    // Plays the client's reply. An exception thrown here reaches the caller as a MethodError with
    // the same text, as the second call below shows.
    client.answer("run_javascript", [](const ui::testing::Invocation& inv) -> json {
        if (inv.args["value"] == "boom()") throw std::runtime_error("ReferenceError: boom");
        return 42;
    });
    // The coroutine uses the test's locals by reference, so these are read only after the task is
    // done.
    auto task = client.page().run_task([&]() -> asio::awaitable<void> {
        script_value = co_await wv->run_javascript("6*7");
        try {
            co_await wv->run_javascript("boom()");
        } catch (const ui::MethodError& e) {
            failure = e.what();
        }
        co_await wv->load_request("http://127.0.0.1:8069/pos");
        co_await wv->clear_cache();
        try {
            co_await detached->reload();
        } catch (const std::logic_error& e) {
            unmounted = e.what();
        }
    });
    ASSERT_TRUE(client.run_until([&] { return task.done(); }));
    EXPECT_FALSE(task.error());
    EXPECT_EQ(script_value, 42);
    EXPECT_EQ(failure, "ReferenceError: boom");
    EXPECT_EQ(unmounted, "Control must be added to the page first");
    auto calls = client.invocations();
    // Two scripts, the load and the cache call make four. The reload of the detached control is
    // not among them, so it never went out.
    ASSERT_EQ(calls.size(), 4u);
    // The call carries the type name of the concrete control, which is what the client sees.
    EXPECT_EQ(calls[0].type, "WebViewLinux");
    EXPECT_EQ(calls[2].method, "load_request");
    EXPECT_EQ(calls[2].args["url"], "http://127.0.0.1:8069/pos");

    // overlay_visible goes out when the control is updated, not before.
    wv->set_overlay_visible(false);
    client.run_until_idle();
    EXPECT_EQ(client.element(wv).prop("overlay_visible"), true);
    wv->update();
    client.run_until_idle();
    EXPECT_EQ(client.element(wv).prop("overlay_visible"), false);

    // Events reach the typed handlers with their data.
    std::string started;
    // The lambda holds started by reference, so both have to live until the event has been played.
    wv->set_on_page_started([&](ui::Event& e) { started = e.text(); });
    wv->update();
    client.run_until_idle();
    client.fire(client.element(wv), "page_started", "http://127.0.0.1:8069/web#home");
    EXPECT_EQ(started, "http://127.0.0.1:8069/web#home");
}

TEST(UiPage, FilePickerSavesAndPicksThroughTheClient) {
    // The process id keeps the folders of two runs at the same time apart.
    auto dir = std::filesystem::temp_directory_path() / ("ui_picker_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto picker = ui::FilePicker::make();
    // Starts with a value, so that an empty result at the end proves that the call returned
    // nothing, and not that it never ran.
    std::optional<std::string> saved, cancelled = "unset";
    std::optional<std::vector<ui::PickedFile>> picked;
    TestClient client([&](ui::Page& page) {
        // The picker is added as a service and is part of no view.
        page.add_service(picker);
        page.update();
    });
    client.answer("save_file", [&](const ui::testing::Invocation& inv) -> json {
        // A null reply stands for a dialog the user cancelled and becomes an empty optional.
        if (inv.args.value("file_name", "") == "cancel.po") return nullptr;
        return (dir / inv.args["file_name"].get<std::string>()).string();
    });
    // File contents travel in JSON as base64 text; the caller gets them back as the three bytes a,
    // b and c.
    client.answer_value("pick_files", json::array({{{"name", "a.po"},
                                                    {"path", "/tmp/a.po"},
                                                    {"size", 3},
                                                    {"bytes", tessal::core::text::base64_encode({'a', 'b', 'c'})}}}));
    auto task = client.page().run_task([&]() -> asio::awaitable<void> {
        std::string body = "msgid \"\"\n";
        // Option structs holding string literals are built before the co_await (g++ 12).
        ui::SaveFileOptions save{.dialog_title = "Export",
                                 .file_name = "zh_CN.po",
                                 .file_type = ui::FilePickerFileType::CUSTOM,
                                 .allowed_extensions = {"po"},
                                 .src_bytes = std::vector<std::uint8_t>(body.begin(), body.end())};
        saved = co_await picker->save_file(save);
        ui::SaveFileOptions cancel{.file_name = "cancel.po"};
        cancelled = co_await picker->save_file(cancel);
        ui::PickFilesOptions pick{.allowed_extensions = {"po"}, .with_data = true};
        picked = co_await picker->pick_files(pick);
    });
    ASSERT_TRUE(client.run_until([&] { return task.done(); }));
    ASSERT_TRUE(saved);
    // The path is the one the client replied with, not one the caller chose.
    EXPECT_EQ(*saved, (dir / "zh_CN.po").string());
    {
        // Closed before the folder goes: Windows removes no open file.
        std::ifstream in(*saved);
        // The extra parentheses keep this from being read as the declaration of a function. The
        // content shows that src_bytes ended up in the file at that path.
        std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(content, "msgid \"\"\n");
    }
    EXPECT_FALSE(cancelled);
    ASSERT_TRUE(picked);
    ASSERT_EQ(picked->size(), 1u);
    EXPECT_EQ((*picked)[0].name, "a.po");
    EXPECT_EQ((*picked)[0].bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(client.invocations("save_file")[0].args["allowed_extensions"], json::array({"po"}));
    std::filesystem::remove_all(dir);
}

TEST(UiPage, MovingAControlKeepsItAndDroppingOneRemovesIt) {
    auto left = ui::Column::make();
    auto right = ui::Column::make();
    auto web = ui::WebView::make({.url = "about:blank"});
    auto label = ui::Text::make({.value = "gone soon"});
    TestClient client([&](ui::Page& page) {
        left->set_controls({web, label});
        page.add_view(ui::View::make({.controls = {left, right}}));
        page.update();
    });
    // Marks where the messages of the first build end, so that only those caused by the move are
    // looked at.
    auto before = client.messages().size();
    right->append("controls", web);  // takes it out of left
    // The label is what remains: a control has one parent at a time.
    EXPECT_EQ(left->controls().size(), 1u);
    // Drops the label. The web view is in the right column by now, so emptying the left one must
    // not remove it.
    left->set_controls({});
    client.page().update();
    client.run_until_idle();
    std::vector<json> sent(client.messages().begin() + static_cast<long>(before), client.messages().end());
    for (auto& m : sent) {
        EXPECT_NE(m["op"], "add") << m.dump();  // the web view was not built anew
        if (m["op"] == "remove") {
            // A remove message lists ids, and the label's has to be the only one. The moved web
            // view would show here if it had been taken for dropped.
            EXPECT_EQ(m["ids"], json::array({label->id()}));
        }
    }
    // Checked on the client's tree as well, since the move has to arrive there and not only in the
    // page's own objects.
    EXPECT_EQ(client.element(web).parent()->id(), right->id());
    EXPECT_FALSE(client.tree().node(label->id()));
    // A control off the page no longer knows a page, which is also why its methods would be
    // refused.
    EXPECT_FALSE(label->page());
    EXPECT_TRUE(web->page());

    // A view taken off the page and put back later keeps its web view.
    auto view = client.page().pop_view();
    client.page().update();
    client.run_until_idle();
    EXPECT_FALSE(web->page());
    client.page().add_view(view);
    client.page().update();
    client.run_until_idle();
    // Set again by the update, and the client has its properties once more.
    EXPECT_TRUE(web->page());
    EXPECT_EQ(client.element(web).str("url"), "about:blank");
}

TEST(UiPage, WorkerThreadsMayChangeAndUpdateThePage) {
    auto status = ui::Text::make({.value = "idle"});
    TestClient client([&](ui::Page& page) {
        page.add_view(ui::View::make({.controls = {status}}));
        page.update();
    });
    // Changes the control, updates the page and opens a dialog straight from a foreign thread,
    // without handing the work to the loop itself.
    std::thread worker([&] {
        status->set_value("from worker");
        client.page().update();
        client.page().show_dialog(ui::AlertDialog::make({.title = ui::Text::make({.value = "Session expired"})}));
    });
    // The loop does not turn while the test waits here. The calls in the worker must therefore not
    // wait for the loop, or this join would never return.
    worker.join();
    ASSERT_TRUE(client.run_until([&] { return client.dialog().has_value(); }));
    EXPECT_EQ(client.element(status).text(), "from worker");
    EXPECT_EQ(client.dialog()->child("title")->text(), "Session expired");
    client.dismiss(*client.dialog());  // not modal: the user may click it away
    EXPECT_FALSE(client.dialog());
    // The page's own list is emptied too, so a dialog dismissed by the user does not come back
    // with the next update.
    EXPECT_TRUE(client.page().dialogs().empty());

    // A task started from another thread runs on the loop; to_thread hands off and back.
    std::thread::id ran_on, blocking_on;
    int got = 0;
    ui::Task t;
    std::thread starter([&] {
        t = client.page().run_task([&]() -> asio::awaitable<void> {
            ran_on = std::this_thread::get_id();
            // Awaits the result without blocking the loop: the inner function runs on a worker and
            // its return value comes back here.
            got = co_await ui::to_thread([&] {
                blocking_on = std::this_thread::get_id();
                return 7;
            });
        });
    });
    // Joined before t is used, since the other thread assigns it.
    starter.join();
    ASSERT_TRUE(client.run_until([&] { return t.done(); }));
    EXPECT_EQ(got, 7);
    // The loop runs on the test's thread, inside run_until, so this is where the task has to run
    // although another thread started it.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_NE(blocking_on, std::this_thread::get_id());
}

TEST(UiPage, CancelledTaskStopsWaitingForItsWorkerAndFailuresAreKept) {
    TestClient client([](ui::Page&) {});
    // Atomic because the worker polls it while the test sets it.
    std::atomic<bool> release{false};
    bool resumed = false;
    auto t = client.page().run_task([&]() -> asio::awaitable<void> {
        co_await ui::to_thread([&] {
            while (!release) std::this_thread::sleep_for(1ms);
        });
        resumed = true;
    });
    // Lets the task get as far as waiting for its worker, so that the cancel meets it there.
    client.run_for(20ms);
    t.cancel();
    // The task ends while release is still false, which shows that it did not wait for the worker.
    ASSERT_TRUE(client.run_until([&] { return t.done(); }));
    EXPECT_TRUE(t.cancelled());
    // The blocked job has to be let go, as a running job cannot be broken off from outside and
    // would hold its worker for good.
    release = true;
    client.run_until_idle();
    // The job's late end must not wake the cancelled coroutine.
    EXPECT_FALSE(resumed);

    auto failing = client.page().run_task([]() -> asio::awaitable<void> {
        // Suspends first, so that the exception is thrown on a later turn of the loop and not
        // while the task is being started.
        co_await ui::sleep(1ms);
        throw std::runtime_error("server down");
    });
    bool told = false;
    // The callback is run for a task that failed as well.
    failing.on_done([&] { told = true; });
    ASSERT_TRUE(client.run_until([&] { return told; }));
    // A failure and a cancel are kept apart: here the error is set and the cancelled flag is not.
    EXPECT_FALSE(failing.cancelled());
    ASSERT_TRUE(failing.error());
    // Rethrown to show that the exception kept its type.
    EXPECT_THROW(std::rethrow_exception(failing.error()), std::runtime_error);

    // Cancelled before it ever ran.
    auto never = client.page().run_task([&]() -> asio::awaitable<void> {
        resumed = true;
        co_return;
    });
    resumed = false;
    // run_task has only queued the coroutine, and the loop has not turned since, so the cancel
    // comes before its first line.
    never.cancel();
    client.run_until_idle();
    EXPECT_TRUE(never.cancelled());
    EXPECT_FALSE(resumed);
}

// The station's exit: a job still on a worker reaches through the controller,
// so stopping the workers returns only once that job is over.
TEST(UiRuntime, StoppingTheWorkersWaitsForTheRunningJob) {
    auto [logic_end, client_end] = ui::transport::make_channel();
    // One worker is enough, and it is the one that the job below keeps busy.
    ui::Runtime rt(logic_end, {.workers = 1});
    std::mutex mu;
    std::condition_variable cv;
    // The four flags are guarded by mu. returned_at_end starts as true, so a job that never
    // reached its end would fail the test.
    bool started = false, go = false, returned = false, returned_at_end = true;
    rt.post_to_pool([&] {
        std::unique_lock lk(mu);
        started = true;
        cv.notify_all();
        // The wait gives up mu, so the stopper can set returned while the job is still blocked
        // here.
        cv.wait(lk, [&] { return go; });
        // Notes, under the lock, whether stop_workers had already returned when the job came to
        // its end.
        returned_at_end = returned;
    });
    {
        std::unique_lock lk(mu);
        // Makes sure that the job is running, and not merely queued, when the stop is asked for.
        cv.wait(lk, [&] { return started; });
    }
    std::thread stopper([&] {
        rt.stop_workers();
        std::lock_guard lk(mu);
        returned = true;
        cv.notify_all();
    });
    {
        // Had it not waited, it returns within this window and the job sees it.
        std::unique_lock lk(mu);
        // When the stop waits as it should, returned stays false and the full 200 ms pass before
        // the job is let go.
        cv.wait_for(lk, 200ms, [&] { return returned; });
        go = true;
        cv.notify_all();
    }
    // Possible only after go is set: the stopper waits for the job, and the job waits for go.
    stopper.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(returned_at_end);
    client_end->close();
}

// start_task on the loop enters the coroutine before it returns, ahead of
// the tasks already queued; from another thread it queues it as run_task does.
TEST(UiPage, StartTaskEntersAtOnceOnTheLoop) {
    TestClient client([](ui::Page&) {});
    std::vector<std::string> steps;
    ui::Task outer, queued, at_once;
    outer = client.page().run_task([&]() -> asio::awaitable<void> {
        // Only queued: its body cannot run before outer gives the loop back.
        queued = client.page().run_task([&]() -> asio::awaitable<void> {
            steps.push_back("queued");
            co_return;
        });
        // Entered at once and run up to its first wait; the rest follows on a later turn of the
        // loop.
        at_once = client.page().start_task([&]() -> asio::awaitable<void> {
            steps.push_back("at once");
            co_await ui::sleep(1ms);
            steps.push_back("after its wait");
        });
        steps.push_back("caller goes on");
        co_return;
    });
    ASSERT_TRUE(client.run_until([&] { return outer.done() && queued.done() && at_once.done(); }));
    // at_once runs up to its sleep, outer goes on to its end, then the loop takes the queued task,
    // and the sleeper wakes last.
    EXPECT_EQ(steps, (std::vector<std::string>{"at once", "caller goes on", "queued", "after its wait"}));
    EXPECT_FALSE(at_once.error());

    std::thread::id ran_on;
    ui::Task t;
    std::thread starter([&] {
        t = client.page().start_task([&]() -> asio::awaitable<void> {
            ran_on = std::this_thread::get_id();
            co_return;
        });
    });
    starter.join();
    ASSERT_TRUE(client.run_until([&] { return t.done(); }));
    // The body ran on the loop's thread and not on the starter's, so a call from elsewhere does
    // not enter the coroutine in place.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(UiPage, ClipboardLaunchUrlAndDisconnect) {
    bool gone = false;
    TestClient client([&](ui::Page& page) { page.on_disconnect = [&] { gone = true; }; });
    std::optional<std::string> clip;
    auto t = client.page().run_task([&]() -> asio::awaitable<void> {
        // The text is written and read back through the client, so both directions are checked by
        // the one comparison.
        co_await client.page().set_clipboard("BEGIN:VCARD");
        clip = co_await client.page().get_clipboard();
        co_await client.page().launch_url("https://example.invalid/download");
    });
    ASSERT_TRUE(client.run_until([&] { return t.done(); }));
    EXPECT_EQ(clip, "BEGIN:VCARD");
    EXPECT_EQ(client.launched_urls(), (std::vector<std::string>{"https://example.invalid/download"}));

    // A call waiting when the client goes fails instead of hanging.
    std::string failure;
    auto waiting = client.page().run_task([&]() -> asio::awaitable<void> {
        try {
            co_await client.page().window().wait_until_ready_to_show();
        } catch (const ui::MethodError& e) {
            failure = e.what();
        }
    });
    client.answer("window_wait_until_ready_to_show",
                  [&](const ui::testing::Invocation&) -> json { throw std::logic_error("unreachable"); });
    client.disconnect();
    ASSERT_TRUE(client.run_until([&] { return waiting.done(); }));
    EXPECT_TRUE(gone);
    // The wording is left open; what counts is that the waiting call ended with an error.
    EXPECT_FALSE(failure.empty());
}

TEST(UiTransport, SocketCarriesMessagesBothWays) {
    ui::transport::SocketServer server;
    ASSERT_NE(server.port(), 0);
    std::shared_ptr<ui::transport::Endpoint> logic_end;
    // accept blocks for up to 5 s, so it runs beside the connect.
    std::thread acceptor([&] { logic_end = server.accept(std::chrono::milliseconds(5000)); });
    auto client_end = ui::transport::connect_socket("127.0.0.1", server.port());
    acceptor.join();
    ASSERT_TRUE(logic_end);

    ui::Runtime rt(logic_end, {.workers = 2});
    rt.start([](ui::Page& page) {
        // A letter outside ASCII and a line break inside the text: neither may be changed or taken
        // for the end of a message on the socket.
        page.add_view(ui::View::make({.controls = {ui::Text::make({.value = "über\nline"})}}));
        page.update();
    });
    // run() blocks until the client is gone, so it needs a thread of its own.
    std::thread loop([&] { rt.run(); });
    // The test plays the client by hand from here on: it reports ready and then reads messages
    // until the page arrives.
    client_end->send(ui::protocol::encode(ui::protocol::ready({{"platform", "linux"}})));
    ui::ClientTree tree;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    bool got_page = false;
    while (!got_page && std::chrono::steady_clock::now() < deadline) {
        // Gives nothing when no message is there yet, hence the short sleep and the deadline
        // around it.
        if (auto m = client_end->receive()) {
            auto msg = ui::protocol::decode(*m);
            // Messages are applied in the order they come, also those before the page, as the tree
            // is built up from them.
            tree.apply(msg);
            got_page = msg["op"] == "page";
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_TRUE(got_page);
    // Slots hold ids and not nodes, so each step down the tree looks the next node up by its id.
    auto view = tree.page().slots.at("views").at(0);
    auto text = tree.node(tree.node(view)->slots.at("controls").at(0));
    EXPECT_EQ(text->props["value"], "über\nline");
    client_end->close();  // the client goes: the logic's loop ends
    // Returns only because the client end was closed just before, which ends run().
    loop.join();
    EXPECT_TRUE(rt.client_gone());
    // Read while the server is still open, to try the same port after the close.
    auto port = server.port();
    server.close();
    EXPECT_THROW(ui::transport::connect_socket("127.0.0.1", port), tessal::Error);
}

TEST(UiLogging, FrameworkLoggersKeepTheirNames) {
    for (auto name : {"vexl", "vexl_transport", "vexl_controls"})
        EXPECT_EQ(tessal::core::logging::get_logger(name).name(), name);
    // A failing handler is logged under vexl_controls and does not stop the loop.
    struct Capture : tessal::core::logging::Handler {
        // Keeps the logger's name and not the message, since the name is what is tested.
        std::vector<std::string> names;
        void emit(const tessal::core::logging::Record& r) override { names.push_back(r.name); }
    };
    auto cap = std::make_shared<Capture>();
    auto& lg = tessal::core::logging::get_logger("vexl_controls");
    lg.add_handler(cap);
    auto boom = ui::TextButton::make({.text = "Boom", .on_click = [](ui::Event&) { throw std::runtime_error("x"); }});
    auto ok = ui::TextButton::make({.text = "Fine"});
    bool fine = false;
    ok->set_on_click([&](ui::Event&) { fine = true; });
    TestClient client([&](ui::Page& page) {
        page.add_view(ui::View::make({.controls = {boom, ok}}));
        page.update();
    });
    // The handler throws. The exception must stay inside the loop, or the next click would not be
    // reached.
    client.click(client.find_text("Boom"));
    client.click(client.find_text("Fine"));
    // The logger outlives the test, so the handler is taken off again.
    lg.remove_handler(cap);
    EXPECT_TRUE(fine);
    // Exactly one record: the failing click is logged once, and the good one adds nothing.
    EXPECT_EQ(cap->names, (std::vector<std::string>{"vexl_controls"}));
}

}  // namespace
