#pragma once
// A serial line held as a C runtime descriptor on every system (on Windows
// the port's handle behind one), so that its holder keeps one form: opening
// and setting it up, discarding input, reading with a time-out, and the port
// names the system knows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessal::platform::serial {

enum class Parity { none, even, odd };

struct LineSettings {
    int baud = 9600;   // one of the known speeds
    int bytesize = 8;  // 5 to 8
    Parity parity = Parity::none;
    double stopbits = 1;  // 1, 1.5 or 2; termios has no 1.5 and uses the long stop
    bool rtscts = false;
    bool xonxoff = false;
};

enum class Fault { not_found, refused, other };
struct Failure {
    Fault kind = Fault::other;
    // The system's words: "[Errno 2] No such file or directory", "[WinError 5]".
    // Empty when the system gave none.
    std::string text;
};

// The rates a line is offered at, the same on every system: the classic
// termios table from 50 to 921600 bits per second.
bool known_speed(int baud);

// Opens the port for reading and writing, never as the controlling terminal;
// -1 and the failure when it cannot. COM10 and above open on Windows too.
int open_line(const std::string& port, Failure& failure);
// Sets the line up raw by `settings`. A failure to read the line's settings
// is Fault::other, one to change them Fault::refused; the line stays open.
std::optional<Failure> configure_line(int fd, const LineSettings& settings);
void close_line(int fd);
// Discards what came in and has not been read; the system's words on failure.
std::optional<std::string> discard_input(int fd);

struct Chunk {
    enum class State {
        data,     // `size` bytes were read
        quiet,    // nothing came within the wait
        again,    // interrupted: ask again
        hung_up,  // the device went away
        failed,   // `error` holds the system's words
    };
    State state = State::quiet;
    std::size_t size = 0;
    std::string error;
};
// Waits at most `wait` for bytes and reads what has come, up to buf's size.
Chunk read_chunk(int fd, std::span<std::uint8_t> buf, std::chrono::milliseconds wait);

// The names the system's serial library gives (on Windows the COM devices the
// system has names for). Throws std::runtime_error when it cannot list them.
std::vector<std::string> system_ports();

}  // namespace tessal::platform::serial
