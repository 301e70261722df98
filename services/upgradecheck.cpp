#include "services/upgradecheck.hpp"

#include <limits>
#include <stdexcept>

#include "core/jsonread.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/host.hpp"
#include "services/rpc/client.hpp"

namespace tessal::services::upgradecheck {

using nlohmann::json;
namespace text = tessal::core::text;

namespace {

constexpr core::logging::ModuleLogger log{"services.upgradecheck"};

// A release description is a flat object; anything deeper is not one.
constexpr std::size_t MAX_REPLY_DEPTH = 16;

std::string str_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !text::is_set(*it)) return "";
    return text::text_of(*it);
}

bool set_in(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && text::is_set(*it);
}

void form_encode(std::string& out, std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

UpdateCheckResult failure(std::string error) {
    UpdateCheckResult r;
    r.error = std::move(error);
    return r;
}

}  // namespace

std::int64_t whole_number(const json& value) {
    if (!text::is_set(value)) return 0;
    return text::int_of(value).value_or(0);
}

namespace detail {

std::optional<ReleaseLatest> parse_latest(const json& raw) {
    if (!raw.is_object()) return std::nullopt;
    ReleaseLatest r;
    r.version = text::trim(str_of(raw, "version"));
    if (r.version.empty()) return std::nullopt;
    auto num = [&](const char* key) {
        auto it = raw.find(key);
        return it == raw.end() ? std::int64_t{0} : whole_number(*it);
    };
    r.build_number = num("build_number");
    r.platform = str_of(raw, "platform");
    r.channel = str_of(raw, "channel");
    r.file_name = str_of(raw, "file_name");
    r.file_size = num("file_size");
    r.sha256 = text::lower(str_of(raw, "sha256"));
    r.download_url = text::trim(str_of(raw, "download_url"));
    r.release_notes = str_of(raw, "release_notes");
    r.min_supported_version = str_of(raw, "min_supported_version");
    r.app = str_of(raw, "app");
    r.cpu_arch = str_of(raw, "cpu_arch");
    return r;
}

std::string request_url(const CheckForUpdateOptions& o) {
    std::string base = o.base_url.empty() ? std::string(DEFAULT_UPDATE_SERVER) : o.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The reply decides what the user downloads: it never travels in clear.
    if (text::starts_with_ci(base, "http://")) {
        base = "https://" + base.substr(7);
    } else if (!text::starts_with_ci(base, "https://")) {
        base = "https://" + base;
    }

    std::string app = text::trim(o.app.empty() ? std::string(DEFAULT_APP_CODE) : o.app);
    if (app.empty()) app = std::string(DEFAULT_APP_CODE);
    std::string build = "0";
    if (o.current_build.is_string()) {
        build = o.current_build.get<std::string>();
        if (build.empty()) build = "0";
    } else if (text::is_set(o.current_build)) {
        build = text::text_of(o.current_build);
    }
    std::vector<std::pair<std::string, std::string>> q = {
        {"app", app},
        {"platform", o.platform},
        {"channel", o.channel.empty() ? "stable" : o.channel},
        {"current_version", o.current_version},
        {"current_build", build},
    };
    std::string arch = text::lower(text::trim(o.cpu_arch.value_or("")));
    if (!arch.empty()) q.emplace_back("cpu_arch", arch);
    if (o.region && (*o.region == "cn" || *o.region == "global")) q.emplace_back("region", *o.region);

    std::string url = base + std::string(CHECK_PATH) + "?";
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (i) url += '&';
        form_encode(url, q[i].first);
        url += '=';
        form_encode(url, q[i].second);
    }
    return url;
}

UpdateCheckResult judge_body(std::string_view body) {
    const std::string invalid = _("Update check failed (invalid response)");
    // Bad bytes and lone surrogates are both read as U+FFFD, as the server's other answers are.
    auto parsed = core::jsonread::parse_repaired(body, MAX_REPLY_DEPTH);
    if (!parsed) return failure(invalid);
    const json& reply = *parsed;
    if (!reply.is_object()) return failure(invalid);
    if (set_in(reply, "error")) {
        return failure(set_in(reply, "message") ? str_of(reply, "message") : str_of(reply, "error"));
    }
    UpdateCheckResult r;
    auto latest = reply.find("latest");
    if (latest != reply.end()) r.latest = parse_latest(*latest);
    r.update_available = set_in(reply, "update_available") && r.latest.has_value();
    r.force = set_in(reply, "force");
    r.region = str_of(reply, "region");
    r.geoip_country = str_of(reply, "geoip_country");
    return r;
}

std::string arch_for_machine(std::string_view machine) {
    std::string m = text::lower(text::trim(machine));
    if (m.empty()) return "x64";
    if (m == "x86_64" || m == "amd64" || m == "x64") return "x64";
    if (m == "aarch64" || m == "arm64") return "arm64";
    if (m == "armv7l" || m == "armv7" || m == "arm") return "arm32";
    if (m == "riscv64" || m == "riscv") return "riscv64";
    if (m == "loongarch64" || m == "loong64") return "loongarch64";
    return m;
}

}  // namespace detail

UpdateCheckResult check_for_update(const CheckForUpdateOptions& options) {
    const std::string url = detail::request_url(options);
    rpc::client::HttpGetResult answer;
    try {
        answer = rpc::client::http_get(
            url, {.headers = {{"Accept", "application/json"}, {"User-Agent", "ZORV-Pelmar/update-check"}},
                  .timeout = options.timeout,
                  .max_bytes = MAX_REPLY_BYTES,
                  .ca_file = options.ca_file,
                  // The reply decides what is installed: no hop in clear.
                  .redirects = rpc::client::Redirects::https_only});
    } catch (const rpc::client::RpcError& e) {
        if (e.kind() == ErrorKind::invalid) return failure(_("Update check failed (invalid response)"));
        log().info("升级检测网络失败: %s", e.what());
        return failure(_("Update check failed (network)"));
    }
    if (answer.status < 200 || answer.status > 299) {
        log().info("升级检测 HTTP %s url=%s", answer.status, url);
        return failure(text::fmt(_("Update check failed (HTTP %s)"), answer.status));
    }
    return detail::judge_body(std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()));
}

std::string platform_for_page(const std::optional<std::string>& page_platform) {
    std::string key = text::lower(text::trim(page_platform.value_or("")));
    static const std::pair<const char*, const char*> MAP[] = {
        {"windows", "windows"}, {"win32", "windows"},   {"macos", "macos"}, {"darwin", "macos"},
        {"linux", "linux"},     {"android", "android"}, {"ios", "ios"},
    };
    for (const auto& [k, v] : MAP) {
        if (key == k) return v;
    }
    if (key.find("android") != std::string::npos) return "android";
    if (key == "mac" || key == "osx") return "macos";
    return key.empty() ? "windows" : key;
}

std::string host_cpu_arch(const std::optional<std::string>& page_platform) {
    if (page_platform) {
        std::string p = platform_for_page(page_platform);
        if (p == "android" || p == "ios") return "arm64";
    }
    const auto machine = platform::host::machine();
    return machine ? detail::arch_for_machine(*machine) : "x64";
}

std::vector<std::int64_t> parse_version_tuple(std::string_view version) {
    std::vector<std::int64_t> out;
    for (const std::string& piece : text::split(text::trim(version), '.')) {
        if (piece.empty()) continue;
        std::int64_t n = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') break;
            // Long digit runs are clamped: a version is never worth an overflow.
            n = n > (std::numeric_limits<std::int64_t>::max() - 9) / 10 ? std::numeric_limits<std::int64_t>::max()
                                                                        : n * 10 + (c - '0');
        }
        out.push_back(n);
    }
    if (out.empty()) out.push_back(0);
    return out;
}

bool version_is_newer(std::string_view remote_version, const json& remote_build, std::string_view local_version,
                      const json& local_build) {
    auto r = parse_version_tuple(remote_version);
    auto l = parse_version_tuple(local_version);
    if (r != l) return r > l;
    return whole_number(remote_build) > whole_number(local_build);
}

}  // namespace tessal::services::upgradecheck
