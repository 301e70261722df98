#pragma once
// A scratch folder plus the environment variables of the folder rules, put
// back as they were when the test ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace tessal::testing {

class ScratchEnv {
public:
    ScratchEnv() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tessal-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir_ = tmpl;
        for (const char* name : {"PELMAR_APP_ROOT", "PELMAR_INSTALL_DIR", "PELMAR_DB_DIR", "PELMAR_USE_VEXL_STORAGE",
                                 "VEXL_APP_STORAGE_DATA", "HOME", "LOG_LEVEL"}) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
            ::unsetenv(name);
        }
        set("HOME", (dir_ / "home").string());
    }
    ~ScratchEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        std::error_code ec;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchEnv(const ScratchEnv&) = delete;
    ScratchEnv& operator=(const ScratchEnv&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }

private:
    std::filesystem::path dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace tessal::testing
