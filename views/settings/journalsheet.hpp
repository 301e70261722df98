#pragma once
// The logs panel of the settings screen: the daily log file switch, the log
// level, how long files are kept, the log folder, and the table of log files
// with their export.
#include <string>
#include <vector>

#include "core/journalkit.hpp"
#include "ui/controls.hpp"

namespace tessal::controllers::app {
class Messages;
}

namespace tessal::views::settings::journalsheet {

ui::ColumnPtr build_journalsheet(controllers::app::Messages& app);

namespace detail {
// Local date and time, seconds without fraction.
std::string fmt_mtime(double mtime);
// Stable sort on column 0 name, 1 size, 2 time; equal keys keep the listing's order.
std::vector<core::journalkit::LogFileInfo> sort_files(std::vector<core::journalkit::LogFileInfo> files, int column,
                                                      bool ascending);
// The length to export of a log file that can be read, after the daily file
// has been flushed; throws tessal::Error (off the UI loop).
std::int64_t exportable_size(const std::filesystem::path& path);
}  // namespace detail

}  // namespace tessal::views::settings::journalsheet
