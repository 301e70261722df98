/*
 * Maps a successful sign-in to an account record and fetches that account's picture with the new
 * session. The record comes first, since fetch_avatar takes its host, uid and session id from it.
 */
#include "views/controls/account/signin.hpp"

#include "services/rpc/avatar.hpp"

namespace tessal::views::controls::account::signin {

models::users::DazoUser account_of(const services::rpc::session::AuthResult& result, bool trust_self_signed) {
    // The web view id and the push tokens are not set here and keep the defaults of DazoUser; a
    // caller replacing an existing account copies them over before storing.
    return {.host = result.host,
            .database = result.database,
            .username = result.username,
            .name = result.name,
            .uid = result.uid,
            .session_id = result.session_id,
            .avatar = result.avatar,
            .active = true,
            .http_user = result.http_user,
            .http_password = result.http_password,
            .trust_self_signed = trust_self_signed};
}

// The certificate choice comes from the argument, not from u.trust_self_signed, so the caller must
// pass the one in force.
std::optional<std::string> fetch_avatar(const models::users::DazoUser& u, bool insecure) {
    return services::rpc::avatar::ensure_avatar_b64({.host = u.host,
                                                     .uid = u.uid,
                                                     .session_id = u.session_id,
                                                     .avatar_hint = u.avatar,
                                                     .http_user = u.http_user,
                                                     .http_password = u.http_password,
                                                     .insecure_ssl = insecure});
}

}  // namespace tessal::views::controls::account::signin
