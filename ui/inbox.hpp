/*
 * Senders push strings, a reader pops them in arrival order, and closing sets a one-time flag that
 * leaves queued messages readable. The wake callback is copied under the mutex but called after it
 * is released, so it may call back into the inbox without deadlock.
 */
#pragma once
// The receiving half of a message carrier: a queue of messages and the
// wake-up callback that tells the reader there is something to take.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace tessal::ui::transport {

class Inbox {
public:
    void push(std::string m) {
        std::function<void()> w;
        {
            std::lock_guard lk(mu_);
            q_.push_back(std::move(m));
            w = wake_;
        }
        if (w) w();
    }
    void mark_closed() {
        std::function<void()> w;
        {
            std::lock_guard lk(mu_);
            if (peer_closed_) return;
            peer_closed_ = true;
            w = wake_;
        }
        if (w) w();
    }
    std::optional<std::string> pop() {
        std::lock_guard lk(mu_);
        if (q_.empty()) return std::nullopt;
        auto m = std::move(q_.front());
        q_.pop_front();
        return m;
    }
    void set_wake(std::function<void()> w) {
        bool pending;
        {
            std::lock_guard lk(mu_);
            wake_ = w;
            // A message or a close that came before the callback was set would otherwise go
            // unnoticed, so the new callback is then called at once.
            pending = !q_.empty() || peer_closed_;
        }
        if (w && pending) w();
    }
    bool drained_and_closed() const {
        std::lock_guard lk(mu_);
        return peer_closed_ && q_.empty();
    }
    bool peer_closed() const {
        std::lock_guard lk(mu_);
        return peer_closed_;
    }

private:
    mutable std::mutex mu_;
    std::deque<std::string> q_;
    std::function<void()> wake_;
    bool peer_closed_ = false;
};

}  // namespace tessal::ui::transport
