#include "views/shell/bootjs.hpp"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/jsonwrite.hpp"
#include "services/webportal.hpp"

extern const char TESSAL_BOOTJS_SOURCE[];
extern const std::size_t TESSAL_BOOTJS_SOURCE_SIZE;

namespace tessal::views::shell::bootjs {

namespace wp = services::webportal;

namespace {

// JSON that stays one script statement inside any page: no "</script>", no
// line separators a parser could take for line ends.
std::string script_json(const nlohmann::ordered_json& v) {
    std::string s = core::jsonwrite::dumps(v, {.ensure_ascii = true, .spaced = false});
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

}  // namespace

std::string bootjs_source() { return std::string(TESSAL_BOOTJS_SOURCE, TESSAL_BOOTJS_SOURCE_SIZE); }

std::string boot_js_for_port(int port, const BootJsForPortOptions& options) {
    nlohmann::ordered_json cfg;
    cfg["port"] = port > 0 && port <= 65535 ? port : 0;
    cfg["url"] = cfg["port"] == 0 ? std::string()
                                  : "http://" + std::string(wp::VEVIVI_HOST) + ":" + std::to_string(port) +
                                        wp::VEVIVI_PATH + "?" + wp::VEVIVI_TOKEN_PARAM + "=" + wp::vevivi_token();
    std::string origin;
    if (!options.origin.empty()) {
        origin = wp::serialized_origin(options.origin);
        // An account address without an origin lets no document have the bridge.
        if (origin.empty()) origin = "invalid:";
    }
    cfg["origin"] = origin;
    return "(" + bootjs_source() + ")(" + script_json(cfg) + ");";
}

const std::string BOOT_JS = boot_js_for_port(0);

}  // namespace tessal::views::shell::bootjs
