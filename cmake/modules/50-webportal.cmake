# Loopback HTTP bridge: the endpoint the page's scripts call, port checks and
# the reclaiming of the port from stale copies of the station.
tessal_library(tessal_webportal
  SOURCES
    services/webportal.cpp
    services/webportal/wire.cpp
    services/webportal/server.cpp
    services/webportal/procscan.cpp
    services/webportal/instance_lock.cpp
    services/webportal/lifecycle.cpp
    services/webportal/holders.cpp
  DEPS tessal_core_base
)

# A stand-in listener for the reclaiming tests.
add_executable(webportal_holder tests/fixtures/webportal_holder.cpp)
target_link_libraries(webportal_holder PRIVATE tessal_webportal)

tessal_test(webportal_tests
  SOURCES
    tests/services/webportal_test.cpp
    tests/services/webportal_ports_test.cpp
    tests/services/webportal_load_test.cpp
  DEPS tessal_webportal tessal_fixture_tcp
)
target_compile_definitions(webportal_tests PRIVATE WEBPORTAL_HOLDER="$<TARGET_FILE:webportal_holder>")
add_dependencies(webportal_tests webportal_holder)

# Real peers (curl, headless Chromium): slow, kept out of the sanitizer pass.
tessal_pkg(cpp-httplib)
# Headless Chromium and its page server, for every page test.
add_library(tessal_fixture_chromium STATIC tests/fixtures/chromium.cpp)
target_link_libraries(tessal_fixture_chromium PUBLIC tessal_warnings tessal_core_base GTest::gtest PkgConfig::cpp_httplib)
tessal_test(webportal_browser_tests
  SOURCES tests/services/webportal_browser_test.cpp
  DEPS tessal_webportal tessal_fixture_chromium tessal_fixture_tcp
  LABELS e2e
  TIMEOUT 360
)

tessal_bench(webportal_bench
  SOURCES bench/webportal_bench.cpp
  DEPS tessal_webportal
)

tessal_bench(webportal_load_bench
  SOURCES bench/webportal_load_bench.cpp
  DEPS tessal_webportal
)
