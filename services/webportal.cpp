// The bridge's port rule, origin form, token, page script and request targets.
#include "services/webportal.hpp"

#include <cctype>

#include "core/address.hpp"
#include "core/text.hpp"
#include "platform/host.hpp"
#include "services/webportal/internal.hpp"

namespace tessal::services::webportal {

namespace text = tessal::core::text;
using json = nlohmann::json;

namespace {

using internal::PORT_MAX;

}  // namespace

// ---------------------------------------------------------------------------
// Port rule, origins, token, page script

std::optional<int> parse_vevivi_port(const json& raw, ParseVeviviPortOptions options) {
    // The answer for "no port given": 0 where the system may choose, otherwise none.
    auto auto_or_none = [&]() -> std::optional<int> {
        if (options.allow_auto) return 0;
        return std::nullopt;
    };
    if (raw.is_null() || (raw.is_boolean() && !raw.get<bool>())) return auto_or_none();
    if (raw.is_boolean()) return std::nullopt;
    long long port;
    if (raw.is_number_integer()) {
        // An unsigned JSON number may not fit a long long, so it is compared with PORT_MAX before
        // the cast. Negative numbers take the other branch and fail the range test at the end.
        if (raw.is_number_unsigned()) {
            auto u = raw.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(PORT_MAX)) return std::nullopt;
            port = static_cast<long long>(u);
        } else {
            port = raw.get<long long>();
        }
    } else {
        // Remaining kinds of value are judged by their text, which must be digits only once
        // trimmed, so "+80" and "80.5" are refused.
        std::string t = text::trim(raw.is_string() ? raw.get<std::string>() : text::text_of(raw));
        if (t.empty()) return auto_or_none();
        for (char c : t)
            if (c < '0' || c > '9') return std::nullopt;
        // Leading zeros do not count towards the length: "0018069" leaves five digits and gives
        // 18069. Refusing more than five keeps stoll from overflowing on long input.
        std::size_t first = t.find_first_not_of('0');
        if (first == std::string::npos) {
            port = 0;
        } else if (t.size() - first > 5) {
            return std::nullopt;
        } else {
            port = std::stoll(t.substr(first));
        }
    }
    // Five digits can still exceed PORT_MAX, and 0 is valid only with allow_auto, so the final
    // range is tested here for numbers and text alike.
    if (port == 0 && options.allow_auto) return 0;
    if (port >= 1 && port <= PORT_MAX) return static_cast<int>(port);
    return std::nullopt;
}

std::string serialized_origin(std::string_view url) { return core::address::serialized_origin(url); }

const std::string& vevivi_token() {
    // A function-local static is initialised once even when threads race to the first call, so all
    // callers see the same token and the reference stays valid.
    static const std::string token = [] {
        unsigned char bytes[16];
        platform::host::fill_random(bytes);
        static const char* hex = "0123456789abcdef";
        std::string t;
        for (unsigned char b : bytes) {
            // High half first, so byte 0xa7 adds "a7" and 16 bytes make 32 characters.
            t += hex[b >> 4];
            t += hex[b & 15];
        }
        return t;
    }();
    return token;
}

// The token is plain hex and the port a number, so neither needs escaping inside the script or the
// URL. In the page, undefined args are sent as {}, while an undefined callbackId is dropped by
// JSON.stringify and so is absent from the body.
std::string boot_js_for_port(int port) {
    std::string p = std::to_string(port);
    return "(function(){var p=" + p + ";var u=\"http://" + std::string(VEVIVI_HOST) + ":\"+p+\"" + VEVIVI_PATH + "?" +
           VEVIVI_TOKEN_PARAM + "=" + vevivi_token() +
           "\";window.__dazoVeviviHttp={port:p,url:u,post:function(method,args,callbackId){"
           "return fetch(u,{method:\"POST\",mode:\"cors\",cache:\"no-store\","
           "headers:{\"Content-Type\":\"application/json\"},"
           "body:JSON.stringify({method:method,args:(args===undefined?{}:args),callbackId:callbackId})});}};})();";
}

namespace detail {

std::string target_path(std::string_view target) {
    // An origin-form target is a path; an absolute-form one names its server first.
    const auto parts = core::address::split(target, true);
    // A target such as "//host/x" starts with a slash yet names a server, so it yields an empty
    // path, as does a target with neither a leading slash nor a scheme and server.
    if (target.starts_with("/")) return parts.netloc ? "" : parts.path;
    return parts.scheme.empty() || !parts.netloc ? "" : parts.path;
}

// The first parameter with the name wins. "?t" and "?t=" both give an empty string, whereas a
// missing name gives none.
std::optional<std::string> target_query_param(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (true) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        // The name is decoded before comparing, so "%74=ab" is found as "t". Splitting comes
        // first, which keeps an encoded "&" or "=" inside its value.
        if (text::percent_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : text::percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query = query.substr(amp + 1);
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace tessal::services::webportal
