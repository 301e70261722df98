// What a temporary file does on every platform; its creation and its
// writing are the system's (platform/tempfile_posix.cpp,
// platform/windows/tempfile_win32.cpp).
#include "core/tempfile.hpp"

namespace tessal::core {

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
