#include "models/secrets.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <wincred.h>

#include "platform/windows/wide.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#endif
#include <sodium.h>

#include "core/logging.hpp"
#include "core/text.hpp"

namespace tessal::models::secrets {

namespace {

constexpr core::logging::ModuleLogger log{"models.secrets"};

constexpr std::string_view PREFIX_KEYRING = "$tsb1$k$";
constexpr std::string_view PREFIX_FILE = "$tsb1$f$";
using Key = std::vector<unsigned char>;

#ifndef _WIN32
const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "org.tessal.StoreKey",
        SECRET_SCHEMA_NONE,
        {{"data_dir", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

#endif

void ensure_sodium() {
    static const int rc = sodium_init();
    if (rc < 0) throw std::runtime_error("libsodium could not start");
}

Key random_key() {
    Key k(crypto_secretbox_KEYBYTES);
    randombytes_buf(k.data(), k.size());
    return k;
}

#ifndef _WIN32
// Cancels a GCancellable when the guarded call takes too long.
class Watchdog {
public:
    Watchdog(GCancellable* c, std::chrono::milliseconds limit)
        : thread_([this, c, limit] {
              std::unique_lock lock(m_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(c);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

#endif

std::optional<Key> decode_key(const std::string& b64) {
    auto bytes = core::text::base64_decode_lenient(b64);
    if (bytes.size() != crypto_secretbox_KEYBYTES) return std::nullopt;
    return Key(bytes.begin(), bytes.end());
}

// ---- the key file's platform steps -------------------------------------------

enum class KeyRead { whole, partial, absent };

#ifdef _WIN32
// The data folder lies in the user's profile, whose permissions keep other
// users out.
KeyRead read_key_file(const std::filesystem::path& path, Key& k) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return KeyRead::absent;
    DWORD n = 0;
    BOOL ok = ReadFile(h, k.data(), static_cast<DWORD>(k.size()), &n, nullptr);
    CloseHandle(h);
    return ok && n == k.size() ? KeyRead::whole : KeyRead::partial;
}

bool write_new_key_file(const std::filesystem::path& tmp, const Key& k) {
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create the store key file in " + tmp.parent_path().string());
    DWORD w = 0;
    bool written =
        WriteFile(h, k.data(), static_cast<DWORD>(k.size()), &w, nullptr) && w == k.size() && FlushFileBuffers(h);
    CloseHandle(h);
    return written;
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when another writer got
// there first.
bool publish_key_file(const std::filesystem::path& tmp, const std::filesystem::path& path) {
    return MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
}

void remove_file(const std::filesystem::path& path) { DeleteFileW(path.c_str()); }

unsigned long own_pid() { return GetCurrentProcessId(); }
#else
KeyRead read_key_file(const std::filesystem::path& path, Key& k) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return KeyRead::absent;
    ssize_t n = ::read(fd, k.data(), k.size());
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077)) ::fchmod(fd, 0600);
    ::close(fd);
    return n == static_cast<ssize_t>(k.size()) ? KeyRead::whole : KeyRead::partial;
}

bool write_new_key_file(const std::filesystem::path& tmp, const Key& k) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the store key file in " + tmp.parent_path().string());
    bool written = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return written;
}

// link() fails when another writer got there first.
bool publish_key_file(const std::filesystem::path& tmp, const std::filesystem::path& path) {
    if (::link(tmp.c_str(), path.c_str()) != 0) return false;
    ::unlink(tmp.c_str());
    return true;
}

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

unsigned long own_pid() { return static_cast<unsigned long>(::getpid()); }
#endif

}  // namespace

struct SecretCodec::Impl {
    std::filesystem::path data_dir;
    SecretCodecOptions options;
    std::mutex mutex;
    bool keyring_tried = false;
    std::optional<Key> keyring_key;
    std::optional<Key> file_key;

#ifdef _WIN32
    // The key in the user's credential store, one entry per data folder.
    const std::optional<Key>& keyring() {
        if (keyring_tried) return keyring_key;
        keyring_tried = true;
        if (!options.use_keyring) return keyring_key;
        std::wstring target =
            L"Tessal local store key:" + std::filesystem::absolute(data_dir).lexically_normal().wstring();
        PCREDENTIALW found = nullptr;
        if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
            std::string b64(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
            SecureZeroMemory(found->CredentialBlob, found->CredentialBlobSize);
            CredFree(found);
            keyring_key = decode_key(b64);
            sodium_memzero(b64.data(), b64.size());
            if (!keyring_key) log().warning("系统密钥环中的本机密钥无效，改用本机密钥文件");
            return keyring_key;
        }
        if (GetLastError() != ERROR_NOT_FOUND) {
            log().warning("系统密钥环不可用，改用本机密钥文件: %s",
                          platform::windows::error_text(GetLastError()).c_str());
            return keyring_key;
        }
        Key k = random_key();
        std::string b64 = core::text::base64_encode(k.data(), k.size());
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = target.data();
        cred.CredentialBlobSize = static_cast<DWORD>(b64.size());
        cred.CredentialBlob = reinterpret_cast<LPBYTE>(b64.data());
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        std::wstring user = L"tessal";
        cred.UserName = user.data();
        BOOL ok = CredWriteW(&cred, 0);
        DWORD err = GetLastError();
        sodium_memzero(b64.data(), b64.size());
        if (!ok) {
            log().warning("系统密钥环不可用，改用本机密钥文件: %s", platform::windows::error_text(err).c_str());
            return keyring_key;
        }
        keyring_key = std::move(k);
        return keyring_key;
    }

#else
    bool session_bus_set() const {
        const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return a && *a;
    }

    // One keyring attempt per process; a failure or a silent service falls
    // back to the file key for good.
    const std::optional<Key>& keyring() {
        if (keyring_tried) return keyring_key;
        keyring_tried = true;
        if (!options.use_keyring || !session_bus_set()) return keyring_key;
        std::string dir = std::filesystem::absolute(data_dir).lexically_normal().string();
        g_autoptr(GError) error = nullptr;
        std::unique_ptr<gchar, decltype(&secret_password_free)> found(nullptr, &secret_password_free);
        {
            g_autoptr(GCancellable) cancel = g_cancellable_new();
            Watchdog dog(cancel, options.keyring_timeout);
            found.reset(secret_password_lookup_sync(key_schema(), cancel, &error, "data_dir", dir.c_str(), nullptr));
        }
        if (error) {
            log().warning("系统密钥环不可用，改用本机密钥文件: %s", error->message);
            return keyring_key;
        }
        if (found) {
            keyring_key = decode_key(found.get());
            if (!keyring_key) log().warning("系统密钥环中的本机密钥无效，改用本机密钥文件");
            return keyring_key;
        }
        Key k = random_key();
        std::string b64 = core::text::base64_encode(k.data(), k.size());
        gboolean ok;
        {
            g_autoptr(GCancellable) cancel = g_cancellable_new();
            Watchdog dog(cancel, options.keyring_timeout);
            ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Tessal local store key",
                                            b64.c_str(), cancel, &error, "data_dir", dir.c_str(), nullptr);
        }
        sodium_memzero(b64.data(), b64.size());
        if (!ok || error) {
            log().warning("系统密钥环不可用，改用本机密钥文件: %s", error ? error->message : "?");
            return keyring_key;
        }
        keyring_key = std::move(k);
        return keyring_key;
    }

#endif

    // The key file is written whole under a name of its own, then put in
    // place without replacing one another writer put there first.
    const Key& file() {
        if (file_key) return *file_key;
        std::filesystem::create_directories(data_dir);
        auto path = data_dir / KEY_FILE;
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
                    break;
            }
            k = random_key();
            auto tmp = path;
            tmp += ".tmp" + std::to_string(own_pid()) + "-" +
                   std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
            if (write_new_key_file(tmp, k) && publish_key_file(tmp, path)) {
                file_key = std::move(k);
                return *file_key;
            }
            remove_file(tmp);
        }
        throw std::runtime_error("cannot read the store key file in " + data_dir.string());
    }
};

SecretCodec::SecretCodec(std::filesystem::path data_dir, SecretCodecOptions options) : impl_(std::make_unique<Impl>()) {
    ensure_sodium();
    impl_->data_dir = std::move(data_dir);
    impl_->options = options;
}

SecretCodec::~SecretCodec() = default;

bool SecretCodec::is_protected(std::string_view stored) {
    return stored.starts_with(PREFIX_KEYRING) || stored.starts_with(PREFIX_FILE);
}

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
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size());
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
    if (keyring_form) {
        if (const auto& k = impl_->keyring()) key = &*k;
    } else {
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
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                   bytes.data() + crypto_secretbox_NONCEBYTES,
                                   bytes.size() - crypto_secretbox_NONCEBYTES, bytes.data(), key->data()) != 0) {
        log().warning("无法解开受保护的凭据: 密钥不符");
        return {};
    }
    return clear;
}

}  // namespace tessal::models::secrets
