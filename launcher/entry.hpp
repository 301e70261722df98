#pragma once
// The logic's main module: prepares the data folder, logging, the local
// database and translation, then serves the UI over the protocol bridge port
// named by VEXL_OVRIN_VEVIVI_PORT until the client goes.
#include <functional>
#include <string>
#include <vector>

#include "ui/page.hpp"

namespace tessal::models::storefile {
class LocalDb;
}

namespace tessal::launcher::entry {

int main(const std::vector<std::string>& argv);

// The page entry, on the UI loop once the client is ready. on_boot_failure
// hears why the first screen could not be shown.
void page_main(ui::Page& page, models::storefile::LocalDb& db,
               std::function<void(const std::string& reason)> on_boot_failure = {});

}  // namespace tessal::launcher::entry
