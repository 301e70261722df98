/*
 * Turns away an empty queue name, then empty data, as invalid before any spooler work, and passes
 * everything else unchanged to write_raw_doc, whose job id it returns.
 */
#include "services/printing/spoolerdirect.hpp"

#include "core/error.hpp"

namespace tessal::services::printing::spoolerdirect {

std::uint32_t write_raw(const std::string& printer, std::span<const std::uint8_t> data,
                        const WriteRawOptions& options) {
    if (printer.empty()) throw Error("Windows RAW requires a printer queue name", ErrorKind::invalid);
    if (data.empty()) throw Error("ESC/POS data is empty", ErrorKind::invalid);
    return detail::write_raw_doc(printer, data, options);
}

}  // namespace tessal::services::printing::spoolerdirect
