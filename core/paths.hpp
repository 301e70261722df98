#pragma once
// Where things live: the application root, the install folder and the data
// folder. Every call reads the environment and the file system again.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessal::core::paths {

std::filesystem::path app_src_root();
// The folders an installed program looks in for its lingokit and data
// folders, in order (beside the program first).
std::vector<std::filesystem::path> app_root_search_path();
std::filesystem::path install_dir();
std::filesystem::path thirdparty_dir();
// The data folder; creates nothing.
std::filesystem::path data_dir();
// Creates the data folder, carries an older database file over to mobile.db
// (never replacing one) and returns the folder.
std::filesystem::path ensure_data_dir();

namespace detail {

// The root rules after the environment override: `here` is this module's file,
// `search_path` the resource folders tried in order.
std::filesystem::path app_src_root_from(const std::filesystem::path& here,
                                        const std::vector<std::filesystem::path>& search_path);
// This module's own file before it is resolved (the source file in a Linux
// build, the program on Windows); each system's half says which it is
// (platform/paths_posix.cpp, platform/windows/paths_win32.cpp).
std::filesystem::path module_origin();

// Lets tests stand in for the rename of the older database file (a file held
// open elsewhere makes it fail on some systems). Empty restores the real one.
using RenameFn = std::function<void(const std::filesystem::path&, const std::filesystem::path&)>;
void set_rename_hook(RenameFn fn);

}  // namespace detail

}  // namespace tessal::core::paths
