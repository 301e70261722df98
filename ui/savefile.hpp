#pragma once
// The client's half of saving a log file: the logic names one of the station's
// log files and the client copies it where the user chose, so the file's bytes
// never cross the protocol and never sit in memory whole.
//
//   ui::savefile::copy_log_file(src, size, "/media/usb/2024-05-01.log");
#include <cstdint>
#include <optional>
#include <string>

namespace tessal::ui::savefile {

// Copies the first `size` bytes of `source` (every byte when none) to `dest`
// through a new file beside it, which takes dest's name only once every byte
// is in: a failed copy leaves dest as it was. `source` must be the path of one
// of the station's log files as core::journalkit::list_log_files gives it; any
// other path is refused. Both are UTF-8. Returns the bytes copied; throws
// tessal::Error with a sentence for the user.
std::int64_t copy_log_file(const std::string& source, std::optional<std::int64_t> size, const std::string& dest);

}  // namespace tessal::ui::savefile
