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

tessal_test(webportal_wine_tests
  SOURCES tests/windows/webportal_wine_test.cpp
  DEPS tessal_webportal win::httplib
)
add_dependencies(webportal_wine_tests webportal_holder)
