/*
 * Lets two processes on one data folder talk through a single file. A process that fails to get
 * the lock from claim can call request_show, which writes and closes the file; inotify reports
 * that close to the ShowRequestWatch of the other process. There arm waits on the loop for one
 * readiness, drain reads the events and runs the callback, and arm waits again.
 */
#include "launcher/instance.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/logging.hpp"
#include "core/paths.hpp"

namespace tessal::launcher::instance {

namespace fs = std::filesystem;

namespace {
constexpr core::logging::ModuleLogger log{"launcher.instance"};
}  // namespace

bool starts_station(const client::host::Args& args) {
    return args.empty() || (args.size() == 1 && args[0] == "--debug");
}

fs::path resolve_data_dir(const client::host::Environment& env) {
    auto it = env.find("VEXL_APP_STORAGE_DATA");
    if (it == env.end() || it->second.empty()) {
        auto folders = client::host::default_folders(env);
        // The value the host gives the logic; a variable already set stays.
        ::setenv("VEXL_APP_STORAGE_DATA", (folders.application_support / "data").c_str(), 0);
    }
    return core::paths::data_dir();
}

Claim claim(const fs::path& data_dir) {
    Claim c{.data_dir = data_dir};
    try {
        fs::create_directories(data_dir);
        c.lock = services::webportal::acquire_instance_lock(data_dir.string());
    } catch (const std::exception& e) {
        // Keeping the reason here lets held_elsewhere tell a failure from a null lock.
        c.error = e.what();
    }
    return c;
}

bool request_show(const fs::path& data_dir) {
    fs::path path = data_dir / SHOW_REQUEST_NAME;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string pid = std::to_string(::getpid()) + "\n";
    bool ok = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    // The watcher acts on the close of a written file.
    return ::close(fd) == 0 && ok;
}

ShowRequestWatch::ShowRequestWatch(asio::io_context& loop, fs::path data_dir, std::function<void()> on_request)
    : dir_(std::move(data_dir)), on_request_(std::move(on_request)), fd_(loop) {
    // Non-blocking mode matters because drain reads until nothing is left; a blocking read would
    // stall the loop there.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        log().warning("无法监视显示窗口请求: %s", std::strerror(errno));
        return;
    }
    if (::inotify_add_watch(fd, dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        log().warning("无法监视显示窗口请求 %s: %s", dir_.string(), std::strerror(errno));
        ::close(fd);
        return;
    }
    fd_.assign(fd);
    std::error_code ec;
    // Removal follows the watch: a request landing in between already has its event queued and
    // still counts.
    fs::remove(dir_ / SHOW_REQUEST_NAME, ec);
    arm();
}

ShowRequestWatch::~ShowRequestWatch() {
    *alive_ = false;
    std::error_code ec;
    fd_.close(ec);
}

void ShowRequestWatch::arm() {
    // A completed wait may still be queued without an error when the watch is destroyed, so the
    // handler tests this before touching members.
    std::weak_ptr<bool> alive = alive_;
    fd_.async_wait(asio::posix::stream_descriptor::wait_read, [this, alive](const std::error_code& ec) {
        if (ec || alive.expired()) return;
        drain();
        arm();
    });
}

void ShowRequestWatch::drain() {
    bool requested = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd_.native_handle(), buf, sizeof buf);
        if (n <= 0) break;
        // Records vary in length: "tessal.show" is padded with nulls to 16 bytes, so with the
        // 16-byte header the step is 32, while strnlen yields 11 characters.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            std::string_view name(ev->name, ev->len ? ::strnlen(ev->name, ev->len) : 0);
            if (name == SHOW_REQUEST_NAME) requested = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    if (!requested) return;
    std::error_code ec;
    // Deleted before the callback, so a request made meanwhile leaves a new file and event.
    // Several requests drained together give one call.
    fs::remove(dir_ / SHOW_REQUEST_NAME, ec);
    // An exception escaping here would skip the next arm and end the watch.
    try {
        if (on_request_) on_request_();
    } catch (...) {
        log().exception("显示窗口请求处理失败");
    }
}

}  // namespace tessal::launcher::instance
