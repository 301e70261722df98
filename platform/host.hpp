#pragma once
// What the logic asks of the running system beside files and sockets: its
// processor, random bytes, the process id and the names of threads.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace tessal::platform::host {

// The processor as the kernel names it ("x86_64", "aarch64", "i686"); none
// when the system does not say or names one of no other kind.
std::optional<std::string> machine();

// Fills `out` from the system's secure random source; throws std::system_error
// when it fails.
void fill_random(std::span<unsigned char> out);

unsigned long process_id();

// Names the calling thread as debuggers and process lists show it. The Linux
// kernel keeps 15 bytes: a longer name is cut there, on Windows too, so that
// the names agree.
void name_this_thread(const std::string& name);
// The calling thread's name as the system keeps it; "" when it has none.
std::string this_thread_name();

}  // namespace tessal::platform::host
