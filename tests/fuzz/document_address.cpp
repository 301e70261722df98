// The printFile document's address (the account's base address, a NUL, the
// page's "url"): an address given is on the base's server as the address
// reader and libcurl both read it, is handed on in the reader's own form, and
// given again it comes back unchanged; "//host" is never taken.
#include <curl/curl.h>

#include <memory>

#include "core/address.hpp"
#include "core/text.hpp"
#include "services/rpc/download.hpp"
#include "tests/fuzz/check.hpp"
#include "tests/fuzz/curl_part.hpp"

namespace address = tessal::core::address;
namespace dl = tessal::services::rpc::download;

using tessal::fuzz::curl_part;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [base_text, url_text] = tessal::fuzz::head_and_rest(tessal::fuzz::as_text(data, size));
    const std::string base(base_text), url(url_text);
    const std::string got = dl::detail::document_address(base, url);

    const std::string typed = tessal::core::text::trim(url);
    if (typed.size() >= 2 && (typed[0] == '/' || typed[0] == '\\') && (typed[1] == '/' || typed[1] == '\\'))
        FUZZ_CHECK(got.empty());
    if (got.empty()) return 0;

    // The base as the account keeps it, without its trailing "/".
    std::string base_form = tessal::core::text::trim(base);
    while (base_form.ends_with('/')) base_form.pop_back();
    const auto b = address::parse(base_form);
    FUZZ_CHECK(b && (b->scheme == "http" || b->scheme == "https"));
    const auto u = address::parse(got);
    FUZZ_CHECK(u && u->same_origin(*b) && !u->fragment);
    FUZZ_CHECK(u->request_address() == got);
    for (unsigned char c : got) FUZZ_CHECK(c > 0x20 && c < 0x7F);
    // The address given is a full one of the same server: taken as it is.
    FUZZ_CHECK(dl::detail::document_address(base, got) == got);

    // What libcurl connects to is the server that was checked.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> c(curl_url(), curl_url_cleanup);
    if (curl_url_set(c.get(), CURLUPART_URL, got.c_str(), 0) != CURLUE_OK) return 0;
    FUZZ_CHECK(curl_part(c.get(), CURLUPART_SCHEME) == b->scheme);
    FUZZ_CHECK(curl_part(c.get(), CURLUPART_HOST) == b->host);
    FUZZ_CHECK(curl_part(c.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) == std::to_string(b->effective_port()));
    return 0;
}
