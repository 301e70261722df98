/*
 * Passes both requests straight to the system; naming acts on the calling thread alone.
 */
#include <pthread.h>
#include <unistd.h>

#include "platform/this_process.hpp"

namespace tessal::platform {

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace tessal::platform
