/*
 * Puts a pipe in place of descriptors 1 and 2 and runs one reader thread that drains it into the
 * file and, line by line, into the earlier standard error. The reader and the callers share the
 * state in Impl: the mutex covers each read together with its writes, which lets sync tell when
 * the text has been passed on. The destructor syncs, puts the old descriptors back, wakes the
 * reader through a second pipe and joins it before it closes what the thread uses.
 */
#include "client/console_tee.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace tessal::client {

namespace {

void write_all(int fd, const char* p, std::size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // failures of a stream are ignored
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

struct ConsoleTee::Impl {
    // Both descriptors write into one pipe, so the file keeps the order in
    // which the two streams were written.
    int saved[2] = {-1, -1};  // descriptors 1 and 2 as they were
    int read_end = -1;
    int file = -1;
    int stop_pipe[2] = {-1, -1};
    // Cleared by the reader alone, under mu; after that sync no longer waits.
    bool open = true;
    // The unfinished last line, held until its newline comes or the reader ends.
    std::string pending;
    std::mutex mu;
    std::thread reader;

    // Lines go on to the previous standard error, the process's own log.
    int previous() const { return saved[1]; }

    void take(const char* data, std::size_t n) {
        if (file >= 0) write_all(file, data, n);
        pending.append(data, n);
        std::size_t start = 0;
        // With "ab\n\ncd" pending, "ab\n" is written, the empty line is skipped and "cd" stays for
        // the next call.
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (nl > start) {
                std::string line = pending.substr(start, nl - start);
                line.push_back('\n');
                write_all(previous(), line.data(), line.size());
            }
        }
        pending.erase(0, start);
    }

    void flush_partial() {
        if (pending.empty()) return;
        pending.push_back('\n');
        write_all(previous(), pending.data(), pending.size());
        pending.clear();
    }

    void run() {
        char buf[65536];
        while (open) {
            pollfd p[2] = {{read_end, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return;
            // Held across the read and the writes: otherwise sync could find the pipe empty while
            // the last bytes are still in buf.
            std::lock_guard lk(mu);
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::read(read_end, buf, sizeof buf);
                if (n > 0) {
                    take(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    flush_partial();
                    open = false;
                }
            }
            if (open && p[1].revents) {
                // Stopping: take what is left without waiting for more.
                ::fcntl(read_end, F_SETFL, ::fcntl(read_end, F_GETFL) | O_NONBLOCK);
                for (ssize_t n; (n = ::read(read_end, buf, sizeof buf)) > 0;) take(buf, static_cast<std::size_t>(n));
                flush_partial();
                open = false;
            }
        }
    }
};

ConsoleTee::ConsoleTee(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
    auto& m = *impl_;
    // The log may hold what the server and the page said: its owner's alone.
    m.file = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (m.file < 0) throw Error("cannot open " + file.string() + ": " + std::strerror(errno));
    ::fchmod(m.file, 0600);
    int p[2];
    if (::pipe2(m.stop_pipe, O_CLOEXEC) != 0 || ::pipe2(p, O_CLOEXEC) != 0) {
        ::close(m.file);
        throw Error(std::string("pipe: ") + std::strerror(errno));
    }
    // Text still buffered belongs to the old descriptors; flushed after the redirection it would
    // end up in the file.
    std::fflush(stdout);
    std::fflush(stderr);
    m.read_end = p[0];
    for (int fd = 1; fd <= 2; ++fd) {
        // The lower bound of 3 keeps the copies clear of the standard descriptors.
        m.saved[fd - 1] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::dup2(p[1], fd);
    }
    ::close(p[1]);
    m.reader = std::thread([&m] { m.run(); });
}

ConsoleTee::~ConsoleTee() {
    auto& m = *impl_;
    sync();
    for (int fd = 1; fd <= 2; ++fd) ::dup2(m.saved[fd - 1], fd);
    // A child process that inherited descriptor 1 or 2 can hold the pipe open, so end of file may
    // not come; this byte ends the reader regardless.
    char c = 1;
    write_all(m.stop_pipe[1], &c, 1);
    // The reader uses saved[1], read_end and the file until it ends, so they are closed only after
    // the join.
    m.reader.join();
    for (int s : m.saved) ::close(s);
    ::close(m.read_end);
    ::close(m.stop_pipe[0]);
    ::close(m.stop_pipe[1]);
    if (m.file >= 0) ::close(m.file);
}

void ConsoleTee::sync() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    auto& m = *impl_;
    // A bound on the polling, since a writer that never pauses could keep the pipe from being seen
    // empty.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard lk(m.mu);
            int left = 0;
            if (!m.open || ::ioctl(m.read_end, FIONREAD, &left) != 0 || left == 0) return;
        }
        if (std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ConsoleTee::close_file() {
    sync();
    auto& m = *impl_;
    // take tests the descriptor under the same lock, so it never writes to a closed one.
    std::lock_guard lk(m.mu);
    if (m.file >= 0) ::close(m.file);
    m.file = -1;
}

}  // namespace tessal::client
