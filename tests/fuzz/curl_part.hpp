#pragma once
// One part of an address as libcurl's own reader sees it ("" when it has none).
#include <string>

#include <curl/curl.h>

namespace tessal::fuzz {

inline std::string curl_part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || !out) return "";
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace tessal::fuzz
