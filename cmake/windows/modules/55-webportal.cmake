# Loopback HTTP bridge on Winsock; its listener lookup reads the IP Helper's
# TCP tables and a stale copy is ended through a pinned process handle.
tessal_library(tessal_webportal
  SOURCES
    services/webportal.cpp
    services/webportal/wire.cpp
    services/webportal/server.cpp
    services/webportal/procscan_win32.cpp
    services/webportal/instance_lock_win32.cpp
    services/webportal/lifecycle.cpp
    services/webportal/holders.cpp
    platform/windows/processes_win32.cpp
  DEPS tessal_core_base ws2_32 iphlpapi bcrypt
)

add_executable(webportal_holder tests/fixtures/webportal_holder.cpp)
target_link_libraries(webportal_holder PRIVATE tessal_warnings tessal_webportal)

# The bridge's own suites, shared with Linux. Left to the Linux build: the
# cases that need the listener lookup to name a process (wine's TCP tables give
# every socket the owner 0; webportal_wine_tests ends a stale copy through its
# pin instead), the /proc texts and thread names, and the descriptor limit
# (rlimit, compiled on POSIX only).
tessal_test(webportal_tests
  SOURCES
    tests/services/webportal_test.cpp
    tests/services/webportal_ports_test.cpp
    tests/services/webportal_load_test.cpp
  DEPS tessal_webportal tessal_fixture_tcp
)
target_compile_definitions(webportal_tests PRIVATE WEBPORTAL_HOLDER="$<TARGET_FILE:webportal_holder>")
add_dependencies(webportal_tests webportal_holder)
set_tests_properties(webportal_tests PROPERTIES ENVIRONMENT
  "GTEST_FILTER=-WebportalPorts.ProbeAndListenerLookup:OwnHolder.ReclaimEndsAStaleHolder:OwnHolder.ReclaimNeverEndsALiveCopyOrAForeignProcess:OwnHolder.StartFallsBackWhenAForeignProcessHoldsThePort:OwnHolder.StartReclaimsThePortFromAStaleCopy:WebportalProc.ProcText:OwnHolder.ServingThreadIsNamed")

tessal_test(webportal_wine_tests
  SOURCES tests/windows/webportal_wine_test.cpp
  DEPS tessal_webportal tessal_fixture_tcp win::httplib
)
add_dependencies(webportal_wine_tests webportal_holder)
