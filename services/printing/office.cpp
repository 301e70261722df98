#include "services/printing/office.hpp"

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/system.hpp"

namespace tessal::services::printing::office {

namespace text = tessal::core::text;

namespace {

bool is_pnp_path(const std::string& ident) {
    const std::string up = text::upper(ident);
    if (up.starts_with("SWD\\PRINTENUM\\") || up.starts_with("USBPRINT\\") || up.starts_with("USB\\")) return true;
    return ident.size() >= 2 && ident.front() == '{' && ident.back() == '}';
}

}  // namespace

std::string resolve_printer_name(const std::string& identifier, const std::string& fallback_name) {
    const std::string ident = text::trim(identifier);
    const std::string fallback = text::trim(fallback_name);
    if (platform::is_windows()) {
        if (is_pnp_path(ident)) {
            if (fallback.empty())
                throw Error(text::fmt(_("Printer identifier is a PnP path (%s); set device name to the Windows queue name (e.g. GP-80 Series)"), ident));
            core::logging::get_logger("services.printing.office")
                .info("Windows 打印机 identifier 为 PnP 路径，改用友好名 ident=%s → %s", ident, fallback);
            return fallback;
        }
        if (!ident.empty()) return ident;
        if (!fallback.empty()) return fallback;
        throw Error(_("Cannot resolve Windows printer name"));
    }
    if (text::starts_with_ci(ident, "cups:")) {
        std::string rest = text::trim(ident.substr(5));
        if (!rest.empty()) return rest;
        if (!fallback.empty()) return fallback;
        return ident;
    }
    return ident.empty() ? fallback : ident;
}

}  // namespace tessal::services::printing::office
