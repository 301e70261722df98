#pragma once
// The bridge start-up script the shell hands to its web view and runs again at
// every page start and end (views/shell/bootjs.js, compiled in). It gives the
// page dazoVevivi.call / dazoVevivi.send over console lines (chunked when
// large) or the loopback bridge, takes the station's replies and sets
// window.__VEXL_VEVIVI_PORT. Running it again in a document is harmless.
#include <string>

namespace tessal::views::shell::bootjs {

struct BootJsForPortOptions {
    // The account's server origin (scheme://host[:port]); the script does
    // nothing in a document of any other origin. Empty: every document.
    std::string origin = "";
};

// The script for the loopback bridge on this port (0: no bridge, console
// lines only), with the run's token in its POST address.
std::string boot_js_for_port(int port, const BootJsForPortOptions& options = {});

// The script before the loopback bridge runs: console lines only.
extern const std::string BOOT_JS;

// The script's own text, a function expression of its settings.
std::string bootjs_source();

}  // namespace tessal::views::shell::bootjs
