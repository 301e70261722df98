#include "ui/savefile.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/journalkit.hpp"
#include "core/text.hpp"
#include "core/translation/lingokit.hpp"
#include "platform/fileops.hpp"

namespace tessal::ui::savefile {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace jk = core::journalkit;

namespace {

// Small enough that a copy costs no more memory than a few of these.
constexpr std::size_t PIECE = 256 * 1024;

[[noreturn]] void cannot_read(const std::string& source, int err) {
    throw Error(core::text::fmt(_("Cannot read %s: %s"), source, std::strerror(err ? err : EIO)),
                err == ENOENT ? ErrorKind::not_found : ErrorKind::other);
}

[[noreturn]] void cannot_write(const std::string& dest, const std::string& why) {
    throw Error(core::text::fmt(_("Cannot write %s: %s"), dest, why), ErrorKind::refused);
}

// The listing's own path for source, or a refusal: the protocol names files,
// and only the log folder's *.log files may be named.
fs::path log_file_named(const std::string& source) {
    for (const auto& f : jk::list_log_files())
        if (files::utf8(f.path) == source) return f.path;
    const fs::path asked = files::utf8_path(source);
    if (asked.parent_path() == jk::logs_dir() && asked.extension() == ".log")
        throw Error(_("Log file not found"), ErrorKind::not_found);
    throw Error(_("Only the station's own log files can be exported"), ErrorKind::invalid);
}

}  // namespace

std::int64_t copy_log_file(const std::string& source, std::optional<std::int64_t> size, const std::string& dest) {
    const fs::path from = log_file_named(source);
    std::ifstream in(from, std::ios::binary);
    if (!in) cannot_read(source, errno);
    const fs::path to = files::utf8_path(dest);
    std::error_code same_ec;
    // Renaming the copy onto the file the log goes on writing to would lose what comes next.
    if (fs::equivalent(from, to, same_ec))
        throw Error(_("A log file cannot be exported onto itself"), ErrorKind::invalid);
    fs::path dir = to.parent_path();
    if (dir.empty()) dir = ".";
    fs::path part;
    try {
        part = files::write_new_private_file(dir, "." + files::utf8(to.filename()) + ".", ".part", {});
    } catch (const std::system_error& e) {
        cannot_write(dest, e.code().message());
    }
    // Whatever ends the copy early, the half-written file goes.
    struct Part {
        fs::path path;
        bool keep = false;
        ~Part() {
            std::error_code ec;
            if (!keep) fs::remove(path, ec);
        }
    } guard{part};
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) cannot_write(dest, std::strerror(errno ? errno : EIO));
    std::vector<char> buf(PIECE);
    std::int64_t copied = 0;
    while (!size || copied < *size) {
        std::size_t want = buf.size();
        if (size) want = static_cast<std::size_t>(std::min<std::int64_t>(*size - copied, PIECE));
        in.read(buf.data(), static_cast<std::streamsize>(want));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            out.write(buf.data(), got);
            if (!out) cannot_write(dest, std::strerror(errno ? errno : EIO));
            copied += got;
        }
        if (in.bad()) cannot_read(source, errno);
        if (!in) break;  // the end of the file
    }
    // A log file only grows: one shorter than it was at the click was replaced.
    if (size && copied < *size)
        throw Error(core::text::fmt(_("%s changed while it was being exported; nothing was saved"), source),
                    ErrorKind::other);
    out.close();
    if (!out) cannot_write(dest, std::strerror(errno ? errno : EIO));
    std::error_code ec;
    fs::rename(part, to, ec);
    if (ec) cannot_write(dest, ec.message());
    guard.keep = true;
    return copied;
}

}  // namespace tessal::ui::savefile
