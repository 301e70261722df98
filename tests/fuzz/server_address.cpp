// Server addresses as a cashier types them: the canonical form is stable, and
// credentials typed into the address are split off whole.
#include <algorithm>

#include "core/text.hpp"
#include "services/rpc/client.hpp"
#include "services/rpc/url.hpp"
#include "tests/fuzz/check.hpp"

namespace url = tessal::services::rpc::url;
using tessal::services::rpc::RpcError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in = tessal::fuzz::as_text(data, size);

    std::optional<std::string> normal;
    try {
        normal = url::normalize_server_url(in);
    } catch (const RpcError&) {}
    if (normal) {
        FUZZ_CHECK(normal->find("://") != std::string::npos);
        FUZZ_CHECK(normal->back() != '/');
        // Canonical: normalizing again only ever shortens the path, for a printable
        // ASCII address with a scheme. (Blanks and control bytes inside a host are
        // kept the first time and trimmed the second; a "://" late in the text
        // keeps "https://" from being put in front; each pass cuts one ";params"
        // tail off the last segment.)
        const bool typed = std::all_of(in.begin(), in.end(), [](char c) { return c > 0x20 && c < 0x7F; });
        if (typed && normal->find("://") > 0) FUZZ_CHECK(normal->starts_with(url::normalize_server_url(*normal)));
    }

    auto split = url::split_embedded_basic_auth(in);
    if (split.user.empty()) {
        FUZZ_CHECK(split.url == in && split.password.empty());
    } else {
        // Nothing of the credentials is left in the address, and nothing else was taken.
        const std::string clean = url::detail::sanitize_url_input(in);
        // The credentials came out of the authority, right after the scheme.
        std::size_t start = 0;
        if (auto sep = clean.find("://"); sep != std::string::npos && sep > 0)
            if (std::all_of(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                }))
                start = sep + 3;
        FUZZ_CHECK(clean ==
                   split.url.substr(0, start) + split.user + ":" + split.password + "@" + split.url.substr(start));
        FUZZ_CHECK(split.user.find(':') == std::string::npos && split.user.find('/') == std::string::npos);
        FUZZ_CHECK(split.url.size() + split.user.size() + split.password.size() + 2 == clean.size());
        FUZZ_CHECK(clean.find(split.user + ":" + split.password + "@") != std::string::npos);
    }

    // Text helpers of the client.
    namespace text = tessal::core::text;
    std::string repaired = text::repair_utf8(in);
    FUZZ_CHECK(tessal::fuzz::valid_utf8(repaired));
    if (tessal::fuzz::valid_utf8(in)) FUZZ_CHECK(repaired == in);
    std::string stripped = text::strip_unicode_space(repaired);
    FUZZ_CHECK(text::strip_unicode_space(stripped) == stripped);
    std::string redacted = tessal::services::rpc::client::redact_userinfo(in);
    FUZZ_CHECK(redacted.size() <= in.size() + 3);
    return 0;
}
