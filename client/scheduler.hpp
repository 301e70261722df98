#pragma once
// The UI thread's event loop as the host sees it: work posted from any thread,
// timers, and the clock those timers follow. The GLib one drives the real
// client; the manual one lets tests move time by hand.
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace tessal::client {

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Scheduler() = default;
    // Runs fn on the UI thread; callable from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the UI thread after d.
    virtual void post_after(std::chrono::milliseconds d, std::function<void()> fn) = 0;
    virtual Clock::time_point now() const = 0;
    // True on the thread that runs the posted work, while it runs the loop:
    // work for that thread may be done at once instead of posted.
    virtual bool runs_here() const { return false; }
};

// On a GLib main context (the default one when null).
class GlibScheduler : public Scheduler {
public:
    explicit GlibScheduler(GMainContext* context = nullptr);
    void post(std::function<void()> fn) override;
    void post_after(std::chrono::milliseconds d, std::function<void()> fn) override;
    Clock::time_point now() const override { return Clock::now(); }
    bool runs_here() const override;

private:
    GMainContext* context_;
};

// Time stands still until advance(); the thread that calls run_pending() or
// advance() is the UI thread.
class ManualScheduler : public Scheduler {
public:
    void post(std::function<void()> fn) override;
    void post_after(std::chrono::milliseconds d, std::function<void()> fn) override;
    Clock::time_point now() const override;
    // Runs what is due now, including work that work posts; returns how many ran.
    std::size_t run_pending();
    // Moves the clock forward in steps, running timers as they fall due.
    void advance(std::chrono::milliseconds d);

private:
    struct Timer {
        Clock::time_point due;
        unsigned long seq;
        std::function<void()> fn;
    };
    mutable std::mutex mu_;
    Clock::time_point now_{};
    unsigned long seq_ = 0;
    std::vector<Timer> timers_;
};

}  // namespace tessal::client
