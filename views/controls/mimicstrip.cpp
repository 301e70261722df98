#include "views/controls/mimicstrip.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <filesystem>

#include "core/logging.hpp"
#include "core/translation/lingokit.hpp"
#include "models/settings.hpp"
#include "views/controls/navigation/crownrail.hpp"

namespace tessal::views::controls::mimicstrip {

using ui::json;

namespace {

core::logging::Logger& log() { return core::logging::get_logger("views.controls.mimicstrip"); }

std::atomic<double> g_time_scale{1.0};

std::optional<double> page_num(ui::Page& page, const char* name) {
    json v = page.get(name);
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

std::string base_name(const char* file) { return std::filesystem::path(file ? file : "").filename().string(); }

std::string size_text(int w, int h) { return std::to_string(w) + " \u00d7 " + std::to_string(h); }

// Chrome of a window around its page, trusted only when small on both axes.
std::pair<double, double> measure_chrome(std::optional<double> ww, std::optional<double> wh, std::optional<double> pw,
                                         std::optional<double> ph) {
    double cw = 0.0, ch = 0.0;
    if (ww && wh && pw && ph && std::abs(*ww - *pw) < 40 && std::abs(*wh - *ph) < 40) {
        if (*ww - *pw >= 0) cw = *ww - *pw;
        if (*wh - *ph >= 0) ch = *wh - *ph;
    }
    return {cw, ch};
}

}  // namespace

namespace detail {
double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
void set_time_scale(double factor) { g_time_scale = factor; }
asio::awaitable<void> pause(double seconds) { co_await ui::sleep(seconds * g_time_scale.load()); }
}  // namespace detail

// ---------------------------------------------------------------------------
// Presets and sizing rules

std::vector<DevicePreset> device_presets() {
    std::vector<DevicePreset> out;
    for (const auto& r : DEVICES) out.push_back({r.name, r.width, r.height});
    return out;
}

DevicePreset first_device() { return device_presets().front(); }

std::pair<double, double> desktop_seed_size(std::optional<double> width, std::optional<double> height) {
    return {std::max(DESKTOP_SEED_W, width.value_or(0.0)), std::max(DESKTOP_SEED_H, height.value_or(0.0))};
}

bool desktop_maximize_needs_retry(DesktopMaximizeNeedsRetryOptions o) {
    if (o.maximized) return false;
    if (o.win_w.value_or(0.0) >= DESKTOP_SEED_W) return false;
    return o.page_w.value_or(0.0) < DESKTOP_MIN_PAGE_W;
}

bool windows_resize_matched(WindowsResizeMatchedOptions o) {
    if (!o.win_w || !o.win_h || !o.page_w || !o.page_h) return false;
    if (std::abs(*o.win_w - o.target_w) > std::max(o.target_w * 0.12, 48.0)) return false;
    if (std::abs(*o.win_h - o.target_h) > std::max(o.target_h * 0.12, 64.0)) return false;
    if (std::abs(*o.page_w - o.content_w) > std::max(o.content_w * 0.2, 48.0)) return false;
    if (std::abs(*o.page_h - o.content_h) > std::max(o.content_h * 0.2, 64.0)) return false;
    return true;
}

bool set_linux_webview_overlay(const ui::ControlPtr& control, bool shown) {
    if (!control) return false;
    json v = control->get("overlay_visible");
    bool current = v.is_boolean() ? v.get<bool>() : true;
    if (current == shown) return false;
    control->set("overlay_visible", shown);
    return true;
}

bool desktop_emulator_enabled(ui::Page& page, DesktopEmulatorEnabledOptions o) {
    if (!o.developer_mode) return false;
    if (page.web()) return false;
    auto p = page.platform();
    return p == ui::PagePlatform::WINDOWS || p == ui::PagePlatform::LINUX || p == ui::PagePlatform::MACOS;
}

// ---------------------------------------------------------------------------
// State and queries

EmulatorToolbar::EmulatorToolbar(ui::Page& page_, models::settings::SettingsStore& settings_, Callback on_viewport_change,
                                 Callback on_linux_resize_begin, Callback on_linux_resize_end)
    : page(page_),
      settings(settings_),
      on_viewport_change_cb(std::move(on_viewport_change)),
      on_linux_resize_begin_cb(std::move(on_linux_resize_begin)),
      on_linux_resize_end_cb(std::move(on_linux_resize_end)),
      size_label(ui::Text::make({.value = "", .size = 13})),
      device_text(ui::Text::make({.value = "", .size = 13})),
      linux_(page_.platform() == ui::PagePlatform::LINUX),
      use_inner_viewport(linux_),
      linux_host_ready_(!linux_) {}

EmulatorToolbar::~EmulatorToolbar() {
    if (resize_future && !resize_future->done()) resize_future->cancel();
}

DevicePreset EmulatorToolbar::current() const { return device_presets().at(static_cast<std::size_t>(index)); }

std::string EmulatorToolbar::viewport_summary() const {
    auto& win = page.window();
    std::string s = core::text::fmt("desktop_mode=%s page=%sx%s win=%sx%s maximized=%s", desktop_mode_,
                                    page_num(page, "width"), page_num(page, "height"), win.width(), win.height(),
                                    win.maximized().value_or(false));
    if (desktop_mode_) return s + " content=Desktop";
    auto [w, h] = content_size();
    return s + core::text::fmt(" content=%sx%s preset=%s landscape=%s", w, h, current().name, landscape);
}

int EmulatorToolbar::next_resize_gen() {
    ++linux_resize_gen;
    if (resize_future && !resize_future->done()) resize_future->cancel();
    return linux_resize_gen;
}

void EmulatorToolbar::linux_overlay_push() {
    ++linux_overlay_depth;
    if (linux_overlay_depth == 1 && on_linux_resize_begin_cb) {
        try {
            on_linux_resize_begin_cb();
        } catch (...) {
            // The pass that pushed never pops after a failed push: give the
            // level back, or the overlay would never be hidden again.
            --linux_overlay_depth;
            throw;
        }
    }
}

void EmulatorToolbar::linux_overlay_pop() {
    if (linux_overlay_depth <= 0) return;
    --linux_overlay_depth;
    if (linux_overlay_depth == 0 && on_linux_resize_end_cb) on_linux_resize_end_cb();
}

void EmulatorToolbar::mark_linux_host_ready() {
    linux_host_ready_ = true;
    if (linux_host_apply_pending) {
        linux_host_apply_pending = false;
        apply({.center = false});
    }
}

void EmulatorToolbar::note_desktop_user_maximized() {
    if (!desktop_mode_) return;
    desktop_user_restored = false;
    desktop_window_ready = true;
}

void EmulatorToolbar::note_desktop_user_restored() {
    if (!desktop_mode_) return;
    if (desktop_applying || !desktop_window_ready || detail::monotonic_now() < desktop_ignore_unmax_until) {
        log().info("忽略程序改窗期间的还原事件 %s", viewport_summary());
        return;
    }
    desktop_user_restored = true;
    log().info("用户还原桌面窗 %s", viewport_summary());
}

void EmulatorToolbar::keep_desktop_maximized(const std::string& reason) {
    if (!desktop_mode_ || !desktop_window_ready) return;
    if (desktop_user_restored) {
        log().info("跳过恢复最大化（用户已还原） reason=%s %s", reason, viewport_summary());
        return;
    }
    auto& win = page.window();
    if (win.maximized().value_or(false)) return;
    log().info("恢复桌面最大化 reason=%s 前 %s", reason, viewport_summary());
    win.set_maximizable(true).set_resizable(true).set_maximized(true);
    push_window();
    log().info("恢复桌面最大化 reason=%s 后 %s", reason, viewport_summary());
}

// ---------------------------------------------------------------------------
// Push, persistence and mode controls

void EmulatorToolbar::push_window(std::source_location where) {
    auto& win = page.window();
    log().info("push_window by %s:%s %s opacity=%s visible=%s", base_name(where.file_name()),
               static_cast<long long>(where.line()), viewport_summary(), win.opacity(), win.visible());
    try {
        win.update();
    } catch (const std::runtime_error&) {
        // The client is gone or not ready: the next push carries the change.
    }
}

bool EmulatorToolbar::is_on_page(const ui::ControlPtr& control) {
    try {
        return control && control->page() != nullptr;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void EmulatorToolbar::push_ui() {
    std::vector<ui::ControlPtr> all = {size_label, device_text, device_menu, rotate_btn, mode_btn,
                                       viewport,   stage,       host_view};
    all.insert(all.end(), size_targets.begin(), size_targets.end());
    std::vector<ui::ControlPtr> on;
    for (auto& c : all)
        if (c && is_on_page(c)) on.push_back(c);
    if (on.empty()) return;
    try {
        for (auto& c : on) page.update_control(c);
    } catch (...) {
        try {
            page.update();
        } catch (...) {
        }
    }
}

asio::awaitable<void> EmulatorToolbar::safe_center() {
    std::exception_ptr failed;
    try {
        co_await page.window().center();
    } catch (const asio::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (...) {
    }
}

void EmulatorToolbar::apply_initial() {
    const auto n = static_cast<std::int64_t>(std::size(DEVICES));
    auto idx = settings.get_int(KEY_DEVICE, 0);
    index = (idx >= 0 && idx < n) ? static_cast<int>(idx) : 0;
    landscape = settings.get_int(KEY_ORIENTATION, 0) == 1;
    desktop_mode_ = settings.get_bool(KEY_DESKTOP, false);
    if (desktop_mode_) {
        size_label->set_value(_("Desktop"));
        device_text->set_value(_("Desktop"));
    } else {
        auto [w, h] = content_size();
        size_label->set_value(size_text(w, h));
        device_text->set_value(current().name);
    }
}

void EmulatorToolbar::persist_device() {
    settings.set_param(KEY_DEVICE, static_cast<std::int64_t>(index));
    if (desktop_mode_) return;
    std::int64_t orient = landscape ? 1 : 0;
    auto old = settings.get_int(KEY_ORIENTATION, 0);
    if (old != orient) log().info("写入 device_screen_orientation %s→%s（仅旋转/选机型）", old, orient);
    settings.set_param(KEY_ORIENTATION, orient);
}

void EmulatorToolbar::persist_viewport() { settings.set_param(KEY_DESKTOP, desktop_mode_); }

void EmulatorToolbar::persist() {
    persist_device();
    persist_viewport();
}

void EmulatorToolbar::sync_mode_controls() {
    const bool d = desktop_mode_;
    if (device_menu) {
        device_menu->set_disabled(d);
        refresh_device_menu_items();
    }
    if (rotate_btn) rotate_btn->set_disabled(d);
    if (mode_btn) {
        mode_btn->set_icon(std::string(d ? ICON_SMARTPHONE : ICON_COMPUTER));
        mode_btn->set_tooltip(d ? _("Switch to mobile mode") : _("Switch to desktop mode"));
    }
}

void EmulatorToolbar::set_overlay_targets_visible(bool visible) {
    if (visible) {
        auto top = page.top_view();
        std::string route = top ? top->get_or<std::string>("route", "") : "";
        if (route != "/shell") visible = false;
    }
    bool changed = false;
    for (auto& c : dialog_hide_targets) changed = set_linux_webview_overlay(c, visible) || changed;
    if (changed) push_ui();
}

// ---------------------------------------------------------------------------
// Device menu

void EmulatorToolbar::refresh_device_menu_items() {
    if (!device_menu) return;
    auto presets = device_presets();
    std::vector<ui::ControlPtr> items;
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const auto& p = presets[i];
        items.push_back(ui::PopupMenuItem::make(
            {.text = p.name + "  (" + std::to_string(p.width) + "\u00d7" + std::to_string(p.height) + ")",
             .checked = !desktop_mode_ && static_cast<int>(i) == index,
             .on_click = pick_device(static_cast<int>(i))}));
    }
    device_menu->set_items(std::move(items));
}

std::function<void(ui::Event&)> EmulatorToolbar::pick_device(int i) {
    return [this, i](ui::Event&) {
        // A pick closes the menu without a dismissal: show the overlay here.
        set_overlay_targets_visible(true);
        select_index(i);
    };
}

void EmulatorToolbar::on_device_menu_open() { set_overlay_targets_visible(false); }
void EmulatorToolbar::on_device_menu_close() { set_overlay_targets_visible(true); }

// ---------------------------------------------------------------------------
// Inner viewport and size targets

void EmulatorToolbar::register_size_target(const ui::ControlPtr& control, RegisterSizeTargetOptions o) {
    if (!control) return;
    auto add = [&](std::vector<ui::ControlPtr>& list) {
        if (std::find(list.begin(), list.end(), control) == list.end()) list.push_back(control);
    };
    add(size_targets);
    if (o.hide_for_dialog) add(dialog_hide_targets);
    if (o.keep_pixels) add(keep_pixel_size);
    apply_size_target(control);
}

void EmulatorToolbar::clear_size_targets() {
    size_targets.clear();
    dialog_hide_targets.clear();
    keep_pixel_size.clear();
}

bool EmulatorToolbar::keep_pixels(const ui::ControlPtr& control) const {
    return linux_ && std::find(keep_pixel_size.begin(), keep_pixel_size.end(), control) != keep_pixel_size.end();
}

namespace {
void fill_target(const ui::ControlPtr& c) {
    c->set("width", nullptr);
    c->set("height", nullptr);
    c->set("expand", true);
}
void size_target(const ui::ControlPtr& c, std::pair<int, int> wh) {
    c->set("width", wh.first);
    c->set("height", wh.second);
    c->set("expand", false);
}
}  // namespace

void EmulatorToolbar::apply_size_target(const ui::ControlPtr& control) {
    if (desktop_mode_) {
        if (!keep_pixels(control)) fill_target(control);
    } else {
        size_target(control, content_size());
    }
}

void EmulatorToolbar::sync_size_targets(bool fill) {
    for (auto& c : size_targets) {
        if (fill) {
            if (!keep_pixels(c)) fill_target(c);
        } else {
            size_target(c, content_size());
        }
    }
}

void EmulatorToolbar::sync_viewport(SyncViewportOptions o) {
    if (!viewport) return;
    const std::string stage_bg = ui::Colors::SURFACE_CONTAINER_HIGHEST;
    const std::string page_colour = page_bg.value_or(ui::Colors::SURFACE);
    if (o.fill) {
        viewport->set("width", nullptr);
        viewport->set("height", nullptr);
        viewport->set("expand", true);
        viewport->set("border", nullptr);
        viewport->set("clip_behavior", ui::ClipBehavior::NONE);
        viewport->set_bgcolor(page_colour);
        if (stage) {
            stage->set_bgcolor(page_colour);
            stage->set("alignment", nullptr);
        }
        if (host_view) host_view->set_bgcolor(page_colour);
    } else {
        viewport->set("width", o.width ? json(*o.width) : json());
        viewport->set("height", o.height ? json(*o.height) : json());
        viewport->set("expand", false);
        viewport->set("border", ui::border::all(2, ui::Colors::OUTLINE));
        viewport->set("clip_behavior", ui::ClipBehavior::HARD_EDGE);
        viewport->set_bgcolor(page_colour);
        if (stage) {
            stage->set_bgcolor(stage_bg);
            stage->set("alignment", ui::alignment::CENTER);
        }
        if (host_view) host_view->set_bgcolor(stage_bg);
    }
    log().info("内嵌视口 fill=%s size=%sx%s page=%sx%s targets=%s keep_pixels=%s view_bg=%s", o.fill,
               viewport->get("width"), viewport->get("height"), page_num(page, "width"), page_num(page, "height"),
               static_cast<long long>(size_targets.size()), static_cast<long long>(keep_pixel_size.size()), page_bg);
}

// ---------------------------------------------------------------------------
// Apply

void EmulatorToolbar::apply(ApplyOptions o, std::source_location where) {
    bool resize_window = o.resize_window ? *o.resize_window : !suppress_window_resize;
    suppress_window_resize = false;
    log().info("apply center=%s resize_window=%s by %s:%s %s", o.center, resize_window, base_name(where.file_name()),
               static_cast<long long>(where.line()), viewport_summary());
    if (linux_ && !linux_host_ready_) {
        linux_host_apply_pending = true;
        resize_window = false;
    }
    if (desktop_mode_) {
        size_label->set_value(_("Desktop"));
        device_text->set_value(_("Desktop"));
        sync_viewport({.fill = true});
        sync_size_targets(true);
        if (resize_window) {
            if (desktop_window_ready) {
            } else if (page.window().maximized().value_or(false)) {
                desktop_window_ready = true;
            } else {
                log().info("桌面模式将 maximize（换路由不应再触发） %s", viewport_summary());
                int gen = next_resize_gen();
                track_resize(page.run_task([this, gen]() { return desktop_apply_window(gen); }));
            }
        } else {
            log().debug("桌面 apply 跳过改窗 %s", viewport_summary());
        }
    } else {
        desktop_window_ready = false;
        desktop_user_restored = false;
        auto [cw, ch] = content_size();
        size_label->set_value(size_text(cw, ch));
        device_text->set_value(current().name);
        const double total_h = ch + TOOLBAR_HEIGHT;
        if (linux_) {
            sync_viewport({.fill = false, .width = cw, .height = ch});
            sync_size_targets(false);
            if (resize_window) {
                int gen = next_resize_gen();
                double w = cw;
                track_resize(page.run_task([this, w, total_h, gen]() { return linux_apply_window_size(w, total_h, gen); }));
            }
        } else {
            sync_viewport({.fill = true});
            if (resize_window) {
                int gen = next_resize_gen();
                double w = cw;
                bool center = o.center;
                track_resize(page.run_task(
                    [this, w, total_h, gen, center]() { return windows_apply_window_size(w, total_h, gen, center); }));
            }
        }
        if (!resize_window) log().debug("移动 apply 跳过改窗 %s", viewport_summary());
    }
    sync_mode_controls();
    push_ui();
}

// ---------------------------------------------------------------------------
// Window services

void EmulatorToolbar::unlock_window_size() {
    page.window().set_min_width(0).set_min_height(0).set_max_width(10000).set_max_height(10000);
}

asio::awaitable<void> EmulatorToolbar::set_window_opacity(double value) {
    page.window().set_opacity(value);
    push_window();
    co_await detail::pause(0.02);
}

namespace {
// Makes a dimmed window opaque again on every way out of a pass. The opacity
// is set and pushed before anything is awaited: a cancelled task refuses
// every later wait, and the window must not stay invisible because of that.
void restore_opacity(EmulatorToolbar& tb) {
    tb.page.window().set_opacity(1.0);
    tb.push_window();
}
}  // namespace

// ---------------------------------------------------------------------------
// Windows and macOS: the window itself takes the device size

asio::awaitable<void> EmulatorToolbar::windows_apply_window_size(double content_w, double content_h, int gen,
                                                                 bool center) {
    auto& win = page.window();
    bool dimmed = false;
    std::exception_ptr failure;
    auto stale = [&] { return gen != linux_resize_gen || desktop_mode_; };
    try {
        do {
            co_await win.settle_until_ready_to_show();
            if (stale()) break;
            // Marked before the wait: a cancel during it must still restore.
            dimmed = true;
            co_await set_window_opacity(0.0);
            if (stale()) break;
            std::optional<double> ww = win.width(), wh = win.height();
            std::optional<double> pw = page_num(page, "width"), ph = page_num(page, "height");
            auto [chrome_w, chrome_h] = measure_chrome(ww, wh, pw, ph);
            const double target_w = content_w + chrome_w, target_h = content_h + chrome_h;
            const double body_h = content_h - TOOLBAR_HEIGHT;
            const double cur_w = pw.value_or(target_w), cur_h = ph.value_or(target_h);
            unlock_window_size();
            win.set_resizable(true).set_maximizable(false).set_maximized(false);
            win.set_min_width(std::min(cur_w, target_w))
                .set_max_width(std::max({cur_w, target_w, 10000.0}))
                .set_min_height(std::min(cur_h, target_h))
                .set_max_height(std::max({cur_h, target_h, 10000.0}));
            push_window();
            co_await detail::pause(0.08);
            if (stale()) break;
            win.set_width(target_w).set_height(target_h);
            push_window();
            bool ok = false;
            for (int attempt = 0; attempt < 8; ++attempt) {
                co_await detail::pause(0.06);
                if (stale()) break;
                pw = page_num(page, "width");
                ph = page_num(page, "height");
                ww = win.width();
                wh = win.height();
                ok = windows_resize_matched({.win_w = ww, .win_h = wh, .page_w = pw, .page_h = ph,
                                             .target_w = target_w, .target_h = target_h,
                                             .content_w = content_w, .content_h = content_h});
                if (ok) break;
                if (attempt == 2 || attempt == 5) {
                    unlock_window_size();
                    win.set_resizable(true).set_width(target_w).set_height(target_h);
                    push_window();
                }
            }
            if (stale()) break;
            log().info("设备窗尺寸 device=%s content=%sx%s window=%sx%s page=%sx%s win_now=%sx%s ok=%s", current().name,
                       static_cast<long long>(content_w), static_cast<long long>(body_h),
                       static_cast<long long>(target_w), static_cast<long long>(target_h), pw, ph, ww, wh, ok);
            if (ok) {
                win.set_width(target_w).set_height(target_h);
                win.set_min_width(target_w).set_max_width(target_w).set_min_height(target_h).set_max_height(target_h);
                win.set_resizable(false).set_maximizable(false);
                push_window();
            } else {
                unlock_window_size();
                win.set_resizable(true).set_maximizable(false);
                push_window();
                log().warning("Windows 改窗未落地 content=%sx%s page=%sx%s win=%sx%s", static_cast<long long>(content_w),
                              static_cast<long long>(content_h), page_num(page, "width"), page_num(page, "height"),
                              win.width(), win.height());
            }
            sync_viewport({.fill = true});
            push_ui();
            if (center) co_await safe_center();
            fire_viewport_change_if_pending();
        } while (false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (dimmed) {
        restore_opacity(*this);
        try {
            co_await detail::pause(0.02);
        } catch (...) {
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Linux: request, poll, nudge, lock, or keep the letterbox

asio::awaitable<void> EmulatorToolbar::linux_apply_window_size(double content_w, double content_h, int gen) {
    linux_overlay_push();
    std::exception_ptr failure;
    try {
        co_await linux_apply_window_size_body(content_w, content_h, gen);
    } catch (...) {
        failure = std::current_exception();
    }
    linux_overlay_pop();
    if (failure) std::rethrow_exception(failure);
}

std::pair<double, double> EmulatorToolbar::linux_set_window_size(double content_w, double content_h) {
    auto& win = page.window();
    win.set_maximized(false).set_resizable(true).set_maximizable(false);
    auto pw = page_num(page, "width"), ph = page_num(page, "height");
    const double cur_w = pw.value_or(content_w), cur_h = ph.value_or(content_h);
    auto [chrome_w, chrome_h] = measure_chrome(win.width(), win.height(), pw, ph);
    const double tw = content_w + chrome_w, th = content_h + chrome_h;
    win.set_min_width(std::min(tw, cur_w))
        .set_max_width(std::max(tw, cur_w))
        .set_min_height(std::min(th, cur_h))
        .set_max_height(std::max(th, cur_h));
    win.set_width(tw).set_height(th);
    log().info("设备窗尺寸 device=%s content=%sx%s window=%sx%s chrome=%sx%s page=%sx%s", current().name,
               static_cast<long long>(content_w), static_cast<long long>(content_h - TOOLBAR_HEIGHT),
               static_cast<long long>(tw), static_cast<long long>(th), static_cast<long long>(chrome_w),
               static_cast<long long>(chrome_h), pw, ph);
    push_window();
    return {tw, th};
}

asio::awaitable<void> EmulatorToolbar::linux_apply_window_size_body(double content_w, double content_h, int gen) {
    auto& win = page.window();
    auto full_stale = [&] { return gen != linux_resize_gen || desktop_mode_; };
    auto gen_stale = [&] { return gen != linux_resize_gen; };
    co_await win.settle_until_ready_to_show();
    co_await detail::pause(0.35);
    if (full_stale()) co_return;
    bool ok = false;
    std::pair<double, double> target{content_w, content_h};
    const double slack = 1.35 * content_w;
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (full_stale()) co_return;
        auto pw = page_num(page, "width"), ph = page_num(page, "height");
        auto ww = win.width(), wh = win.height();
        // Align the window with the client area first when they disagree;
        // only with a complete reading, or the height would be set to nothing.
        if (pw && ph && ww && *ww <= slack && *pw > slack) {
            log().info("Linux win/page 不同步 win=%sx%s page=%sx%s，先对齐", ww, wh, pw, ph);
            const double h = *ph != 0 ? *ph : content_h;
            win.set_resizable(true).set_maximizable(false);
            win.set_min_width(std::min(content_w, *pw))
                .set_max_width(std::max(content_w, *pw))
                .set_min_height(std::min(content_h, h))
                .set_max_height(std::max(content_h, h));
            win.set_width(*pw).set_height(*ph);
            push_window();
            co_await detail::pause(0.12);
            if (gen_stale()) co_return;
        }
        target = linux_set_window_size(content_w, content_h);
        for (int poll = 0; poll < 10; ++poll) {
            co_await detail::pause(0.12);
            if (gen_stale()) co_return;
            pw = page_num(page, "width");
            ph = page_num(page, "height");
            ww = win.width();
            wh = win.height();
            ok = pw && *pw <= slack;
            if (ok) break;
        }
        log().info("Linux 改窗校验 attempt=%s page=%sx%s win=%sx%s target=%sx%s ok=%s", attempt + 1, pw, ph, ww, wh,
                   static_cast<long long>(target.first), static_cast<long long>(target.second), ok);
        if (ok) break;
        win.set_resizable(true).set_width(target.first + 2).set_height(target.second + 2);
        push_window();
        co_await detail::pause(0.1);
    }
    if (gen_stale()) co_return;
    auto [cw, ch] = content_size();
    if (ok) {
        win.set_width(target.first).set_height(target.second);
        win.set_min_width(target.first).set_max_width(target.first);
        win.set_min_height(target.second).set_max_height(target.second);
        win.set_maximized(false).set_maximizable(false).set_resizable(true);
        push_window();
        co_await detail::pause(0.25);
        if (gen_stale()) co_return;
        auto pw = page_num(page, "width");
        if (pw && *pw > slack) {
            log().warning("Linux 锁定后 page 回弹 page=%s，再压一次 target=%s", pw, static_cast<long long>(target.first));
            linux_set_window_size(content_w, content_h);
            win.set_min_width(target.first).set_max_width(target.first);
            win.set_min_height(target.second).set_max_height(target.second);
            push_window();
        }
    } else {
        log().warning("Linux 窗管未接受 window.width（Vexl #1375/#5988）；内容区保持 %sx%s letterbox。", cw, ch);
        win.set_maximizable(false).set_resizable(true);
        push_window();
    }
    sync_viewport({.fill = false, .width = cw, .height = ch});
    sync_size_targets(false);
    push_ui();
    fire_viewport_change_if_pending();
}

// ---------------------------------------------------------------------------
// Desktop mode: a maximised window

asio::awaitable<void> EmulatorToolbar::wait_desktop_page_grown(int gen) {
    for (int i = 0; i < 15; ++i) {
        if (gen != linux_resize_gen || !desktop_mode_) co_return;
        if (page_num(page, "width").value_or(0.0) >= DESKTOP_MIN_PAGE_W) co_return;
        co_await detail::pause(0.08);
    }
}

asio::awaitable<void> EmulatorToolbar::desktop_apply_window(int gen) {
    auto& win = page.window();
    auto stale = [&] { return gen != linux_resize_gen || !desktop_mode_; };
    if (win.maximized().value_or(false) && desktop_mode_) {
        desktop_window_ready = true;
        co_await wait_desktop_page_grown(gen);
        fire_viewport_change_if_pending();
        co_return;
    }
    bool dimmed = false;
    desktop_applying = true;
    std::exception_ptr failure;
    bool pushed = false;
    try {
        linux_overlay_push();
        pushed = true;
        do {
            co_await win.settle_until_ready_to_show();
            if (stale()) break;
            if (win.maximized().value_or(false)) {
                desktop_window_ready = true;
                co_await wait_desktop_page_grown(gen);
                fire_viewport_change_if_pending();
                break;
            }
            // Marked before the wait: a cancel during it must still restore.
            dimmed = true;
            co_await set_window_opacity(0.0);
            if (stale()) break;
            unlock_window_size();
            win.set_resizable(true).set_maximizable(true);
            auto [sw, sh] = desktop_seed_size(win.width(), win.height());
            win.set_width(sw).set_height(sh);
            push_window();
            co_await detail::pause(0.06);
            if (stale()) break;
            win.set_maximized(true);
            push_window();
            co_await wait_desktop_page_grown(gen);
            if (stale()) break;
            if (desktop_maximize_needs_retry({.page_w = page_num(page, "width"), .win_w = win.width(),
                                              .maximized = win.maximized().value_or(false)})) {
                log().info("桌面 maximize 未落地，解锁后重试 %s", viewport_summary());
                unlock_window_size();
                win.set_maximized(false);
                auto [rw, rh] = desktop_seed_size(std::nullopt, std::nullopt);
                win.set_width(rw).set_height(rh);
                push_window();
                co_await detail::pause(0.06);
                if (stale()) break;
                win.set_maximizable(true).set_maximized(true);
                push_window();
                co_await wait_desktop_page_grown(gen);
                if (stale()) break;
            }
            desktop_window_ready = true;
            log().info("桌面模式已最大化 page=%sx%s win=%sx%s maximized=%s", page_num(page, "width"),
                       page_num(page, "height"), win.width(), win.height(), win.maximized().value_or(false));
            fire_viewport_change_if_pending();
        } while (false);
    } catch (...) {
        failure = std::current_exception();
    }
    desktop_applying = false;
    desktop_ignore_unmax_until = detail::monotonic_now() + DESKTOP_UNMAX_GRACE_S;
    if (pushed) linux_overlay_pop();
    if (dimmed) {
        restore_opacity(*this);
        try {
            co_await detail::pause(0.02);
        } catch (...) {
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void EmulatorToolbar::fire_viewport_change_if_pending() {
    if (!pending_viewport_refresh) return;
    pending_viewport_refresh = false;
    if (!on_viewport_change_cb) return;
    suppress_window_resize = true;
    try {
        on_viewport_change_cb();
    } catch (const std::exception&) {
        log().exception("视口切换后刷新页面失败");
    }
    suppress_window_resize = false;
}

void EmulatorToolbar::resize_to_content(double content_w, double content_h, ResizeToContentOptions o) {
    auto& win = page.window();
    unlock_window_size();
    win.set_resizable(true);
    auto ww = win.width(), wh = win.height();
    auto pw = page_num(page, "width"), ph = page_num(page, "height");
    double chrome_w = 0.0, chrome_h = 0.0;
    if (ww && wh && pw && ph) {
        chrome_w = *ww - *pw;
        chrome_h = *wh - *ph;
        if (chrome_w < 0 || chrome_w > 80) chrome_w = 0.0;
        if (chrome_h < 0 || chrome_h > 120) chrome_h = 0.0;
    }
    const double tw = content_w + chrome_w, th = content_h + chrome_h;
    win.set_width(tw).set_height(th);
    if (o.lock) {
        win.set_min_width(tw).set_max_width(tw).set_min_height(th).set_max_height(th);
        if (!linux_) win.set_resizable(false);
    }
    log().info("设备窗尺寸 device=%s content=%sx%s window=%sx%s chrome=%sx%s page=%sx%s lock=%s", current().name,
               static_cast<long long>(content_w), static_cast<long long>(content_h - TOOLBAR_HEIGHT),
               static_cast<long long>(tw), static_cast<long long>(th), static_cast<long long>(chrome_w),
               static_cast<long long>(chrome_h), pw, ph, o.lock);
    push_window();
}

// ---------------------------------------------------------------------------
// The strip, the wrapped view and the three actions

ui::ControlPtr EmulatorToolbar::build() {
    if (desktop_mode_) {
        device_text->set_value(_("Desktop"));
        size_label->set_value(_("Desktop"));
    } else {
        device_text->set_value(current().name);
        auto [w, h] = content_size();
        size_label->set_value(size_text(w, h));
    }
    device_menu = ui::PopupMenuButton::make(
        {.menu_position = ui::PopupMenuPosition::UNDER,
         .on_open = [this](ui::Event&) { on_device_menu_open(); },
         .on_cancel = [this](ui::Event&) { on_device_menu_close(); },
         .content = ui::Row::make({.spacing = 0,
                                   .vertical_alignment = ui::CrossAxisAlignment::CENTER,
                                   .tight = true,
                                   .controls = {device_text, ui::Icon::make({.name = ICON_ARROW_DROP_DOWN, .size = 18})}}),
         .disabled = desktop_mode_,
         .tooltip = _("Select device size")});
    refresh_device_menu_items();
    rotate_btn = ui::IconButton::make({.icon = ICON_SCREEN_ROTATION,
                                       .icon_size = 18,
                                       .on_click = [this](ui::Event&) { on_rotate(); },
                                       .disabled = desktop_mode_,
                                       .tooltip = _("Rotate")});
    mode_btn = ui::IconButton::make(
        {.icon = desktop_mode_ ? ICON_SMARTPHONE : ICON_COMPUTER,
         .icon_size = 18,
         .on_click = [this](ui::Event&) { on_toggle_viewport(); },
         .tooltip = desktop_mode_ ? _("Switch to mobile mode") : _("Switch to desktop mode")});
    auto row = ui::Row::make({.spacing = 8,
                              .alignment = ui::MainAxisAlignment::START,
                              .vertical_alignment = ui::CrossAxisAlignment::CENTER,
                              .controls = {ui::Text::make({.value = _("Size:"), .size = 13}), device_menu, size_label,
                                           ui::Container::make({.expand = true}), rotate_btn, mode_btn},
                              .height = TOOLBAR_HEIGHT});
    return ui::Container::make({.bgcolor = ui::Colors::SURFACE_CONTAINER_HIGH,
                                .padding = ui::padding::symmetric(8, 0),
                                .content = row,
                                .height = TOOLBAR_HEIGHT});
}

ui::ControlPtr EmulatorToolbar::wrap_view(ui::ControlPtr view_ctl) {
    auto view = std::dynamic_pointer_cast<ui::View>(view_ctl);
    if (!view) throw std::invalid_argument("wrap_view: not a view");
    json pad = view->get("padding");
    view->set("padding", 0);
    auto bar = navigation::crownrail::appbar_as_bar(std::dynamic_pointer_cast<ui::AppBar>(view->appbar()));
    view->set_appbar(nullptr);
    std::vector<ui::ControlPtr> body;
    if (bar) body.push_back(bar);
    for (auto& c : view->controls()) body.push_back(c);
    const bool has_pad = !pad.is_null() && !(pad.is_number() && pad.get<double>() == 0);
    ui::ControlPtr content;
    if (use_inner_viewport) {
        auto [w, h] = content_size();
        const bool d = desktop_mode_;
        host_view = view;
        page_bg = view->bgcolor();
        view->set_bgcolor(std::string(ui::Colors::SURFACE_CONTAINER_HIGHEST));
        const std::string page_colour = page_bg.value_or(ui::Colors::SURFACE);
        ui::ControlPtr inner = ui::Column::make({.spacing = 0, .horizontal_alignment = ui::CrossAxisAlignment::STRETCH, .controls = body, .expand = true});
        if (has_pad) {
            auto padded = ui::Container::make({.content = inner});
            padded->set("padding", pad);
            if (!d) {
                padded->set_width(w);
                padded->set_height(h);
            }
            padded->set("expand", d);
            inner = padded;
        }
        viewport = ui::Container::make({.bgcolor = page_colour, .content = inner});
        if (d) {
            viewport->set("expand", true);
            viewport->set("clip_behavior", ui::ClipBehavior::NONE);
        } else {
            viewport->set_width(w);
            viewport->set_height(h);
            viewport->set("expand", false);
            viewport->set("border", ui::border::all(2, ui::Colors::OUTLINE));
            viewport->set("clip_behavior", ui::ClipBehavior::HARD_EDGE);
        }
        stage = ui::Container::make({.content = viewport, .expand = true});
        if (d) {
            stage->set_bgcolor(page_colour);
        } else {
            stage->set_bgcolor(std::string(ui::Colors::SURFACE_CONTAINER_HIGHEST));
            stage->set("alignment", ui::alignment::CENTER);
        }
        content = stage;
    } else {
        viewport = nullptr;
        stage = nullptr;
        host_view = nullptr;
        page_bg = std::nullopt;
        content = ui::Column::make({.spacing = 0, .horizontal_alignment = ui::CrossAxisAlignment::STRETCH, .controls = body, .expand = true});
        if (has_pad) {
            auto padded = ui::Container::make({.content = content, .expand = true});
            padded->set("padding", pad);
            content = padded;
        }
    }
    // Stretched: the strip spans the window, its spacer pushes the buttons right.
    view->set_controls({ui::Column::make({.spacing = 0,
                                          .horizontal_alignment = ui::CrossAxisAlignment::STRETCH,
                                          .controls = {build(), content},
                                          .expand = true})});
    return view;
}

void EmulatorToolbar::select_index(int i) {
    if (desktop_mode_) return;
    index = i;
    landscape = false;
    persist_device();
    pending_viewport_refresh = true;
    apply({.center = false});
}

void EmulatorToolbar::on_rotate() {
    if (desktop_mode_) return;
    landscape = !landscape;
    persist_device();
    pending_viewport_refresh = true;
    apply({.center = false});
}

void EmulatorToolbar::on_toggle_viewport() {
    const bool before = desktop_mode_;
    desktop_mode_ = !before;
    desktop_window_ready = false;
    if (desktop_mode_) desktop_user_restored = false;
    persist_viewport();
    if (!desktop_mode_) landscape = settings.get_int(KEY_ORIENTATION, 0) == 1;
    log().info("视口模式切换 desktop %s → %s %s", before, desktop_mode_, viewport_summary());
    pending_viewport_refresh = true;
    apply({.center = true});
}

}  // namespace tessal::views::controls::mimicstrip
