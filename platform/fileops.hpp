#pragma once
// File calls whose POSIX and Windows forms differ: owner-only files, modes
// and times, the home folder and the running program's own path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessal::platform::files {

// A path as UTF-8, the form SQLite and the logs take on every system.
std::string utf8(const std::filesystem::path& p);

// UTF-8 text as a path. A plain std::string becomes a path on Windows through
// the ANSI code page, which garbles or refuses every other character.
inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// Opens for appending; a new file is readable by its owner only (0600; on
// Windows the user's profile folder already keeps other users out).
std::FILE* open_private_append(const std::filesystem::path& p);

// Gives dest the permission bits and the access and modification times of src.
void copy_mode_and_times(const std::filesystem::path& src, const std::filesystem::path& dest);

// Removes a file and never a folder; false when nothing was removed.
bool remove_file(const std::filesystem::path& p);

// Takes group's and others' bits off a regular file that has any (0644
// becomes 0600); with `create` a missing file is made, empty, mode 0600. On
// Windows a file of the user's gets the owner-only DACL instead. A final
// symbolic link is never followed.
void restrict_to_owner(const std::filesystem::path& p, bool create);

// The first bytes of a file, up to buf's size: how many were read, -1 when
// the read failed, none when the file cannot be opened. On POSIX a file that
// others may reach is made its owner's (0600) on the way.
std::optional<std::ptrdiff_t> read_private_file(const std::filesystem::path& p, std::span<unsigned char> buf);

// Appends the whole file to `content`: 0, or the errno of the failure.
int read_whole_file(const std::filesystem::path& p, std::string& content);

enum class NewFile { not_created, partial, written };
// Creates p, which must not be there yet (0600 on POSIX), writes bytes into
// it and flushes them to the disk.
NewFile write_new_file_synced(const std::filesystem::path& p, std::span<const unsigned char> bytes);

// Gives the file `from` the name `to` unless a file of that name is there
// already (false then, and on any failure); `from` is gone on success.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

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
// that was there, its owner's alone: mode 0700 on POSIX, on Windows a
// protected DACL for the user alone (nothing the parent grants reaches it).
// Throws std::system_error.
std::filesystem::path make_private_dir(const std::filesystem::path& parent, const std::string& prefix);
// Creates one folder, its owner's alone as above; an existing folder is left
// as it is. Throws std::filesystem::filesystem_error, also when a file stands
// in the way.
void make_private_folder(const std::filesystem::path& p);
// The folder and its missing parents, each made by make_private_folder.
inline void create_private_dirs(const std::filesystem::path& p) {
    // The missing ones, innermost first, walked without recursion.
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    for (auto at = p; !at.empty() && !std::filesystem::exists(at, ec); at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    if (missing.empty()) missing.push_back(p);  // an existing folder, or what stands in its way
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) make_private_folder(*it);
}
// True for a real folder of the current user: never a link or junction.
bool is_own_folder(const std::filesystem::path& p);
// An existing folder of the current user made its alone on Windows: the
// owner-only DACL (a folder an installer or an administrator made on the
// system drive keeps what every user may do there), which files made inside
// inherit.
// False, the folder left as it is, when it is not the user's own. POSIX
// leaves the folder's mode as it is and says true: the files inside are made
// 0600 (restrict_to_owner).
bool restrict_folder_to_owner(const std::filesystem::path& p);
// Creates "<prefix>XXXXXX<suffix>" in dir as a new file of its owner only
// (0600, or the owner-only DACL on Windows; never an existing file), writes
// bytes into it and returns its path.
// Throws std::system_error; a file whose writing failed is removed.
std::filesystem::path write_new_private_file(const std::filesystem::path& dir, const std::string& prefix,
                                             const std::string& suffix, std::string_view bytes);
// Hands the file to the shell's default action for its type and returns at
// once (Windows). Throws std::system_error when the shell refuses, and on
// systems without such a shell.
void shell_open(const std::filesystem::path& p);

}  // namespace tessal::platform::files
