/*
 * Runs callables on an event loop, either a GLib main context or a clock moved by hand. With GLib,
 * a callable becomes a one-shot source that owns it. With the manual clock it becomes a timer, run
 * by due time and then posting order.
 */
#include "client/scheduler.hpp"

#include <glib.h>

#include <algorithm>

namespace tessal::client {

namespace {

gboolean run_once(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, so the callable is freed even if it never ran.
void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void attach(GMainContext* ctx, GSource* src, std::function<void()> fn) {
    g_source_set_callback(src, run_once, new std::function<void()>(std::move(fn)), drop);
    g_source_attach(src, ctx);
    g_source_unref(src);  // the context holds it now
}

}  // namespace

GlibScheduler::GlibScheduler(GMainContext* context) : context_(context) {}

bool GlibScheduler::runs_here() const {
    return g_main_context_is_owner(context_ ? context_ : g_main_context_default());
}

void GlibScheduler::post(std::function<void()> fn) { attach(context_, g_idle_source_new(), std::move(fn)); }

void GlibScheduler::post_after(std::chrono::milliseconds d, std::function<void()> fn) {
    // Negative delays become 0; cast to unsigned, -1 would wait about 49 days.
    attach(context_, g_timeout_source_new(static_cast<guint>(std::max<long long>(0, d.count()))), std::move(fn));
}

void ManualScheduler::post(std::function<void()> fn) { post_after(std::chrono::milliseconds(0), std::move(fn)); }

void ManualScheduler::post_after(std::chrono::milliseconds d, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    timers_.push_back({now_ + d, seq_++, std::move(fn)});
}

Scheduler::Clock::time_point ManualScheduler::now() const {
    std::lock_guard lk(mu_);
    return now_;
}

std::size_t ManualScheduler::run_pending() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lk(mu_);
            auto it = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                return a.due != b.due ? a.due < b.due : a.seq < b.seq;
            });
            if (it == timers_.end() || it->due > now_) return ran;
            fn = std::move(it->fn);
            timers_.erase(it);
        }
        // Already removed and run unlocked, so it may post more. Work that keeps reposting itself
        // without delay keeps this loop from ending.
        fn();
        ++ran;
    }
}

// Stops at every due time, so callbacks see the right now(). With a timer re-armed every 50 ms,
// advance(120) from 0 stops at 50, 100 and 120.
void ManualScheduler::advance(std::chrono::milliseconds d) {
    Clock::time_point end;
    {
        std::lock_guard lk(mu_);
        end = now_ + d;
    }
    for (;;) {
        run_pending();
        std::lock_guard lk(mu_);
        if (now_ >= end) return;
        Clock::time_point next = end;
        for (const auto& t : timers_)
            if (t.due < next) next = t.due;
        now_ = next;
    }
}

}  // namespace tessal::client
