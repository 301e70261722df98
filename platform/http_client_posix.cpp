#include "platform/http_client.hpp"

#include <dlfcn.h>

#include <mutex>

#include <curl/curl.h>

namespace tessal::platform {

void start_http_client() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Debian's libcurl brings libssh2, and curl's start-up starts it, which
        // sets up OpenSSL's whole crypto library (about 3 MB resident) for SCP
        // and SFTP. The station speaks only http and https (its handles say
        // so), through GnuTLS: a first start without crypto leaves OpenSSL
        // cold, and curl's own start then finds libssh2 started.
        constexpr int NO_CRYPTO = 0x1;  // LIBSSH2_INIT_NO_CRYPTO
        using ssh_init = int (*)(int);
        if (auto init = reinterpret_cast<ssh_init>(dlsym(RTLD_DEFAULT, "libssh2_init"))) init(NO_CRYPTO);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

}  // namespace tessal::platform
