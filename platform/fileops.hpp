#pragma once
// File calls whose POSIX and Windows forms differ: owner-only files, modes
// and times, the home folder and the running program's own path.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// A folder named by an environment variable; unset or empty gives none. On
// Windows the value is read as UTF-16: the C runtime's narrow copy is in the
// ANSI code page and loses a user name such as one in Chinese.
std::optional<std::filesystem::path> env_dir(const char* name);

// The running program's own file; empty when it cannot be found.
std::filesystem::path executable_path();

// A new folder "<prefix>XXXXXX" in parent, its name unguessable and never one
// that was there: mode 0700 on POSIX (the user's temp folder keeps other
// users out on Windows). Throws std::system_error.
std::filesystem::path make_private_dir(const std::filesystem::path& parent, const std::string& prefix);
// True for a real folder of the current user: never a link or junction.
bool is_own_folder(const std::filesystem::path& p);
// Creates "<prefix>XXXXXX<suffix>" in dir as a new file of its owner only
// (0600; never an existing file), writes bytes into it and returns its path.
// Throws std::system_error; a file whose writing failed is removed.
std::filesystem::path write_new_private_file(const std::filesystem::path& dir, const std::string& prefix,
                                             const std::string& suffix, std::string_view bytes);
// Hands the file to the shell's default action for its type and returns at
// once (Windows). Throws std::system_error when the shell refuses, and on
// systems without such a shell.
void shell_open(const std::filesystem::path& p);

}  // namespace tessal::platform::files
