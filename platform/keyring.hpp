#pragma once
// The user's keyring, one text per data folder: the Secret Service over the
// session bus on Linux, the credential store on Windows.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tessal::platform::keyring {

struct Lookup {
    std::optional<std::string> secret;  // none when nothing is stored
    std::optional<std::string> error;   // why the keyring could not be asked
};

// False when there is no keyring to ask (no session bus).
bool reachable();

// The text stored for data_dir. A keyring that has not answered within
// `limit` gives an error (Linux; the credential store answers at once).
Lookup find(const std::filesystem::path& data_dir, std::chrono::milliseconds limit);

// Stores the text for data_dir; the failure's text, or none.
std::optional<std::string> store(const std::filesystem::path& data_dir, const std::string& secret,
                                 std::chrono::milliseconds limit);

}  // namespace tessal::platform::keyring
