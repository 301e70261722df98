/*
 * Names the thread that makes the call, so each thread names itself.
 */
#include <pthread.h>

#include "platform/thread_name.hpp"

namespace tessal::platform {

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace tessal::platform
