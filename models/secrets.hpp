#pragma once
// Credentials at rest (session ids, HTTP basic-auth passwords): sealed with
// a per-installation random key before they reach mobile.db. The key lives
// in the system keyring when a Secret Service answers on the session bus (on
// Windows: the user's credential store), else in a 0600 file of the data folder.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tessal::models::secrets {

struct SecretCodecOptions {
    // Try the keyring at all (only when a session bus is set).
    bool use_keyring = true;
    // A Secret Service that owns its name but never answers must not hang us.
    std::chrono::milliseconds keyring_timeout{3000};
};

class SecretCodec {
public:
    explicit SecretCodec(std::filesystem::path data_dir, SecretCodecOptions options = {});
    ~SecretCodec();
    SecretCodec(const SecretCodec&) = delete;
    SecretCodec& operator=(const SecretCodec&) = delete;

    // The sealed form of a clear text; the empty text stays empty.
    std::string protect(std::string_view clear);
    // The clear text of a stored cell. A cell written before protection (not
    // in the sealed form) comes back unchanged; a sealed cell whose key is
    // gone gives the empty text (the account then logs in again).
    std::string reveal(std::string_view stored);
    static bool is_protected(std::string_view stored);

    // Where new values are sealed: "keyring" or "file".
    std::string key_source();

    // File name of the key inside the data folder.
    static constexpr const char* KEY_FILE = "store.key";

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessal::models::secrets
