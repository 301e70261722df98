// core/tempfile's creation and writing on POSIX: mkstemps, which makes the
// file new and its owner's only.
#include "core/tempfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/error.hpp"

namespace tessal::core {

TempFile::TempFile(std::string_view suffix, std::string_view prefix, const std::filesystem::path& dir) {
    std::filesystem::path base = dir.empty() ? std::filesystem::temp_directory_path() : dir;
    // mkstemps needs the six X's right before the suffix: prefix "job" and suffix ".txt" give
    // "jobXXXXXX.txt", with 4 passed as the suffix length.
    std::string templ = (base / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    // A writable, NUL-terminated copy, as mkstemps puts the chosen name over the X's; path_ is
    // read from it afterwards.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw Error(std::string("cannot create temporary file: ") + std::strerror(errno));
    ::close(fd);
    path_ = buf.data();
}

void TempFile::write(std::string_view text) const {
    // Each call replaces the whole content. Without O_CREAT, a file that has been removed is an
    // error and is not made anew.
    int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw Error(std::string("cannot write temporary file: ") + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0) {
            // Interrupted before any byte went out: done stands and the same range is tried again.
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno.
            int e = errno;
            ::close(fd);
            throw Error(std::string("cannot write temporary file: ") + std::strerror(e));
        }
        // A write may take only part: of 10 bytes, if 6 go out, the next turn offers the last 4.
        done += static_cast<std::size_t>(w);
    }
    ::close(fd);
}

}  // namespace tessal::core
