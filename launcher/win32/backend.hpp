#pragma once
// The back end tessal.exe hosts on Windows behind its window: the data
// folder and its single-instance lock, logging, the local store with its
// device records and local services (auto-start ones start with it),
// translation and the loopback bridge. No UI engine or web view runs in this
// build, so no page takes the bridge's calls.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/storefile.hpp"
#include "services/webportal.hpp"

namespace tessal::launcher::win32 {

struct BackEnd {
    std::filesystem::path data_dir;
    std::unique_ptr<services::webportal::InstanceLock> lock;
    std::unique_ptr<models::storefile::LocalDb> db;
    std::shared_ptr<services::webportal::VeviviHttpServer> bridge;
};

struct BackEndStart {
    std::unique_ptr<BackEnd> back_end;  // null when it did not start
    bool held_elsewhere = false;        // another station runs on the folder
    // Why it did not start, a sentence for the cashier.
    std::optional<std::string> error = std::nullopt;
    // What failed while the start went on (a catalogue, a folder of
    // translations), sentences for the cashier.
    std::vector<std::string> notices = {};
};

// Gives VEXL_APP_STORAGE_DATA, unless set, the user's data folder
// (%LOCALAPPDATA%\Tessal\data), as the UI client host does for the logic.
void use_storage_folder();

BackEndStart start_back_end();

}  // namespace tessal::launcher::win32
