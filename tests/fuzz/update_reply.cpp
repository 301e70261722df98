// Update-server replies: any body gives a result (never an exception), a
// failure has nothing else set, and an offered release has a version.
#include "core/text.hpp"
#include "services/upgradecheck.hpp"
#include "tests/fuzz/check.hpp"

namespace uc = tessal::services::upgradecheck;
namespace text = tessal::core::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = tessal::fuzz::as_text(data, size);
    const uc::UpdateCheckResult r = uc::detail::judge_body(body);
    if (!r.ok()) {
        FUZZ_CHECK(!r.update_available && !r.force && !r.latest && r.region.empty() && r.geoip_country.empty());
        return 0;
    }
    FUZZ_CHECK(!r.update_available || r.latest.has_value());
    FUZZ_CHECK(tessal::fuzz::valid_utf8(r.region) && tessal::fuzz::valid_utf8(r.geoip_country));
    if (r.latest) {
        const uc::ReleaseLatest& l = *r.latest;
        FUZZ_CHECK(!l.version.empty() && text::trim(l.version) == l.version);
        FUZZ_CHECK(text::trim(l.download_url) == l.download_url);
        FUZZ_CHECK(text::lower(l.sha256) == l.sha256);
        for (const std::string* s : {&l.version, &l.platform, &l.channel, &l.file_name, &l.sha256, &l.download_url,
                                     &l.release_notes, &l.min_supported_version, &l.app, &l.cpu_arch})
            FUZZ_CHECK(tessal::fuzz::valid_utf8(*s));
        // The release read on its own gives the same record.
        const auto reply = nlohmann::json::parse(text::repair_utf8(body));
        FUZZ_CHECK(uc::detail::parse_latest(reply["latest"]) == l);
    }
    return 0;
}
