#pragma once
// The calendar fields of a moment in the time zone the system is set to,
// safe to call from any thread.
#include <chrono>
#include <ctime>

namespace tessal::platform {

std::tm local_time(std::time_t t);

inline std::tm local_time(std::chrono::system_clock::time_point tp) {
    return local_time(std::chrono::system_clock::to_time_t(tp));
}

}  // namespace tessal::platform
