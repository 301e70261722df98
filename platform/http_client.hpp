#pragma once
// The HTTP client library's process-wide start-up, once, before any handle is
// made: every caller of libcurl goes through here.

namespace tessal::platform {

void start_http_client();

}  // namespace tessal::platform
