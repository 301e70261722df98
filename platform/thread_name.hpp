#pragma once
// The name a debugger and the process list show for the calling thread.
// Linux keeps the first 15 bytes; Windows before 10 1607 keeps none.

namespace tessal::platform {

void name_this_thread(const char* name);

}  // namespace tessal::platform
