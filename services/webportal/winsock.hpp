#pragma once
// The bridge's Winsock helpers; sockets are kept as ints like descriptors
// (their handle values fit).
#include <string>

namespace tessal::services::webportal::internal {

// Starts Winsock once for the process.
void ensure_winsock();
[[noreturn]] void throw_socket_error(const char* what);
int close_socket(int fd);
// A TCP or UDP IPv4 socket that children do not inherit.
int new_socket(int type);

}  // namespace tessal::services::webportal::internal
