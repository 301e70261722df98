#pragma once
// A desktop of the test's own for a real station process: an Xvfb with a
// window manager, child processes started with a given environment, clicks
// and typing through xdotool, screenshots, and the memory of a process tree.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessal::tests::e2e {

using Clock = std::chrono::steady_clock;

// Runs argv with extra environment and waits; returns its stdout ("" on failure).
std::string run_capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// A started child; ended (SIGTERM, then SIGKILL) when dropped.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& out, const std::filesystem::path& err);
    ~Child();
    Child(Child&& o) noexcept : pid_(o.pid_), started_(o.started_) { o.pid_ = -1; }
    Child& operator=(Child&&) = delete;
    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    bool running() const;
    void stop();

private:
    pid_t pid_ = -1;
    Clock::time_point started_{};
};

class Desktop {
public:
    // Xvfb (w x h) and openbox; throws std::runtime_error when either cannot start.
    Desktop(int width, int height, const std::filesystem::path& scratch);
    ~Desktop();
    const std::string& display() const { return display_; }

    std::string xdotool(const std::vector<std::string>& args) const;
    // The first visible window whose name matches the regular expression, or "".
    std::string find_window(const std::string& name_regex) const;
    void click(int x, int y) const;
    void type(const std::string& text) const;
    void key(const std::string& keys) const;
    // The colour at (x, y) as 0xRRGGBB, or -1.
    long pixel(int x, int y) const;
    // The colours of `height` pixels down from (x, y), -1 where unknown.
    std::vector<long> column(int x, int y, int height) const;
    // The colours of `width` pixels right from (x, y), -1 where unknown.
    std::vector<long> row(int x, int y, int width) const;
    // The colours of a w x h area in rows, -1 where unknown.
    std::vector<long> area(int x, int y, int w, int h) const;
    // The whole screen as PNG.
    bool screenshot(const std::filesystem::path& png) const;

private:
    std::string display_;
    std::optional<Child> xvfb_, wm_;
};

// Polls done() every `step` until it holds or `timeout` passed.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout,
              std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Whether a colour is the brand's filled-button purple (a dark, red-blue tone).
bool is_brand_fill(long rgb);

// Whether a colour is a light surface (no splash or scrim over it).
bool is_light(long rgb);

// Resident memory (kB) of pid and every process below it, by command name.
std::map<std::string, long> resident_tree_kb(pid_t root);

}  // namespace tessal::tests::e2e
