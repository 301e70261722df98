// The address reader with libcurl's URL API as a second reader: an address we
// take is handed on in a form that libcurl either refuses or reads as the
// same scheme, host, port and credentials, and reading that form again changes
// nothing. (libcurl refuses some hosts the URL standard takes, "a!b" for one;
// such a request fails, it never goes elsewhere.)
#include <curl/curl.h>

#include <memory>

#include "core/address.hpp"
#include "tests/fuzz/check.hpp"
#include "tests/fuzz/curl_part.hpp"

namespace address = tessal::core::address;

using tessal::fuzz::curl_part;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);
    const address::Reading r = address::read(in);
    FUZZ_CHECK(r.url.has_value() == (r.refusal == address::Refusal::none));
    if (!r.url) {
        FUZZ_CHECK(address::serialized_origin(in).empty());
        return 0;
    }
    const address::Url& u = *r.url;
    const std::string href = u.href();
    for (unsigned char c : href) FUZZ_CHECK(c > 0x20 && c < 0x7F);
    FUZZ_CHECK(u.path.starts_with("/"));
    const std::string origin = address::serialized_origin(in);
    FUZZ_CHECK(origin.empty() || origin == u.origin());
    const auto again = address::parse(href);
    FUZZ_CHECK(again && again->href() == href && again->same_origin(u));

    if (u.scheme != "http" && u.scheme != "https") return 0;  // this libcurl speaks no WebSocket
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> c(curl_url(), curl_url_cleanup);
    if (curl_url_set(c.get(), CURLUPART_URL, u.request_address().c_str(), 0) != CURLUE_OK) return 0;
    FUZZ_CHECK(curl_part(c.get(), CURLUPART_SCHEME) == u.scheme);
    FUZZ_CHECK(curl_part(c.get(), CURLUPART_HOST) == u.host);
    FUZZ_CHECK(curl_part(c.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) == std::to_string(u.effective_port()));
    FUZZ_CHECK(curl_part(c.get(), CURLUPART_USER) == u.username);
    FUZZ_CHECK(curl_part(c.get(), CURLUPART_PASSWORD) == u.password);
    return 0;
}
