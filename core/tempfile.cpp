// What a temporary file does on every platform; its creation and its
// writing are the system's (platform/windows/tempfile_win32.cpp on Windows).
#include "core/tempfile.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/error.hpp"
#endif

namespace tessal::core {

#ifndef _WIN32
TempFile::TempFile(std::string_view suffix, std::string_view prefix, const std::filesystem::path& dir) {
    std::filesystem::path base = dir.empty() ? std::filesystem::temp_directory_path() : dir;
    std::string templ = (base / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw Error(std::string("cannot create temporary file: ") + std::strerror(errno));
    ::close(fd);
    path_ = buf.data();
}

void TempFile::write(std::string_view text) const {
    int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw Error(std::string("cannot write temporary file: ") + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw Error(std::string("cannot write temporary file: ") + std::strerror(e));
        }
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
}

#endif

TempFile::~TempFile() { remove(); }

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void TempFile::write(std::span<const std::uint8_t> bytes) const {
    write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::filesystem::path TempFile::release() {
    auto p = path_;
    path_.clear();
    return p;
}

void TempFile::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    path_.clear();
}

}  // namespace tessal::core
