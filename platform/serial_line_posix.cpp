/*
 * Drives a serial line through termios and poll, and uses libserialport only to list port names. A
 * descriptor from open_line goes to configure_line for raw mode and speed, after which read_chunk
 * waits in poll and does one read per call. No state is kept between calls beyond a constant speed
 * table, so the caller owns the descriptor and closes it with close_line. System failures come
 * back as values carrying errno text, while a failed port listing throws.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <libserialport.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/serial_line.hpp"

namespace tessal::platform::serial {

namespace {

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

const std::map<int, speed_t>& speeds() {
    static const std::map<int, speed_t> table = {
        {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    return table;
}

Chunk chunk(Chunk::State state, std::size_t size = 0, std::string error = {}) {
    return Chunk{state, size, std::move(error)};
}

}  // namespace

bool known_speed(int baud) { return speeds().contains(baud); }

int open_line(const std::string& port, Failure& failure) {
    // O_NONBLOCK keeps open from waiting for a carrier signal, and later keeps a read from
    // blocking after poll.
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, since later library calls may change errno.
        const int err = errno;
        failure.kind = err == ENOENT                     ? Fault::not_found
                       : (err == EBUSY || err == EACCES) ? Fault::refused
                                                         : Fault::other;
        failure.text = errno_text(err);
    }
    return fd;
}

std::optional<Failure> configure_line(int fd, const LineSettings& s) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return Failure{Fault::other, errno_text(errno)};
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem control lines; CREAD turns the receiver on.
    t.c_cflag |= CLOCAL | CREAD;
    // cfmakeraw leaves the size at CS8, and the size is a multi-bit field: or-ing CS7 in without
    // clearing CSIZE would still give 8 bits.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // 7 bits gives index 2, CS7. A bytesize outside 5 to 8 would index outside the table.
    t.c_cflag |= sizes[s.bytesize - 5];
    if (s.parity == Parity::even) t.c_cflag |= PARENB;
    // PARODD only picks the kind of parity; PARENB is what turns it on.
    if (s.parity == Parity::odd) t.c_cflag |= PARENB | PARODD;
    if (s.stopbits != 1.0) t.c_cflag |= CSTOPB;
    if (s.rtscts) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (s.xonxoff) t.c_iflag |= IXON | IXOFF;
    // With both at 0, read returns at once with whatever is there; the waiting is left to poll in
    // read_chunk.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // Throws std::out_of_range for a rate that known_speed rejects, before the line has been
    // changed.
    const speed_t speed = speeds().at(s.baud);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return Failure{Fault::refused, errno_text(errno)};
    return std::nullopt;
}

void close_line(int fd) { ::close(fd); }

std::optional<std::string> discard_input(int fd) {
    if (::tcflush(fd, TCIFLUSH) != 0) return errno_text(errno);
    return std::nullopt;
}

Chunk read_chunk(int fd, std::span<std::uint8_t> buf, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // A negative wait makes poll block without limit.
    const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0) {
        if (errno == EINTR) return chunk(Chunk::State::again);
        return chunk(Chunk::State::failed, 0, errno_text(errno));
    }
    if (r == 0) return chunk(Chunk::State::quiet);
    // A hung-up line polls ready for ever and reads nothing.
    if (!(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return chunk(Chunk::State::hung_up);
    // POLLIN together with POLLHUP gets here, so bytes received before a hang-up are still
    // delivered.
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) return chunk(Chunk::State::data, static_cast<std::size_t>(n));
    // End of file; EIO is how a pty or USB adapter reports it.
    if (n == 0 || errno == EIO) return chunk(Chunk::State::hung_up);
    if (errno == EAGAIN || errno == EINTR) return chunk(Chunk::State::again);
    return chunk(Chunk::State::failed, 0, errno_text(errno));
}

std::vector<std::string> system_ports() {
    std::vector<std::string> names;
    sp_port** list = nullptr;
    sp_return r = sp_list_ports(&list);
    if (r != SP_OK) {
        char* msg = sp_last_error_message();
        // Copied into a string before the library's message is freed.
        std::string text = msg ? msg : "serial port enumeration failed";
        if (msg) sp_free_error_message(msg);
        throw std::runtime_error(text);
    }
    // The list ends with a null pointer. Names are copied out because the ports that own them are
    // freed below.
    for (sp_port** p = list; p && *p; ++p) {
        const char* n = sp_get_port_name(*p);
        names.emplace_back(n ? n : "");
    }
    sp_free_port_list(list);
    return names;
}

}  // namespace tessal::platform::serial
