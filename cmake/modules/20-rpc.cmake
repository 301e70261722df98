# Server RPC client: JSON-RPC transport (curl; Schannel on Windows), address
# normalisation, session calls, avatars and the document fetcher of printFile.
tessal_library(tessal_rpc
  HOME services/rpc
  SOURCES
    services/rpc/client.cpp
    services/rpc/url.cpp
    services/rpc/session.cpp
    services/rpc/avatar.cpp
    services/rpc/download.cpp
  DEPS tessal_platform tessal_lingokit tessal_core ext::curl
  WINDOWS_DEPS ws2_32
)

# A fake Dazo server for tests (reused by the end-to-end suites). The Windows
# build has no TLS server library for tests: there it speaks plain HTTP, and
# its https mode answers behind socat's TLS end (scripts/test-windows).
tessal_fixture(tessal_fake_dazo
  SOURCES tests/fixtures/fake_dazo.cpp
  DEPS tessal_platform tessal_core ext::httplib
  LINUX_DEPS ext::openssl
)

tessal_test(rpc_tests
  SOURCES
    tests/services/rpc/url_test.cpp
    tests/services/rpc/client_test.cpp
    tests/services/rpc/session_test.cpp
    tests/services/rpc/avatar_test.cpp
  DEPS tessal_rpc tessal_fake_dazo tessal_fixture_tcp
)
# The client against a Dazo server written apart from it, a Python program
# of the standard library (python3 comes with the Debian set-up).
if(NOT WIN32)
  tessal_test(rpc_peer_tests
    SOURCES tests/services/rpc/peer_test.cpp
    DEPS tessal_rpc ext::httplib
  )
endif()

if(WIN32)
  # wine's Schannel takes the self-signed certificate when no CA file is given
  # (a real Windows refuses it), so the refusals cannot be seen here.
  set_tests_properties(rpc_tests PROPERTIES ENVIRONMENT
    "GTEST_FILTER=-JsonRpc.SelfSignedCertificateIsRefused:HttpsServer.SelfSignedCertificateIsRefusedEverywhere:FetchAvatarBytes.SelfSignedCertificateIsRefused")
endif()
