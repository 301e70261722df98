#pragma once
// The update-check client: one blocking request to the update server for the
// newest release of this platform, channel and architecture, and the helpers
// that name the platform and architecture and compare versions. Whether a
// release is newer is the server's answer, never ours.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::services::upgradecheck {

inline constexpr std::string_view DEFAULT_UPDATE_SERVER = "https://update.tessal.app";
inline constexpr std::string_view CHECK_PATH = "/zorv/app/release/check";
inline constexpr std::string_view DEFAULT_APP_CODE = "tessal";
// A reply larger than this is no release description.
inline constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;

struct ReleaseLatest {
    std::string version{};
    std::int64_t build_number = 0;
    std::string platform{};
    std::string channel{};
    std::string file_name{};
    std::int64_t file_size = 0;
    std::string sha256{};
    std::string download_url{};
    std::string release_notes{};
    std::string min_supported_version{};
    std::string app{};
    std::string cpu_arch{};
    bool operator==(const ReleaseLatest&) const = default;
};

struct UpdateCheckResult {
    bool update_available = false;
    bool force = false;
    std::string region{};
    std::string geoip_country{};
    std::optional<ReleaseLatest> latest{};
    std::optional<std::string> error{};
    bool ok() const { return !error.has_value(); }
    bool operator==(const UpdateCheckResult&) const = default;
};

struct CheckForUpdateOptions {
    std::string base_url = std::string(DEFAULT_UPDATE_SERVER);
    std::string platform{};  // required
    std::string channel = "stable";
    std::string current_version{};     // required
    nlohmann::json current_build = 0;  // integer, text or null
    std::string app = std::string(DEFAULT_APP_CODE);
    std::optional<std::string> region{};
    std::optional<std::string> cpu_arch{};
    double timeout = 8.0;  // seconds, connecting and each wait for data
    // Extra certificate authority (PEM); empty uses the system's store.
    std::string ca_file{};
};

// Blocks for the whole exchange: call it off the UI loop. Server, network and
// reply failures come back as a result with `error`; an address that cannot
// be a URL throws.
UpdateCheckResult check_for_update(const CheckForUpdateOptions& options);

// The platform word the server knows ("windows", "linux", …) for the page's
// platform value; none or blank is "windows".
std::string platform_for_page(const std::optional<std::string>& page_platform);
// "x64", "arm64", … for the host; phones are always "arm64".
std::string host_cpu_arch(const std::optional<std::string>& page_platform = std::nullopt);
// Leading digits of each dot-separated piece; never empty.
std::vector<std::int64_t> parse_version_tuple(std::string_view version);
bool version_is_newer(std::string_view remote_version, const nlohmann::json& remote_build,
                      std::string_view local_version, const nlohmann::json& local_build);

namespace detail {
std::optional<ReleaseLatest> parse_latest(const nlohmann::json& raw);
// The request address: base (https forced), path and query.
std::string request_url(const CheckForUpdateOptions& options);
// Judges a reply body of a 2xx answer.
UpdateCheckResult judge_body(std::string_view body);
std::string arch_for_machine(std::string_view machine);
}  // namespace detail

// The whole-number reading of build numbers and sizes.
std::int64_t whole_number(const nlohmann::json& value);

}  // namespace tessal::services::upgradecheck
