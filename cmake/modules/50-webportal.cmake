# Loopback HTTP bridge: the endpoint the page's scripts call, port checks and
# the reclaiming of the port from stale copies of the station (on Windows the
# listener lookup reads the IP Helper's TCP tables and a stale copy is ended
# through a pinned process handle).
tessal_library(tessal_webportal
  HOME services/webportal
  SOURCES
    services/webportal.cpp
    services/webportal/wire.cpp
    services/webportal/server.cpp
    services/webportal/lifecycle.cpp
    services/webportal/holders.cpp
  LINUX_SOURCES
    services/webportal/procscan.cpp
    services/webportal/instance_lock.cpp
  WINDOWS_SOURCES
    services/webportal/procscan_win32.cpp
    services/webportal/instance_lock_win32.cpp
  DEPS tessal_platform tessal_lingokit tessal_core
  WINDOWS_DEPS ws2_32 iphlpapi bcrypt
)

# A stand-in listener for the reclaiming tests.
tessal_program(webportal_holder SOURCES tests/fixtures/webportal_holder.cpp DEPS tessal_webportal)

tessal_test(webportal_tests
  SOURCES
    tests/services/webportal_test.cpp
    tests/services/webportal_ports_test.cpp
    tests/services/webportal_load_test.cpp
  DEPS tessal_webportal tessal_fixture_tcp
)
target_compile_definitions(webportal_tests PRIVATE WEBPORTAL_HOLDER="$<TARGET_FILE:webportal_holder>")
add_dependencies(webportal_tests webportal_holder)

if(WIN32)
  # Left to the Linux build: the cases that need the listener lookup to name a
  # process (wine's TCP tables give every socket the owner 0;
  # webportal_wine_tests ends a stale copy through its pin instead), the /proc
  # texts and thread names, and the descriptor limit (rlimit, compiled on POSIX
  # only).
  set_tests_properties(webportal_tests PROPERTIES ENVIRONMENT
    "GTEST_FILTER=-WebportalPorts.ProbeAndListenerLookup:OwnHolder.ReclaimEndsAStaleHolder:OwnHolder.ReclaimNeverEndsALiveCopyOrAForeignProcess:OwnHolder.StartFallsBackWhenAForeignProcessHoldsThePort:OwnHolder.StartReclaimsThePortFromAStaleCopy:WebportalProc.ProcText:OwnHolder.ServingThreadIsNamed")

  tessal_test(webportal_wine_tests
    SOURCES tests/services/webportal_wine_test.cpp
    DEPS tessal_webportal tessal_fixture_tcp ext::httplib
  )
  add_dependencies(webportal_wine_tests webportal_holder)
  return()
endif()

# Real peers (curl, headless Chromium): slow, kept out of the sanitizer pass.
# Headless Chromium and its page server, for every page test.
tessal_fixture(tessal_fixture_chromium
  SOURCES tests/fixtures/chromium.cpp
  DEPS tessal_core GTest::gtest ext::httplib
)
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
