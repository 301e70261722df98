# Server RPC client (curl with Schannel) and the fake Dazo server on loopback.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
tessal_library(tessal_rpc
  SOURCES
    ${TESSAL_RPC_SOURCES}
  DEPS tessal_core_base win::curl ws2_32
)

# Plain HTTP only: the Windows build has no TLS server library for tests; its
# https mode answers behind socat's TLS end (scripts/test-windows).
add_library(tessal_fake_dazo STATIC tests/fixtures/fake_dazo.cpp)
target_link_libraries(tessal_fake_dazo PUBLIC tessal_warnings tessal_core_base win::httplib Threads::Threads)

tessal_test(rpc_tests
  SOURCES
    ${TESSAL_RPC_TEST_SOURCES}
  DEPS tessal_rpc tessal_fake_dazo
)
# wine's Schannel takes the self-signed certificate when no CA file is given
# (a real Windows refuses it), so the refusals cannot be seen here.
set_tests_properties(rpc_tests PROPERTIES ENVIRONMENT
  "GTEST_FILTER=-JsonRpc.SelfSignedCertificateIsRefused:HttpsServer.SelfSignedCertificateIsRefusedEverywhere:FetchAvatarBytes.SelfSignedCertificateIsRefused")

# The update check's client (its schedule and dialog need the UI engine, which
# this build has not). Its loopback HTTPS servers answer plain HTTP behind
# socat's TLS end, which scripts/test-windows starts on the Linux side.
tessal_library(tessal_upgradecheck
  SOURCES services/upgradecheck.cpp
  DEPS tessal_rpc tessal_core_base tessal_lingokit
)
tessal_test(upgradecheck_tests
  SOURCES tests/services/upgradecheck_test.cpp
  DEPS tessal_upgradecheck win::httplib
)
# wine's Schannel takes any server certificate when no CA file is given (a
# real Windows checks it against the system's roots).
set_tests_properties(upgradecheck_tests PROPERTIES ENVIRONMENT
  "GTEST_FILTER=-UpdateCheck.UnknownCertificateIsANetworkFailure")
