/*
 * Seals short texts with libsodium's secretbox and opens them again, choosing between a key in the
 * system keyring and a key in a file of the data folder. A sealed text is a prefix naming the
 * key's home, then base64 of nonce, authentication tag and ciphertext. The prefix decides which
 * key opens a text, so values sealed under either key can lie side by side. Both keys are fetched
 * or created on first need and cached in Impl, whose mutex the public methods hold while they use
 * them.
 */
#include "models/secrets.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sodium.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "platform/fileops.hpp"
#include "platform/keyring.hpp"
#include "platform/host.hpp"

namespace tessal::models::secrets {

namespace {

constexpr core::logging::ModuleLogger log{"models.secrets"};

// Both prefixes must keep the same length, eight characters, because reveal cuts
// PREFIX_FILE.size() off either form.
constexpr std::string_view PREFIX_KEYRING = "$tsb1$k$";
constexpr std::string_view PREFIX_FILE = "$tsb1$f$";
using Key = std::vector<unsigned char>;

// The static runs sodium_init once even when threads race here. A negative result is kept, so each
// later call throws as well.
void ensure_sodium() {
    static const int rc = sodium_init();
    if (rc < 0) throw std::runtime_error("libsodium could not start");
}

Key random_key() {
    Key k(crypto_secretbox_KEYBYTES);
    randombytes_buf(k.data(), k.size());
    return k;
}

// Only the decoded length is checked: text that decodes to 31 bytes gives no key, while 32 bytes
// of any content are accepted.
std::optional<Key> decode_key(const std::string& b64) {
    auto bytes = core::text::base64_decode_lenient(b64);
    if (bytes.size() != crypto_secretbox_KEYBYTES) return std::nullopt;
    return Key(bytes.begin(), bytes.end());
}

// ---- the key file's steps ----------------------------------------------------

enum class KeyRead { whole, partial, absent };

// A count other than the full key size, zero included, is partial, which file() answers by waiting
// instead of making a new key.
KeyRead read_key_file(const std::filesystem::path& path, Key& k) {
    const auto n = platform::files::read_private_file(path, k);
    if (!n) return KeyRead::absent;
    return *n == static_cast<std::ptrdiff_t>(k.size()) ? KeyRead::whole : KeyRead::partial;
}

bool write_new_key_file(const std::filesystem::path& tmp, const Key& k) {
    const auto done = platform::files::write_new_file_synced(tmp, k);
    if (done == platform::files::NewFile::not_created)
        throw std::runtime_error("cannot create the store key file in " + tmp.parent_path().string());
    return done == platform::files::NewFile::written;
}

}  // namespace

// keyring() and file() take no lock themselves. Callers must hold the mutex, which is not
// recursive, so locking inside them would deadlock.
struct SecretCodec::Impl {
    std::filesystem::path data_dir;
    SecretCodecOptions options;
    std::mutex mutex;
    bool keyring_tried = false;
    std::optional<Key> keyring_key;
    std::optional<Key> file_key;

    // One keyring attempt per process; a failure or a silent service falls
    // back to the file key for good.
    const std::optional<Key>& keyring() {
        if (keyring_tried) return keyring_key;
        // Set before the attempt, so a failed or timed-out lookup also counts and later calls on
        // this codec do not wait again.
        keyring_tried = true;
        if (!options.use_keyring || !platform::keyring::reachable()) return keyring_key;
        auto found = platform::keyring::find(data_dir, options.keyring_timeout);
        // A failed lookup does not tell whether a key exists, so it must not reach the creation
        // step below; only a clean "nothing found" does.
        if (found.error) {
            log().warning("系统密钥环不可用，改用本机密钥文件: %s", found.error->c_str());
            return keyring_key;
        }
        if (found.secret) {
            keyring_key = decode_key(*found.secret);
            sodium_memzero(found.secret->data(), found.secret->size());
            // An entry of the wrong size is left as it is in the keyring; no new key is stored
            // over it.
            if (!keyring_key) log().warning("系统密钥环中的本机密钥无效，改用本机密钥文件");
            return keyring_key;
        }
        Key k = random_key();
        std::string b64 = core::text::base64_encode(k.data(), k.size());
        auto failure = platform::keyring::store(data_dir, b64, options.keyring_timeout);
        sodium_memzero(b64.data(), b64.size());
        if (failure) {
            log().warning("系统密钥环不可用，改用本机密钥文件: %s", failure->c_str());
            return keyring_key;
        }
        // Adopted only once stored. Otherwise values would be sealed with a key that vanishes when
        // the process ends.
        keyring_key = std::move(k);
        return keyring_key;
    }

    // The key file is written whole under a name of its own, then put in
    // place without replacing one another writer put there first.
    const Key& file() {
        if (file_key) return *file_key;
        std::filesystem::create_directories(data_dir);
        auto path = data_dir / KEY_FILE;
        // A partial file costs 10 ms a round, so one that never completes ends in the exception
        // after about half a second.
        for (int attempt = 0; attempt < 50; ++attempt) {
            Key k(crypto_secretbox_KEYBYTES);
            switch (read_key_file(path, k)) {
                case KeyRead::whole:
                    file_key = std::move(k);
                    return *file_key;
                case KeyRead::partial:
                    // Another thread or process is writing it right now.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                case KeyRead::absent:
                    // Leaves only the switch and goes on to create the key, whereas the continue
                    // above starts the next round.
                    break;
            }
            k = random_key();
            auto tmp = path;
            // Process id and thread hash keep simultaneous writers off each other's temporary
            // file.
            tmp += ".tmp" + std::to_string(platform::host::process_id()) + "-" +
                   std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
            // The name is taken only when no other writer got there first.
            if (write_new_key_file(tmp, k) && platform::files::rename_no_replace(tmp, path)) {
                file_key = std::move(k);
                return *file_key;
            }
            // Reached after an incomplete write or a lost race. This round's key is dropped, and
            // the next round reads the winner's file.
            platform::files::remove_file(tmp);
        }
        throw std::runtime_error("cannot read the store key file in " + data_dir.string());
    }
};

SecretCodec::SecretCodec(std::filesystem::path data_dir, SecretCodecOptions options) : impl_(std::make_unique<Impl>()) {
    ensure_sodium();
    impl_->data_dir = std::move(data_dir);
    impl_->options = options;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
SecretCodec::~SecretCodec() = default;

bool SecretCodec::is_protected(std::string_view stored) {
    return stored.starts_with(PREFIX_KEYRING) || stored.starts_with(PREFIX_FILE);
}

// Not a plain getter: the first call may query the keyring and even create a key there. It never
// touches the key file.
std::string SecretCodec::key_source() {
    std::lock_guard lock(impl_->mutex);
    return impl_->keyring() ? "keyring" : "file";
}

std::string SecretCodec::protect(std::string_view clear) {
    if (clear.empty()) return {};
    std::lock_guard lock(impl_->mutex);
    std::string_view prefix = PREFIX_FILE;
    const Key* key;
    if (const auto& k = impl_->keyring()) {
        key = &*k;
        prefix = PREFIX_KEYRING;
    } else {
        key = &impl_->file();
    }
    // A 10-byte text needs 24 + 16 + 10 = 50 bytes: nonce, tag, ciphertext.
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size());
    // A nonce must not repeat under one key. A fresh one also makes equal texts seal differently.
    randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), box.data(), key->data());
    return std::string(prefix) + core::text::base64_encode(box.data(), box.size());
}

std::string SecretCodec::reveal(std::string_view stored) {
    if (!is_protected(stored)) return std::string(stored);
    bool keyring_form = stored.starts_with(PREFIX_KEYRING);
    auto bytes = core::text::base64_decode_lenient(stored.substr(PREFIX_FILE.size()));
    std::lock_guard lock(impl_->mutex);
    const Key* key = nullptr;
    // A keyring value is never tried with the file key, which did not seal it.
    if (keyring_form) {
        if (const auto& k = impl_->keyring()) key = &*k;
    } else {
        // Used even when the keyring works. If the file is gone, file() makes a new key and
        // opening then fails below.
        key = &impl_->file();
    }
    if (!key) {
        log().warning("无法解开受保护的凭据: 系统密钥环不可用");
        return {};
    }
    if (bytes.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        log().warning("无法解开受保护的凭据: 数据不完整");
        return {};
    }
    std::string clear(bytes.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    // The tag is verified before decryption, so a wrong key and altered bytes both end here with
    // the empty text.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                   bytes.data() + crypto_secretbox_NONCEBYTES,
                                   bytes.size() - crypto_secretbox_NONCEBYTES, bytes.data(), key->data()) != 0) {
        log().warning("无法解开受保护的凭据: 密钥不符");
        return {};
    }
    return clear;
}

}  // namespace tessal::models::secrets
