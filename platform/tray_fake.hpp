#pragma once
// A tray back end for tests: records the icons made, their menus and balloons,
// lets a test click menu items (the action runs on the icon's loop thread, as
// a real tray library does) and make creation, the loop or the balloon fail.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray.hpp"

namespace tessal::platform::tray {

class FakeTrayBackend;

class FakeIcon : public Icon {
public:
    void run() override;
    void stop() override;
    void notify(const std::string& message, const std::string& title) override;
    void set_labels(const std::vector<std::string>& labels) override;

    // Test side.
    const std::string name;
    const Image image;
    const std::string title;
    const std::vector<MenuItem> menu;
    // The items' labels now (the menu's, until set_labels).
    std::vector<std::string> labels() const;
    // Runs the item's action on the loop thread; false when the loop does not run.
    bool click(const std::string& label);
    // Runs the default item (a click on the icon itself).
    bool activate();
    // Makes the running loop (or the next run) end with an error.
    void fail_loop(const std::string& why);
    bool running() const;
    bool stopped() const;
    bool wait_running(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_stopped(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::vector<std::pair<std::string, std::string>> balloons() const;  // (title, message)
    std::optional<std::thread::id> loop_thread() const;
    std::string loop_thread_name() const;  // the OS name of the loop's thread
    // Waits until the actions handed to the loop so far have run.
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool fail_notify = false;
    // stop() is ignored: the loop goes on until fail_loop (a library slow to let go).
    bool ignore_stop = false;

    FakeIcon(std::string name, Image image, std::string title, std::vector<MenuItem> menu);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool running_ = false;
    bool stop_ = false;
    bool stopped_ = false;
    int busy_ = 0;
    std::optional<std::string> fail_;
    std::optional<std::thread::id> loop_thread_;
    std::string loop_thread_name_;
    std::vector<std::pair<std::string, std::string>> balloons_;
    std::vector<std::string> labels_;
    bool post(std::function<void()> fn);
};

class FakeTrayBackend : public Backend {
public:
    void load() override;
    std::unique_ptr<Icon> create_icon(const std::string& name, const Image& image, const std::string& title,
                                      std::vector<MenuItem> menu) override;

    std::optional<std::string> fail_load;    // load() throws this
    std::optional<std::string> fail_create;  // create_icon() throws this
    int loads = 0;
    // Every icon made, oldest first; the caller's icon forwards to these.
    std::vector<std::shared_ptr<FakeIcon>> icons() const;
    std::shared_ptr<FakeIcon> last() const;
    // Waits until `n` icons have been made.
    bool wait_icons(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::shared_ptr<FakeIcon>> icons_;
};

}  // namespace tessal::platform::tray
