#pragma once
// Other processes as Windows shows them: the owners of listening TCP sockets
// (the IP Helper's tables), a process's executable, and a handle that pins
// one process so that ending it can never hit a reused id.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessal::platform::windows {

// Ids of the processes listening on the TCP port (IPv4 and IPv6), each once,
// in table order; empty when the tables cannot be read or name no owner.
std::vector<int> tcp_listener_pids(int port);

// The full path of a process's executable; none when it cannot be opened.
std::optional<std::string> process_image(int pid);

class PinnedProcess {
public:
    // None when the process is gone or may not be ended by us.
    static std::unique_ptr<PinnedProcess> open(int pid);
    ~PinnedProcess();
    PinnedProcess(const PinnedProcess&) = delete;
    PinnedProcess& operator=(const PinnedProcess&) = delete;
    // The executable of the pinned process itself.
    std::optional<std::string> image() const;
    // Ends it with the exit code; true when it is ended (or had ended).
    bool terminate(unsigned exit_code);
    // Whether it ends within the time.
    bool wait_ended(unsigned milliseconds);
    int pid() const { return pid_; }

private:
    PinnedProcess(void* handle, int pid) : handle_(handle), pid_(pid) {}
    void* handle_;
    int pid_;
};

}  // namespace tessal::platform::windows
