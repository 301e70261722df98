#pragma once
// The page: the view stack and routes, overlay, dialogs and snack bar, page,
// theme and window properties, and the scheduling of coroutines and worker
// threads on the UI loop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "ui/control.hpp"

namespace tessal::ui {

class Runtime;

enum class PagePlatform { WINDOWS, LINUX, MACOS, ANDROID, ANDROID_TV, IOS };
// "windows", "linux", "macos", "android", "android_tv", "ios".
std::string_view platform_value(PagePlatform p);
std::optional<PagePlatform> platform_from_value(std::string_view v);

namespace theme_mode {
inline constexpr const char* SYSTEM = "system";
inline constexpr const char* LIGHT = "light";
inline constexpr const char* DARK = "dark";
}  // namespace theme_mode

struct Theme {
    std::optional<std::string> color_scheme_seed{};  // "#RRGGBB"
    std::optional<std::string> primary{};            // colour-scheme overrides
    std::optional<std::string> secondary{};
    std::optional<std::string> font_family{};
    bool operator==(const Theme&) const = default;
};
void to_json(json& j, const Theme& t);
void from_json(const json& j, Theme& t);

struct RouteChangeEvent {
    std::string route;
    Page* page = nullptr;
};
struct ViewPopEvent {
    ControlPtr view;  // the view the user asked to leave
    Page* page = nullptr;
};
struct ResizeEvent {
    double width = 0;
    double height = 0;
    Page* page = nullptr;
};
// type: "close", "maximize", "unmaximize", "minimize", "restore", "resized",
// "moved", "focus", "blur", "enter_full_screen", "leave_full_screen".
struct WindowEvent {
    std::string type;
    Page* page = nullptr;
};

// A coroutine started with `Page::run_task`. Copies share one task.
class Task {
public:
    Task() = default;
    bool done() const;
    bool cancelled() const;            // ended by cancel()
    std::exception_ptr error() const;  // the failure it ended with, if any
    // Asks the task to stop at its next wait; callable from any thread.
    void cancel();
    // Blocks a thread other than the UI loop until the task ends.
    bool wait_for(std::chrono::milliseconds timeout) const;
    // Runs on the UI loop once the task has ended (at once when it has).
    void on_done(std::function<void()> fn);

    struct State;

private:
    friend class Page;
    explicit Task(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

class Window {
public:
    // Properties; unset ones are left to the client.
    std::optional<double> width() const { return num("width"); }
    std::optional<double> height() const { return num("height"); }
    std::optional<double> min_width() const { return num("min_width"); }
    std::optional<double> min_height() const { return num("min_height"); }
    std::optional<double> max_width() const { return num("max_width"); }
    std::optional<double> max_height() const { return num("max_height"); }
    std::optional<double> left() const { return num("left"); }
    std::optional<double> top() const { return num("top"); }
    std::optional<double> opacity() const { return num("opacity"); }
    std::optional<bool> resizable() const { return flag("resizable"); }
    std::optional<bool> maximizable() const { return flag("maximizable"); }
    std::optional<bool> maximized() const { return flag("maximized"); }
    std::optional<bool> minimized() const { return flag("minimized"); }
    std::optional<bool> visible() const { return flag("visible"); }
    std::optional<bool> skip_task_bar() const { return flag("skip_task_bar"); }
    std::optional<bool> prevent_close() const { return flag("prevent_close"); }
    std::optional<bool> full_screen() const { return flag("full_screen"); }
    std::optional<std::string> icon() const { return str("icon"); }
    std::optional<std::string> title() const { return str("title"); }

    Window& set_width(double v) { return set("width", v); }
    Window& set_height(double v) { return set("height", v); }
    Window& set_min_width(double v) { return set("min_width", v); }
    Window& set_min_height(double v) { return set("min_height", v); }
    Window& set_max_width(double v) { return set("max_width", v); }
    Window& set_max_height(double v) { return set("max_height", v); }
    Window& set_left(double v) { return set("left", v); }
    Window& set_top(double v) { return set("top", v); }
    Window& set_opacity(double v) { return set("opacity", v); }
    Window& set_resizable(bool v) { return set("resizable", v); }
    Window& set_maximizable(bool v) { return set("maximizable", v); }
    Window& set_maximized(bool v) { return set("maximized", v); }
    Window& set_minimized(bool v) { return set("minimized", v); }
    Window& set_visible(bool v) { return set("visible", v); }
    Window& set_skip_task_bar(bool v) { return set("skip_task_bar", v); }
    Window& set_prevent_close(bool v) { return set("prevent_close", v); }
    Window& set_full_screen(bool v) { return set("full_screen", v); }
    Window& set_icon(std::string v) { return set("icon", std::move(v)); }
    Window& set_title(std::string v) { return set("title", std::move(v)); }

    json get(std::string_view name) const;
    Window& set(std::string_view name, json value);

    // Moves the window to the middle of its screen; ends once it has moved.
    asio::awaitable<void> center();
    // Fire-and-forget.
    void to_front();
    // Closes the window for good; the client ends the application after it.
    asio::awaitable<void> destroy();
    asio::awaitable<void> wait_until_ready_to_show();
    // The same wait for work that only wants to run after it: a failed wait
    // counts as ready; only a cancel ends the caller.
    asio::awaitable<void> settle_until_ready_to_show();
    // Sends the window's changes (with the rest of the page).
    void update();

    std::function<void(WindowEvent&)> on_event;

private:
    friend class Page;
    explicit Window(Page& p) : page_(p) {}
    std::optional<double> num(std::string_view n) const;
    std::optional<bool> flag(std::string_view n) const;
    std::optional<std::string> str(std::string_view n) const;
    Page& page_;
    json props_ = json::object();
    json sent_ = json::object();
};

struct LaunchUrlOptions {
    std::optional<std::string> web_window_name{};
};

class Page {
public:
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    ~Page();

    // Facts the client reports.
    PagePlatform platform() const;
    bool web() const;
    double width() const;
    double height() const;
    std::string route() const;
    // The web view's engine and version as the client names it ("" when not told).
    std::string engine_version() const;

    // Page properties.
    json get(std::string_view name) const;
    void set(std::string_view name, json value);
    std::optional<std::string> title() const;
    void set_title(std::string v) { set("title", std::move(v)); }
    void set_bgcolor(std::string v) { set("bgcolor", std::move(v)); }
    void set_padding(json v) { set("padding", std::move(v)); }
    std::optional<Theme> theme() const;
    void set_theme(const Theme& t) { set("theme", t); }
    std::optional<Theme> dark_theme() const;
    void set_dark_theme(const Theme& t) { set("dark_theme", t); }
    std::string theme_mode() const;  // theme_mode::SYSTEM when unset
    void set_theme_mode(std::string m) { set("theme_mode", std::move(m)); }
    // Font family → file or asset path.
    std::map<std::string, std::string> fonts() const;
    void set_fonts(const std::map<std::string, std::string>& f) { set("fonts", f); }

    // The view stack: the last view is shown, the others stay alive.
    std::vector<ControlPtr> views() const;
    void set_views(std::vector<ControlPtr> v);
    void add_view(ControlPtr v);
    ControlPtr pop_view();
    ControlPtr top_view() const;
    void clear_views();
    // Appends to the first view's controls (a view on "/" is made when none).
    void add(ControlPtr c);

    // Controls drawn above the views, the last one on top.
    std::vector<ControlPtr> overlay() const;
    void set_overlay(std::vector<ControlPtr> v);
    void add_overlay(ControlPtr c);
    bool remove_overlay(const ControlPtr& c);

    // Non-visual controls (file picker, platform services).
    std::vector<ControlPtr> services() const;
    void add_service(ControlPtr c);
    bool remove_service(const ControlPtr& c);

    // Dialogs stack above everything; the snack bar is kept apart from them.
    // All four are callable from any thread and update the page.
    void show_dialog(ControlPtr dialog);
    ControlPtr pop_dialog();  // the dialog closed, or null
    std::vector<ControlPtr> dialogs() const;
    void show_snack_bar(ControlPtr snack_bar);
    ControlPtr snack_bar() const;
    // show_dialog for dialogs, show_snack_bar for snack bars.
    void open(ControlPtr c);
    // Closes that dialog or snack bar.
    void close(const ControlPtr& c);

    // Sends every pending change. Callable from any thread.
    void update();
    void update_control(const ControlPtr& c);
    // Sends the changes of these controls (and their subtrees) only.
    template <class... C>
    void update(const C&... controls) {
        (update_control(controls), ...);
    }

    // Sets the route, tells on_route_change and updates.
    void go(std::string route);

    // Runs a coroutine on the UI loop; callable from any thread.
    Task run_task(std::function<asio::awaitable<void>()> fn);
    // run_task that, called on the UI loop, runs the coroutine at once up to
    // its first wait instead of behind the loop's queued work: for a task
    // whose first step hands work to another thread.
    Task start_task(std::function<asio::awaitable<void>()> fn);
    template <class F, class A0, class... A>
    Task run_task(F fn, A0&& a0, A&&... args) {
        return run_task(std::function<asio::awaitable<void>()>(
            [fn = std::move(fn), tup = std::make_tuple(std::forward<A0>(a0), std::forward<A>(args)...)]() mutable {
                return std::apply(fn, tup);
            }));
    }
    // Runs blocking work on the worker pool.
    void run_thread(std::function<void()> fn);

    asio::awaitable<void> launch_url(std::string url, LaunchUrlOptions options = {});
    asio::awaitable<void> set_clipboard(std::string text);
    asio::awaitable<std::optional<std::string>> get_clipboard();

    Window& window() { return window_; }
    asio::io_context& loop();
    Runtime& runtime() { return rt_; }
    bool on_loop();

    std::function<void(RouteChangeEvent&)> on_route_change;
    std::function<void(ViewPopEvent&)> on_view_pop;
    std::function<void(ResizeEvent&)> on_resized;
    std::function<void()> on_disconnect;

    // Method call on a control (id) or on the page (id 0). UI loop only.
    asio::awaitable<json> call(int id, std::string method, json args);
    // Fire-and-forget method call.
    void notify(int id, std::string method, json args);

    // Runtime side: a message from the client, on the UI loop.
    void handle_message(const json& msg);
    void client_gone();

private:
    friend class Runtime;
    friend class Window;
    explicit Page(Runtime& rt);

    struct Mirror;
    struct Batch;
    struct PendingCall;
    Task launch_task(std::function<asio::awaitable<void>()> fn, bool at_once);
    void flush(const ControlPtr& from);
    void sync_locked(const ControlPtr& c, Batch& b);
    json describe_locked(const ControlPtr& c, int parent, const std::string& slot, Batch& b);
    void place_locked(int id, int parent, const std::string& slot);
    void unmount_locked(int id, Batch& b);
    bool attached_locked(const ControlPtr& c) const;
    void send(const json& msg);
    void apply_client_props(json& target, json& sent, const json& changes);
    void dispatch_event(const json& msg);
    void dispatch_page_event(const json& msg);
    void after_dismiss_locked(const ControlPtr& c);

    Runtime& rt_;
    ControlPtr root_;
    Window window_;
    struct Mirrors;
    std::unique_ptr<Mirrors> mirrors_;
    std::mutex calls_mu_;
    int next_call_ = 0;
    std::unordered_map<int, std::shared_ptr<PendingCall>> calls_;
    bool client_gone_ = false;
};

// ---------------------------------------------------------------------------
// Waiting and hand-off inside tasks.

namespace detail {
// Lets coroutines find the worker pool of the loop they run on.
class LoopService : public asio::execution_context::service {
public:
    using key_type = LoopService;
    static asio::execution_context::id id;
    explicit LoopService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    Runtime* runtime = nullptr;

private:
    void shutdown() override {}
};
Runtime& runtime_of(const asio::any_io_executor& ex);
void post_to_pool(Runtime& rt, std::function<void()> fn);

template <class R>
struct Handoff {
    explicit Handoff(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;
    bool done = false;
};
}  // namespace detail

// Waits on the UI loop without blocking it; a cancelled task ends here.
asio::awaitable<void> sleep(std::chrono::milliseconds d);
asio::awaitable<void> sleep(double seconds);

// Runs fn on the worker pool and resumes on the UI loop with its result (or
// its exception). A cancelled task stops waiting; fn runs to its end anyway.
template <class F>
asio::awaitable<std::invoke_result_t<F>> to_thread(F fn) {
    using R = std::invoke_result_t<F>;
    auto ex = co_await asio::this_coro::executor;
    auto h = std::make_shared<detail::Handoff<R>>(ex);
    detail::post_to_pool(detail::runtime_of(ex), [h, ex, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
            } else {
                h->value.emplace(fn());
            }
        } catch (...) {
            h->error = std::current_exception();
        }
        asio::post(ex, [h] {
            h->done = true;
            h->timer.cancel();
        });
    });
    asio::error_code ec;
    co_await h->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!h->done) throw asio::system_error(asio::error::operation_aborted);
    if (h->error) std::rethrow_exception(h->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*h->value);
}

}  // namespace tessal::ui
