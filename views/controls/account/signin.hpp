#pragma once
// What the login form and the re-authentication dialog do alike once the
// server accepted the password: the account record, and its avatar.
#include <optional>
#include <string>

#include "models/users.hpp"
#include "services/rpc/session.hpp"

namespace tessal::views::controls::account::signin {

// The active account the server's answer describes, with a web view of its
// own; the caller keeps any web view and push tokens the account had.
models::users::DazoUser account_of(const services::rpc::session::AuthResult& result, bool trust_self_signed);

// The account's picture as a data URL, fetched with its new session (a worker
// thread's call); none when it has none.
std::optional<std::string> fetch_avatar(const models::users::DazoUser& u, bool insecure);

}  // namespace tessal::views::controls::account::signin
