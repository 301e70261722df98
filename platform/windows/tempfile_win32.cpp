// core/tempfile's creation and writing on Windows: no mkstemps; a random
// name created with CREATE_NEW, which fails instead of reusing a file that is
// there.
#include "core/tempfile.hpp"

#include <windows.h>

#include "core/error.hpp"
#include "platform/fileops.hpp"
#include "platform/windows/random_tag.hpp"
#include "platform/windows/wide.hpp"

namespace tessal::core {

namespace {

using platform::windows::error_text;
using platform::windows::random_tag;

}  // namespace

TempFile::TempFile(std::string_view suffix, std::string_view prefix, const std::filesystem::path& dir) {
    std::filesystem::path base = dir.empty() ? std::filesystem::temp_directory_path() : dir;
    // A new random tag is drawn on each round. Only a name that is already taken leads to another
    // round; an error such as a missing folder or denied access throws at once, since a different
    // name would not help.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = base / platform::files::utf8_path(std::string(prefix) + random_tag() + std::string(suffix));
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // Only the path is kept. The empty file stays on disk and so holds the name until
            // write() opens it again.
            CloseHandle(h);
            path_ = p;
            return;
        }
        DWORD e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS)
            throw Error("cannot create temporary file: " + error_text(e));
    }
    throw Error("cannot create temporary file: no free name in " + base.string());
}

void TempFile::write(std::string_view text) const {
    // TRUNCATE_EXISTING empties the file first and fails if it is gone, so a second write replaces
    // the text and never recreates a removed file.
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw Error("cannot write temporary file: " + error_text(GetLastError()));
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD w = 0;
        // WriteFile counts in a DWORD, so long text goes out in pieces of at most 16 MiB: 40 MiB
        // takes 16, 16 and 8.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 24));
        if (!WriteFile(h, text.data() + done, chunk, &w, nullptr)) {
            // Taken before CloseHandle, which may change the thread's error code.
            DWORD e = GetLastError();
            CloseHandle(h);
            throw Error("cannot write temporary file: " + error_text(e));
        }
        done += w;
    }
    CloseHandle(h);
}

}  // namespace tessal::core
