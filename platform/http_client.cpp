#include "platform/http_client.hpp"

#include <mutex>

#include <curl/curl.h>

namespace tessal::platform {

void start_http_client() {
    // curl's start-up is not thread-safe: the first caller does it for all.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long http_client_ssl_options() {
#ifdef _WIN32
    return CURLSSLOPT_REVOKE_BEST_EFFORT;
#else
    return 0;
#endif
}

}  // namespace tessal::platform
