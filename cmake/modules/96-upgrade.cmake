# Update check: the client, its schedule and the update dialog. Under wine its
# loopback HTTPS servers answer plain HTTP behind socat's TLS end, which
# scripts/test-windows starts on the Linux side.
tessal_library(tessal_upgrade
  HOME services/upgradecheck services/upgradeclock
  SOURCES
    services/upgradecheck.cpp
    services/upgradeclock.cpp
  DEPS tessal_rpc tessal_models tessal_ui tessal_lingokit tessal_core
)
target_compile_definitions(tessal_upgrade PRIVATE TESSAL_VERSION="${PROJECT_VERSION}")

tessal_test(upgrade_tests
  SOURCES
    tests/services/upgradecheck_test.cpp
  LINUX_SOURCES
    tests/services/upgrade_test.cpp
  DEPS tessal_upgrade ext::httplib
  LINUX_DEPS tessal_fake_app ext::openssl
)
if(WIN32)
  # wine's Schannel takes any server certificate when no CA file is given (a
  # real Windows checks it against the system's roots).
  set_tests_properties(upgrade_tests PROPERTIES ENVIRONMENT
    "GTEST_FILTER=-UpdateCheck.UnknownCertificateIsANetworkFailure")
endif()
