#pragma once
// A uniquely named temporary file, removed when its owner goes.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tessal::core {

class TempFile {
public:
    // Creates an empty file "<prefix>XXXXXX<suffix>" in dir (the system temp folder by default).
    explicit TempFile(std::string_view suffix = "", std::string_view prefix = "tessal-",
                      const std::filesystem::path& dir = {});
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;

    const std::filesystem::path& path() const { return path_; }
    void write(std::span<const std::uint8_t> bytes) const;
    void write(std::string_view text) const;
    // Stop owning the file: it stays on disk.
    std::filesystem::path release();
    void remove();

private:
    std::filesystem::path path_;
};

}  // namespace tessal::core
