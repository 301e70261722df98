/*
 * Plays a tray library in memory. The back end keeps each icon it makes for the test and gives the
 * caller a handle that forwards to the same icon. A click queues the item's action, and the thread
 * inside run() takes it from the queue and calls it. Each icon's mutex guards its queue, flags and
 * records, and one condition variable wakes both the loop and the waiting tests.
 */
#include "platform/tray_fake.hpp"

#include <pthread.h>

#include <stdexcept>

namespace tessal::platform::tray {

namespace {

// What NoticeDock holds: forwards to the icon the backend keeps for the test.
class IconHandle : public Icon {
public:
    explicit IconHandle(std::shared_ptr<FakeIcon> icon) : icon_(std::move(icon)) {}
    void run() override { icon_->run(); }
    void stop() override { icon_->stop(); }
    void notify(const std::string& message, const std::string& title) override { icon_->notify(message, title); }
    void set_labels(const std::vector<std::string>& labels) override { icon_->set_labels(labels); }

private:
    // Shared with the back end's list, so the test can still inspect the icon after the handle is
    // destroyed.
    std::shared_ptr<FakeIcon> icon_;
};

}  // namespace

FakeIcon::FakeIcon(std::string n, Image img, std::string t, std::vector<MenuItem> m)
    : name(std::move(n)), image(std::move(img)), title(std::move(t)), menu(std::move(m)) {
    // One label per menu item, in order; the count never changes afterwards, which lets click()
    // index both lists together.
    for (const auto& item : menu) labels_.push_back(item.label);
}

void FakeIcon::set_labels(const std::vector<std::string>& labels) {
    std::lock_guard lk(mu_);
    // Surplus labels are ignored and missing ones leave the old text: two labels for three items
    // keep the third.
    for (std::size_t i = 0; i < labels.size() && i < labels_.size(); ++i) labels_[i] = labels[i];
}

std::vector<std::string> FakeIcon::labels() const {
    std::lock_guard lk(mu_);
    return labels_;
}

void FakeIcon::run() {
    std::unique_lock lk(mu_);
    loop_thread_ = std::this_thread::get_id();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    loop_thread_name_ = buf;
    // Set after the thread's id and name, so whoever sees running_ true finds both filled in.
    running_ = true;
    cv_.notify_all();
    for (;;) {
        // The order of the checks below matters: a failure beats a stop, and a stop beats queued
        // actions, which are then left unrun.
        cv_.wait(lk, [this] { return stop_ || fail_ || !queue_.empty(); });
        if (fail_) {
            running_ = false;
            stopped_ = true;
            cv_.notify_all();
            throw std::runtime_error(*fail_);
        }
        if (stop_) break;
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        // Raised before the lock is released; otherwise wait_idle could see an empty queue and
        // report idle while the action still runs.
        ++busy_;
        // The action runs unlocked, as it may call stop(), set_labels() or other methods that take
        // this mutex.
        lk.unlock();
        fn();
        lk.lock();
        --busy_;
        cv_.notify_all();
    }
    running_ = false;
    stopped_ = true;
    cv_.notify_all();
}

void FakeIcon::stop() {
    std::lock_guard lk(mu_);
    if (ignore_stop) return;
    // Never cleared, so a later run() ends at once. An action already running finishes first.
    stop_ = true;
    cv_.notify_all();
}

void FakeIcon::notify(const std::string& message, const std::string& title) {
    std::lock_guard lk(mu_);
    if (fail_notify) throw std::runtime_error("balloon refused");
    // Stored title first, the reverse of the parameter order.
    balloons_.emplace_back(title, message);
}

bool FakeIcon::post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    // Refused before the loop starts and once a stop is asked for, so such an action is not
    // queued.
    if (!running_ || stop_) return false;
    queue_.push_back(std::move(fn));
    cv_.notify_all();
    return true;
}

bool FakeIcon::click(const std::string& label) {
    // A copy, with the lock already released, since post() locks the same mutex again. With equal
    // labels the first visible item is chosen.
    const auto now = labels();
    for (std::size_t i = 0; i < menu.size(); ++i)
        if (now[i] == label && menu[i].visible) return post(menu[i].action);
    return false;
}

// Takes the first default item, whether or not it is visible.
bool FakeIcon::activate() {
    for (const auto& item : menu)
        if (item.is_default) return post(item.action);
    return false;
}

void FakeIcon::fail_loop(const std::string& why) {
    std::lock_guard lk(mu_);
    // Stays set, so every later run() throws as well.
    fail_ = why;
    cv_.notify_all();
}

bool FakeIcon::running() const {
    std::lock_guard lk(mu_);
    return running_;
}

bool FakeIcon::stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
}

bool FakeIcon::wait_running(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    // False on time-out. A loop that has already ended does not count as running.
    return cv_.wait_for(lk, timeout, [this] { return running_; });
}

bool FakeIcon::wait_stopped(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [this] { return stopped_; });
}

bool FakeIcon::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    // Needs both: the queue is already empty while its last action runs, and busy_ covers that
    // time.
    return cv_.wait_for(lk, timeout, [this] { return queue_.empty() && busy_ == 0; });
}

std::vector<std::pair<std::string, std::string>> FakeIcon::balloons() const {
    std::lock_guard lk(mu_);
    return balloons_;
}

std::optional<std::thread::id> FakeIcon::loop_thread() const {
    std::lock_guard lk(mu_);
    return loop_thread_;
}

std::string FakeIcon::loop_thread_name() const {
    std::lock_guard lk(mu_);
    return loop_thread_name_;
}

void FakeTrayBackend::load() {
    ++loads;
    if (fail_load) throw std::runtime_error(*fail_load);
}

std::unique_ptr<Icon> FakeTrayBackend::create_icon(const std::string& name, const Image& image,
                                                   const std::string& title, std::vector<MenuItem> menu) {
    // Thrown before anything is recorded, so a refused icon never shows up in icons().
    if (fail_create) throw std::runtime_error(*fail_create);
    auto icon = std::make_shared<FakeIcon>(name, image, title, std::move(menu));
    {
        std::lock_guard lk(mu_);
        icons_.push_back(icon);
    }
    cv_.notify_all();
    return std::make_unique<IconHandle>(icon);
}

std::vector<std::shared_ptr<FakeIcon>> FakeTrayBackend::icons() const {
    std::lock_guard lk(mu_);
    return icons_;
}

std::shared_ptr<FakeIcon> FakeTrayBackend::last() const {
    std::lock_guard lk(mu_);
    return icons_.empty() ? nullptr : icons_.back();
}

bool FakeTrayBackend::wait_icons(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    // Met by n or more icons; false when the time-out passes first.
    return cv_.wait_for(lk, timeout, [&] { return icons_.size() >= n; });
}

}  // namespace tessal::platform::tray
