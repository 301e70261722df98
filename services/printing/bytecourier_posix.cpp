// The transports' POSIX road: serial lines, device files and CUPS (loaded on
// first use); bytecourier_win32.cpp holds the Windows one.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/tempfile.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/serial_speed.hpp"
#include "services/printing/bytecourier.hpp"

namespace tessal::services::printing::bytecourier {

namespace text = tessal::core::text;
using Clock = std::chrono::steady_clock;
using detail::remaining_ms;
using detail::wait_of;

namespace {

constexpr core::logging::ModuleLogger log{"services.printing.bytecourier"};

// The error of a failed delivery, with the system error kept as its cause.
// templ: already translated.
[[noreturn]] void fail_with(const std::string& message, int err, const std::string& reason) {
    ErrorKind kind = ErrorKind::other;
    if (err == ETIMEDOUT) kind = ErrorKind::timeout;
    else if (err == ECONNREFUSED || err == EACCES || err == EPERM) kind = ErrorKind::refused;
    else if (err == ENOENT || err == ENODEV || err == ENXIO) kind = ErrorKind::not_found;
    try {
        throw std::system_error(err, std::generic_category(), reason);
    } catch (...) {
        std::throw_with_nested(Error(message, kind));
    }
}

[[noreturn]] void fail_os(const std::string& templ, const std::string& target, int err, const std::string& what = {}) {
    const std::string reason = what.empty() ? std::strerror(err) : what;
    fail_with(text::fmt(templ, target, reason), err, reason);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Writes everything to a non-blocking device; each wait for room lasts at
// most `wait`. Returns 0 or the errno of the failure (ETIMEDOUT when it stalled);
// `done` counts the bytes handed over either way.
int write_all(int fd, std::span<const std::uint8_t> data, std::chrono::milliseconds wait, std::size_t& done) {
    done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) return ETIMEDOUT;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) return EIO;
    }
    return 0;
}

// ---- CUPS client library, loaded on first use ----

struct CupsOption {
    char* name;
    char* value;
};

struct LibCups {
    void* handle = nullptr;
    int (*cupsAddOption)(const char*, const char*, int, CupsOption**) = nullptr;
    int (*cupsPrintFile)(const char*, const char*, const char*, int, CupsOption*) = nullptr;
    void (*cupsFreeOptions)(int, CupsOption*) = nullptr;
    const char* (*cupsLastErrorString)() = nullptr;
    int (*cupsLastError)() = nullptr;  // the IPP status; optional, the text serves without it
};

// The statuses libcups gives when no scheduler answers on its socket and for a
// queue the scheduler does not have: both read "No such file or directory".
constexpr int IPP_NOT_FOUND = 0x0406;
constexpr int IPP_INTERNAL_ERROR = 0x0500;
constexpr int IPP_SERVICE_UNAVAILABLE = 0x0503;

std::atomic<LibCups*> LIBCUPS{nullptr};
std::mutex cups_api_lock;

template <class F>
void bind(void* handle, const char* name, F& out) {
    void* sym = ::dlsym(handle, name);
    if (!sym) {
        const char* err = ::dlerror();
        throw Error(text::fmt(_("libcups not found (install cups-client): %s"), err ? err : name));
    }
    out = reinterpret_cast<F>(sym);
}

LibCups& libcups() {
    if (LibCups* lib = LIBCUPS.load(std::memory_order_acquire)) return *lib;
    std::lock_guard lock(cups_api_lock);
    if (LibCups* lib = LIBCUPS.load(std::memory_order_acquire)) return *lib;
    std::string last_error = "unresolved";
    for (const auto& name : detail::libcups_names()) {
        void* handle = ::dlopen(name.c_str(), RTLD_NOW);
        if (!handle) {
            if (const char* e = ::dlerror()) last_error = e;
            continue;
        }
        auto lib = std::make_unique<LibCups>();
        lib->handle = handle;
        bind(handle, "cupsAddOption", lib->cupsAddOption);
        bind(handle, "cupsPrintFile", lib->cupsPrintFile);
        bind(handle, "cupsFreeOptions", lib->cupsFreeOptions);
        bind(handle, "cupsLastErrorString", lib->cupsLastErrorString);
        lib->cupsLastError = reinterpret_cast<int (*)()>(::dlsym(handle, "cupsLastError"));
        LibCups* ready = lib.release();  // lives for the process
        LIBCUPS.store(ready, std::memory_order_release);
        return *ready;
    }
    throw Error(text::fmt(_("libcups not found (install cups-client): %s"), last_error));
}

}  // namespace

namespace detail {

std::vector<std::string>& libcups_names() {
    static std::vector<std::string> names{"libcups.so.2", "libcups.so", "libcups.dylib"};
    return names;
}

bool libcups_loaded() { return LIBCUPS.load() != nullptr; }

std::string send_serial(const std::string& port, std::span<const std::uint8_t> data, int baudrate, double timeout) {
    const auto wait = wait_of(timeout);
    // Never O_CREAT: a missing port must fail, not become a regular file.
    Fd dev;
    dev.fd = ::open(port.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (dev.fd < 0) fail_os(_("Serial RAW failed %s: %s"), port, errno);
    if (::isatty(dev.fd)) {
        // The line keeps the format, flow control and speed it was given
        // elsewhere; only a speed configured for this device is applied. Output
        // processing is turned off so the job's bytes (0x0A above all) reach the
        // printer as they are.
        termios t{};
        if (::tcgetattr(dev.fd, &t) != 0) fail_os(_("Serial RAW failed %s: %s"), port, errno);
        if (t.c_oflag & OPOST) {
            t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            if (::tcsetattr(dev.fd, TCSANOW, &t) != 0) fail_os(_("Serial RAW failed %s: %s"), port, errno);
        }
        if (baudrate > 0)
            if (int err = platform::set_serial_speed(dev.fd, baudrate))
                fail_os(_("Serial RAW failed %s: %s"), port, err);
    }
    std::size_t written = 0;
    if (int err = write_all(dev.fd, data, wait, written)) fail_os(_("Serial RAW failed %s: %s"), port, err);
    if (::isatty(dev.fd)) {
        // Let the line take the bytes, but never wait on a stuck device for ever.
        const auto deadline = Clock::now() + wait;
        for (;;) {
            int outq = 0;
            if (::ioctl(dev.fd, TIOCOUTQ, &outq) != 0 || outq == 0) break;
            if (remaining_ms(deadline) == 0) {
                ::tcflush(dev.fd, TCOFLUSH);
                fail_os(_("Serial RAW failed %s: %s"), port, ETIMEDOUT);
            }
            ::usleep(2000);
        }
    }
    if (::close(dev.release()) != 0 && errno != EINTR) fail_os(_("Serial RAW failed %s: %s"), port, errno);
    log().info("ESC/POS 已投递 → serial:%s (%s bytes)", port, data.size());
    return port;
}

std::string send_file(const std::string& path, std::span<const std::uint8_t> data, double timeout) {
    Fd dev;
    dev.fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (dev.fd < 0) fail_os(_("Device file RAW failed %s: %s"), path, errno);
    std::size_t written = 0;
    if (int err = write_all(dev.fd, data, wait_of(timeout), written))
        fail_os(_("Device file RAW failed %s: %s"), path, err);
    if (::close(dev.release()) != 0 && errno != EINTR) fail_os(_("Device file RAW failed %s: %s"), path, errno);
    log().info("ESC/POS 已投递 → %s (%s bytes)", path, data.size());
    return path;
}

std::string send_cups_raw(const std::string& printer, std::span<const std::uint8_t> data) {
    if (printer.empty()) throw Error(_("CUPS RAW requires a printer queue name"), ErrorKind::invalid);
    core::TempFile file(".bin", "dazo_escpos_");
    try {
        file.write(data);
    } catch (const Error& e) {
        try {
            throw std::system_error(EIO, std::generic_category(), e.what());
        } catch (...) {
            std::throw_with_nested(Error(text::fmt(_("CUPS RAW failed: %s"), e.what())));
        }
    }
    core::trace::mark("cups.file");
    int job = cups_submit_file(printer, file.path().string(), "dazo_escpos", {.raw = true});
    core::trace::mark("cups.submitted");
    file.remove();
    log().info("ESC/POS 已投递 → cupsraw:%s (%s bytes, job=%s)", printer, data.size(), job);
    return printer;
}

// No port device without Windows: the write fails as a missing port would.
std::string send_win_port(const std::string& port, std::span<const std::uint8_t>) {
    const std::string device = port_device_path(port);
    if (device.empty()) throw Error(_("Windows printer port is empty"), ErrorKind::invalid);
    throw Error(text::fmt(_("Open port failed %s (err=%s)"), device, 0));
}
}  // namespace detail

int cups_submit_file(const std::string& printer, const std::string& filename, const std::string& title,
                     const CupsSubmitFileOptions& options) {
    LibCups& lib = libcups();  // before the lock: loading takes it itself
    int job = 0;
    {
        std::lock_guard lock(cups_api_lock);
        int count = 0;
        CupsOption* opts = nullptr;
        if (options.raw) count = lib.cupsAddOption("raw", "true", count, &opts);
        job = lib.cupsPrintFile(printer.c_str(), filename.c_str(), title.empty() ? "dazo" : title.c_str(), count,
                                count ? opts : nullptr);
        if (count) lib.cupsFreeOptions(count, opts);
    }
    if (job <= 0) {
        const char* err = lib.cupsLastErrorString();
        std::string why = (err && *err) ? std::string(err) : std::to_string(job);
        const int status = lib.cupsLastError ? lib.cupsLastError() : 0;
        // The library's words name no cause a cashier can act on; they stay in the log.
        log().warning("CUPS 提交失败 printer=%s status=%s: %s", printer, status, why);
        if (status == IPP_NOT_FOUND || status == IPP_INTERNAL_ERROR || status == IPP_SERVICE_UNAVAILABLE)
            throw Error(
                text::fmt(_("CUPS print failed: the print service is not running or has no queue named %s"), printer),
                ErrorKind::not_found);
        throw Error(text::fmt(_("CUPS print failed: %s"), why));
    }
    return job;
}

}  // namespace tessal::services::printing::bytecourier
