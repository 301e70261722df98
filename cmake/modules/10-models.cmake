# The local database mobile.db and its stores.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
find_package(SQLiteCpp REQUIRED)

tessal_library(tessal_models
  SOURCES
    ${TESSAL_MODELS_SOURCES}
  DEPS tessal_core_base tessal_core SQLiteCpp sqlite3
  PKG libsecret-1 libsodium
)

tessal_test(models_tests
  SOURCES
    ${TESSAL_MODELS_TEST_SOURCES}
  DEPS tessal_models
)

# Against a private session bus (dbus-daemon started by the test itself).
tessal_test(models_secret_service_tests
  SOURCES tests/models/secret_service_test.cpp
  DEPS tessal_models
  LABELS e2e
  TIMEOUT 60
)
