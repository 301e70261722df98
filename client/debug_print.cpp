/*
 * Hands each debug line to a replaceable function, by default one that writes to a duplicate of
 * descriptor 2. The duplicate is made at the first native_stderr call and kept, so that call has
 * to come before a redirection for the lines to bypass it.
 */
#include "client/debug_print.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace tessal::client {

namespace {

std::mutex& mu() {
    static std::mutex m;
    return m;
}

void print_native(std::string_view line) {
    std::string s(line);
    s.push_back('\n');
    const char* p = s.data();
    std::size_t left = s.size();
    while (left) {
        ssize_t n = ::write(native_stderr(), p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> fn = print_native;
    return fn;
}

}  // namespace

int native_stderr() {
    static const int fd = [] {
        int d = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        return d >= 0 ? d : 2;
    }();
    return fd;
}

void debug_print(std::string_view line) {
    // The function runs on a copy, outside the lock, so it may itself call debug_print or
    // set_debug_print without a deadlock.
    std::function<void(std::string_view)> fn;
    {
        std::lock_guard lk(mu());
        fn = sink();
    }
    if (fn) fn(line);
}

void set_debug_print(std::function<void(std::string_view)> fn) {
    std::lock_guard lk(mu());
    sink() = std::move(fn);
}

void reset_debug_print() { set_debug_print(print_native); }

}  // namespace tessal::client
