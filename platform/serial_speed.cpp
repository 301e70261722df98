#include "platform/serial_speed.hpp"

// The kernel's own termios2: it carries the speed as a number (BOTHER).
// It cannot share a source file with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace tessal::platform {

int set_serial_speed(int fd, int baud) {
    if (baud <= 0) return EINVAL;
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = static_cast<speed_t>(baud);
    t.c_ispeed = static_cast<speed_t>(baud);
    if (::ioctl(fd, TCSETS2, &t) != 0) return errno;
    return 0;
}

std::optional<int> serial_speed(int fd) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
    return static_cast<int>(t.c_ospeed);
}

}  // namespace tessal::platform
