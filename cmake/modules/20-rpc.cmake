# Server RPC client: JSON-RPC transport, address normalisation, session calls, avatars.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
tessal_library(tessal_rpc
  SOURCES
    ${TESSAL_RPC_SOURCES}
  DEPS tessal_core_base
  PKG libcurl
)

# A fake Dazo server for tests (reused by the end-to-end suites). Not part of
# the station: a plain library outside tessal_logic.
tessal_pkg(cpp-httplib)
tessal_pkg(openssl)
add_library(tessal_fake_dazo STATIC tests/fixtures/fake_dazo.cpp)
target_link_libraries(tessal_fake_dazo PUBLIC tessal_warnings tessal_core_base nlohmann_json::nlohmann_json
  PkgConfig::cpp_httplib PkgConfig::openssl Threads::Threads)

tessal_test(rpc_tests
  SOURCES
    ${TESSAL_RPC_TEST_SOURCES}
  DEPS tessal_rpc tessal_fake_dazo
)
