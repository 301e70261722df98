// There is no spooler here: the call fails like a missing library.
#include "core/error.hpp"
#include "services/printing/spoolerdirect.hpp"

namespace tessal::services::printing::spoolerdirect::detail {

std::uint32_t write_raw_doc(const std::string&, std::span<const std::uint8_t>, const WriteRawOptions&) {
    throw Error("winspool.drv cannot be loaded");
}

}  // namespace tessal::services::printing::spoolerdirect::detail
