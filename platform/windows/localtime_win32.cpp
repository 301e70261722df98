/*
 * Breaks a time into local calendar fields, without localtime's shared buffer.
 */
#include "platform/localtime.hpp"

namespace tessal::platform {

std::tm local_time(std::time_t t) {
    std::tm tm{};
    ::localtime_s(&tm, &t);
    return tm;
}

}  // namespace tessal::platform
