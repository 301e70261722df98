#pragma once
// The running process: its id, and the name a debugger and the process list
// show for the calling thread (Linux keeps its first 15 bytes; Windows before
// 10 1607 keeps none).

namespace tessal::platform {

unsigned long process_id();
void name_this_thread(const char* name);

}  // namespace tessal::platform
