// The update dialog's plan for an update server's reply (a platform, a NUL,
// the reply; the reply is also tried as the download link itself): a link is
// offered only whole and only as an https address the address reader takes
// (the App Store's hosts on iOS; on Android also the store's own scheme), a
// plain http link never, and a plan without a link says why. The store
// matching agrees with the reader's host; the release notes lose every tag.
#include "core/address.hpp"
#include "services/upgradeclock.hpp"
#include "tests/fuzz/check.hpp"

namespace address = tessal::core::address;
namespace uc = tessal::services::upgradeclock;
namespace detail = tessal::services::upgradeclock::detail;

namespace {

bool host_in(const std::string& host, const std::vector<std::string>& hints) {
    for (const std::string& h : hints)
        if (!h.ends_with("://") && (host == h || host.ends_with("." + h))) return true;
    return false;
}

void check_plan(std::string_view platform, const std::optional<uc::ReleaseLatest>& latest) {
    const uc::UpgradePlan plan = uc::upgrade_plan(platform, latest);
    FUZZ_CHECK(plan.open_url == !plan.url.empty());
    FUZZ_CHECK(plan.open_url == !plan.primary_label.empty());
    const std::string link = latest ? latest->download_url : "";
    const auto u = address::parse(link);
    const bool web = u && (u->scheme == "http" || u->scheme == "https");
    if (!plan.open_url) {
        FUZZ_CHECK(!plan.hint.empty());
        return;
    }
    FUZZ_CHECK(plan.url == link);
    if (platform == "android" && address::split(link).scheme == "market") {
        FUZZ_CHECK(detail::url_matches(link, detail::ANDROID_STORE_HINTS));
        return;
    }
    FUZZ_CHECK(web && u->scheme == "https" && !u->host.empty());
    if (platform == "ios") FUZZ_CHECK(host_in(u->host, detail::IOS_STORE_HINTS));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [platform, reply] = tessal::fuzz::head_and_rest(tessal::fuzz::as_text(data, size));
    const auto result = tessal::services::upgradecheck::detail::judge_body(reply);
    check_plan(platform, result.latest);
    check_plan(platform, uc::ReleaseLatest{.version = "1", .download_url = std::string(reply)});
    check_plan(platform, std::nullopt);

    // Store links: a host matches a hint, or is below one, as the reader reads it.
    const std::string link(reply);
    const auto u = address::parse(link);
    const bool web = u && (u->scheme == "http" || u->scheme == "https");
    for (const auto* hints : {&detail::IOS_STORE_HINTS, &detail::ANDROID_STORE_HINTS}) {
        const bool by_scheme = !web && address::split(link).scheme == "market" && hints == &detail::ANDROID_STORE_HINTS;
        FUZZ_CHECK(detail::url_matches(link, *hints) == (by_scheme || (web && host_in(u->host, *hints))));
    }

    if (result.latest) {
        const std::string notes = detail::strip_html(result.latest->release_notes);
        FUZZ_CHECK(notes.size() <= result.latest->release_notes.size());
        // A "<" left in the text is never the start of a tag.
        for (std::size_t i = notes.find('<'); i != std::string::npos; i = notes.find('<', i + 1)) {
            const auto close = notes.find('>', i + 1);
            FUZZ_CHECK(close == std::string::npos || close == i + 1);
        }
    }
    return 0;
}
