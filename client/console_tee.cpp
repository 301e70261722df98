#include "client/console_tee.hpp"

#include <fcntl.h>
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
    struct Stream {
        int fd = -1;        // 1 or 2
        int previous = -1;  // where the stream went before
        int read_end = -1;
        bool open = true;
        std::string pending;
    };
    Stream streams[2];
    int file = -1;
    int stop_pipe[2] = {-1, -1};
    std::mutex mu;
    std::thread reader;

    void forward_lines(Stream& s, const char* data, std::size_t n) {
        s.pending.append(data, n);
        std::size_t start = 0;
        for (std::size_t nl; (nl = s.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (nl > start) {
                std::string line = s.pending.substr(start, nl - start);
                line.push_back('\n');
                write_all(s.previous, line.data(), line.size());
            }
        }
        s.pending.erase(0, start);
    }

    void flush_partial(Stream& s) {
        if (s.pending.empty()) return;
        s.pending.push_back('\n');
        write_all(s.previous, s.pending.data(), s.pending.size());
        s.pending.clear();
    }

    // Reads what one stream has; false at its end.
    bool pump(Stream& s) {
        char buf[65536];
        ssize_t n = ::read(s.read_end, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) {
            flush_partial(s);
            return false;
        }
        if (file >= 0) write_all(file, buf, static_cast<std::size_t>(n));
        forward_lines(s, buf, static_cast<std::size_t>(n));
        return true;
    }

    void run() {
        for (;;) {
            pollfd p[3] = {{streams[0].read_end, POLLIN, 0}, {streams[1].read_end, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
            if (!streams[0].open) p[0].fd = -1;
            if (!streams[1].open) p[1].fd = -1;
            if (!streams[0].open && !streams[1].open) return;
            int r = ::poll(p, 3, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return;
            std::lock_guard lk(mu);
            for (int i = 0; i < 2; ++i)
                if (streams[i].open && (p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    streams[i].open = pump(streams[i]);
            if (p[2].revents) {
                // Stopping: take what is left without waiting for more.
                for (auto& s : streams) {
                    if (!s.open) continue;
                    ::fcntl(s.read_end, F_SETFL, ::fcntl(s.read_end, F_GETFL) | O_NONBLOCK);
                    for (;;) {
                        char buf[65536];
                        ssize_t n = ::read(s.read_end, buf, sizeof buf);
                        if (n <= 0) break;
                        if (file >= 0) write_all(file, buf, static_cast<std::size_t>(n));
                        forward_lines(s, buf, static_cast<std::size_t>(n));
                    }
                    flush_partial(s);
                    s.open = false;
                }
                return;
            }
        }
    }
};

ConsoleTee::ConsoleTee(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
    auto& m = *impl_;
    m.file = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m.file < 0) throw Error("cannot open " + file.string() + ": " + std::strerror(errno));
    if (::pipe2(m.stop_pipe, O_CLOEXEC) != 0) {
        ::close(m.file);
        throw Error(std::string("pipe: ") + std::strerror(errno));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
        auto& s = m.streams[i];
        s.fd = i + 1;
        s.previous = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
        s.read_end = p[0];
        ::dup2(p[1], s.fd);
        ::close(p[1]);
    }
    m.reader = std::thread([&m] { m.run(); });
}

ConsoleTee::~ConsoleTee() {
    auto& m = *impl_;
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    std::cerr.flush();
    sync();
    for (auto& s : m.streams) ::dup2(s.previous, s.fd);
    char c = 1;
    write_all(m.stop_pipe[1], &c, 1);
    m.reader.join();
    for (auto& s : m.streams) {
        ::close(s.previous);
        ::close(s.read_end);
    }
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
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard lk(m.mu);
            int left = 0;
            for (auto& s : m.streams) {
                int n = 0;
                if (s.open && ::ioctl(s.read_end, FIONREAD, &n) == 0) left += n;
            }
            if (left == 0) return;
        }
        if (std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ConsoleTee::close_file() {
    sync();
    auto& m = *impl_;
    std::lock_guard lk(m.mu);
    if (m.file >= 0) ::close(m.file);
    m.file = -1;
}

}  // namespace tessal::client
