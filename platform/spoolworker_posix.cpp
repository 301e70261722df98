// No spool worker runs here: the queue road is Windows's.
#include "services/printing/spoolworker.hpp"

namespace tessal::services::printing::spoolworker {

std::shared_ptr<WorkerLauncher> detail::new_system_launcher() { return nullptr; }

}  // namespace tessal::services::printing::spoolworker
