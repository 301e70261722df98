#pragma once
// A scratch folder per test, and TMPDIR/HOME pointed into it while it lives.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace tessal::tests {

// The system's name as the printing code sees it, while this lives.
struct SystemAs {
    explicit SystemAs(std::string name) { platform::set_system_name_override(std::move(name)); }
    ~SystemAs() { platform::set_system_name_override(std::nullopt); }
};

class Scratch {
public:
    Scratch() {
        char templ[] = "/tmp/tessal-print-XXXXXX";
        path_ = ::mkdtemp(templ);
        std::filesystem::create_directories(path_ / "tmp");
        keep("TMPDIR", (path_ / "tmp").string());
        keep("HOME", path_.string());
    }
    ~Scratch() {
        for (auto& [k, v] : saved_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path tmp() const { return path_ / "tmp"; }
    // Files in the scratch TMPDIR whose names begin with `prefix`.
    std::vector<std::string> leftovers(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(tmp()))
            if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
        return out;
    }

private:
    void keep(const std::string& name, const std::string& value) {
        const char* old = ::getenv(name.c_str());
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::filesystem::path path_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
inline std::string str_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace tessal::tests
