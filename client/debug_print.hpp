#pragma once
// The client's debug output. On by default (to the standard error the process
// started with, so that it never lands in the logic's console.log); start-up
// turns it off unless the client was given "--debug".
#include <functional>
#include <string_view>

namespace tessal::client {

void debug_print(std::string_view line);
// Empty: print nothing.
void set_debug_print(std::function<void(std::string_view)> fn);
// Back to printing on the process's own standard error.
void reset_debug_print();
// The descriptor debug lines go to (a copy of standard error made before any
// redirection).
int native_stderr();

}  // namespace tessal::client
