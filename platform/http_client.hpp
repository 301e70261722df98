#pragma once
// The HTTP client library's process-wide start-up, once, before any handle is
// made: every caller of libcurl goes through here.

namespace tessal::platform {

void start_http_client();

// CURLOPT_SSL_OPTIONS for every HTTPS transfer. Windows' Schannel otherwise
// fails a handshake whose certificate's revocation list or responder cannot
// be reached (a shop network that blocks them, an in-house CA with none):
// there the check is best effort, and a certificate found revoked is still
// refused. Elsewhere curl's defaults.
long http_client_ssl_options();

}  // namespace tessal::platform
