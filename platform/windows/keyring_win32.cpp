/*
 * Keeps one secret per data folder in the Windows Credential Manager, as a generic credential
 * whose target name contains the folder's path. The calls are local and ignore the time limit they
 * are given.
 */
#include <windows.h>
#include <wincred.h>

#include "platform/keyring.hpp"
#include "platform/windows/wide.hpp"

namespace tessal::platform::keyring {

namespace {

// An absolute, normalised path makes "data/./x" and "data/x" find the same entry.
std::wstring target_of(const std::filesystem::path& data_dir) {
    return L"Tessal local store key:" + std::filesystem::absolute(data_dir).lexically_normal().wstring();
}

}  // namespace

bool reachable() { return true; }

Lookup find(const std::filesystem::path& data_dir, std::chrono::milliseconds) {
    const std::wstring target = target_of(data_dir);
    Lookup out;
    PCREDENTIALW found = nullptr;
    if (CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
        // The blob is copied by its length, as it has no terminating NUL.
        out.secret.emplace(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
        SecureZeroMemory(found->CredentialBlob, found->CredentialBlobSize);
        CredFree(found);
        return out;
    }
    // A missing entry is no error: both secret and error stay empty.
    if (const DWORD err = GetLastError(); err != ERROR_NOT_FOUND) out.error = windows::error_text(err);
    return out;
}

std::optional<std::string> store(const std::filesystem::path& data_dir, const std::string& secret,
                                 std::chrono::milliseconds) {
    std::wstring target = target_of(data_dir);
    // The API wants a writable pointer, so a copy is passed and wiped afterwards.
    std::string blob = secret;
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    std::wstring user = L"tessal";
    cred.UserName = user.data();
    const BOOL ok = CredWriteW(&cred, 0);
    // Read at once, before later calls can change it.
    const DWORD err = GetLastError();
    SecureZeroMemory(blob.data(), blob.size());
    if (!ok) return windows::error_text(err);
    return std::nullopt;
}

}  // namespace tessal::platform::keyring
