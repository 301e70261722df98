#pragma once
// The picture of an account's Dazo user: its address on the server, the data
// URL it is stored as, and the download after a login.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessal::services::rpc::avatar {

inline constexpr std::string_view IMAGE_ENDPOINT_QUERY = "/web/image?model=res.users&field=avatar_128&id=";
// Pictures larger than this are not downloaded.
inline constexpr std::size_t MAX_AVATAR_BYTES = 4u * 1024u * 1024u;

using Bytes = std::vector<std::uint8_t>;

std::string avatar_url(std::string_view host, std::int64_t uid);
// "data:<mime>;base64,<base64>", the MIME type from the first bytes.
std::string bytes_to_avatar_b64(std::span<const std::uint8_t> data);
// A stored avatar text (data URL or bare base64) back to its bytes; none when
// it holds no picture. Path-like texts give none: a stored value is never
// read as a local file.
std::optional<Bytes> avatar_to_bytes(std::string_view avatar);

struct FetchAvatarBytesOptions {
    std::string session_id{};
    std::string http_user{};
    std::string http_password{};
    bool insecure_ssl = false;
    double timeout = 8.0;
};
// Downloads a picture; none for a failed download (logged), a short answer or an HTML page.
std::optional<Bytes> fetch_avatar_bytes(const std::string& url, const FetchAvatarBytesOptions& options = {});

struct EnsureAvatarB64Options {
    std::string host{};
    std::int64_t uid = 0;
    std::string session_id{};
    std::string avatar_hint{};
    std::string http_user{};
    std::string http_password{};
    bool insecure_ssl = false;
};
// The data URL to store: the hint when it already is a usable data URL,
// otherwise the picture downloaded with the session; none when there is none.
std::optional<std::string> ensure_avatar_b64(const EnsureAvatarB64Options& options);

}  // namespace tessal::services::rpc::avatar
