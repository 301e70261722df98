// The login form's server address (the protocol chosen, a NUL, the text typed)
// as the form reads it: the dropdown alone decides the protocol, nothing is
// added to what was typed, and the base address the form then makes is one
// the address reader takes, on that protocol (https for the vendor's hosts),
// with no credentials left in it once they were split off.
#include "core/address.hpp"
#include "core/text.hpp"
#include "services/rpc/client.hpp"
#include "services/rpc/url.hpp"
#include "tests/fuzz/check.hpp"
#include "views/login/hostentries.hpp"

namespace address = tessal::core::address;
namespace url = tessal::services::rpc::url;
namespace hostentries = tessal::views::login::hostentries;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [protocol, typed] = tessal::fuzz::head_and_rest(tessal::fuzz::as_text(data, size));
    auto f = hostentries::build_hostentries();
    if (protocol.empty()) f.scheme->set_value(std::nullopt);
    else f.scheme->set_value(std::string(protocol));

    // The protocol the form takes with this dropdown, whatever is typed.
    f.host->set_value(std::string("x"));
    const std::string chosen = f.raw_url();
    FUZZ_CHECK(chosen == "http://x" || chosen == "https://x");
    const std::string scheme = chosen.substr(0, chosen.size() - 1);

    f.host->set_value(std::string(typed));
    const std::string raw = f.raw_url();
    if (raw.empty()) return 0;
    FUZZ_CHECK(raw.starts_with(scheme));
    const std::string rest = raw.substr(scheme.size());
    FUZZ_CHECK(!rest.empty() && rest[0] != '/' && tessal::core::text::trim(typed).ends_with(rest));

    const url::SplitBasicAuth split = url::split_embedded_basic_auth(raw);
    std::string base;
    try {
        base = url::normalize_server_url(split.url);
    } catch (const tessal::services::rpc::RpcError&) {
        return 0;
    }
    const auto b = address::parse(base);
    FUZZ_CHECK(b && (b->scheme == "http" || b->scheme == "https"));
    const bool vendor = b->host == url::VENDOR_DOMAIN || b->host.ends_with("." + std::string(url::VENDOR_DOMAIN));
    FUZZ_CHECK(base.starts_with(scheme) || (vendor && b->scheme == "https"));
    if (!split.user.empty()) FUZZ_CHECK(b->username.empty() && b->password.empty());
    return 0;
}
