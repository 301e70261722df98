// There is no spooler here: the binding fails like a missing library.
#include "core/error.hpp"
#include "services/printing/spoolerwatch.hpp"

namespace tessal::services::printing::spoolerwatch::detail {

std::unique_ptr<Winspool> bind_winspool() { throw Error("winspool.drv cannot be loaded"); }

}  // namespace tessal::services::printing::spoolerwatch::detail
