#pragma once
// File calls whose POSIX and Windows forms differ: owner-only files, modes
// and times, the home folder and the running program's own path.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace tessal::platform::files {

// A path as UTF-8, the form SQLite and the logs take on every system.
std::string utf8(const std::filesystem::path& p);

// Opens for appending; a new file is readable by its owner only (0600; on
// Windows the user's profile folder already keeps other users out).
std::FILE* open_private_append(const std::filesystem::path& p);

// Gives dest the permission bits and the access and modification times of src.
void copy_mode_and_times(const std::filesystem::path& src, const std::filesystem::path& dest);

// Removes a file and never a folder; false when nothing was removed.
bool remove_file(const std::filesystem::path& p);

struct FileStat {
    std::int64_t size = 0;
    double mtime = 0;  // seconds since the epoch
};
// Size and modification time of a regular file; none for anything else.
std::optional<FileStat> regular_file(const std::filesystem::path& p);

// The user's home folder (HOME, else the account's record; on Windows
// USERPROFILE, else the profile folder).
std::filesystem::path home_dir();

// The running program's own file; empty when it cannot be found.
std::filesystem::path executable_path();

}  // namespace tessal::platform::files
