#pragma once
// The Android web-view gate: the System WebView is used from major 110 on,
// the Gecko-based web view below that.
#include <chrono>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/android/services.hpp"

namespace tessal::services::droidportal {

inline constexpr int SYSTEM_WEBVIEW_MAJOR_MIN = 110;

// `android_webview_major` is the application controller's attribute.
bool use_gecko_webview(const platform::android::PageHost& page, const std::optional<int>& android_webview_major);

struct EnsureDroidportalOptions {
    // The information call counts as failed when it has not answered by then.
    std::chrono::milliseconds info_timeout{10000};
};
// Runs on the UI loop; stores and returns the System WebView's major
// (999 off Android, 110 without the extension, 0 when the call failed).
asio::awaitable<int> ensure_droidportal(platform::android::PageHost& page, std::optional<int>& android_webview_major,
                                        EnsureDroidportalOptions options = {});

namespace detail {
void reset();  // forgets the information service (tests only)
}

}  // namespace tessal::services::droidportal
