# Update check: the client, its schedule and the update dialog.
tessal_library(tessal_upgrade
  SOURCES
    services/upgradecheck.cpp
    services/upgradeclock.cpp
  DEPS tessal_rpc tessal_models tessal_ui
)
target_compile_definitions(tessal_upgrade PRIVATE TESSAL_VERSION="${PROJECT_VERSION}")

tessal_test(upgrade_tests
  SOURCES
    tests/services/upgradecheck_test.cpp
    tests/services/upgrade_test.cpp
  DEPS tessal_upgrade tessal_fake_app PkgConfig::cpp_httplib PkgConfig::openssl
)
