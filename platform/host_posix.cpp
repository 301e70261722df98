// The running system's processor, random bytes and thread names on Linux.
#include <pthread.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/host.hpp"

namespace tessal::platform::host {

std::optional<std::string> machine() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.machine);
}

// getrandom() may deliver fewer bytes than asked for, or be interrupted by a signal, so the loop
// continues at `got` until the span is full. An empty span makes no call.
void fill_random(std::span<unsigned char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

// The kernel's limit is 16 bytes with the closing zero. pthread_setname_np() refuses a longer name
// instead of cutting it, hence the cut here.
void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

std::string this_thread_name() {
    char name[32] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "";
    return name;
}

}  // namespace tessal::platform::host
