#pragma once
// The speed of a serial line as a plain number of bits per second, any rate
// the driver takes (not only the classic table), leaving every other line
// setting as it stands.
#include <optional>

namespace tessal::platform {

// 0 on success, else the errno of the failure.
int set_serial_speed(int fd, int baud);
// The line's output speed, or none when it cannot be read.
std::optional<int> serial_speed(int fd);

}  // namespace tessal::platform
