# Serial scale reader (the comm API; the registry lists the COM ports) and
# scan-code intake.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
tessal_library(tessal_scale_scan
  SOURCES
    ${TESSAL_SCALE_SCAN_SOURCES}
    platform/android/services.cpp
  DEPS tessal_core_base tessal_platform ws2_32 mswsock
)

tessal_test(scale_scan_wine_tests
  SOURCES tests/windows/weighport_wine_test.cpp
  DEPS tessal_scale_scan
)
# It and the printer transports' suite (printing_tests) both talk over the one
# COM7/COM8 pair: run side by side, each would read the other's bytes.
set_tests_properties(scale_scan_wine_tests PROPERTIES RESOURCE_LOCK wine_com_pair)

# The tests' serial peer: COM port pairs scripts/test-windows joins.
add_library(tessal_fixture_pty STATIC tests/windows/pty_pair_win32.cpp)
target_link_libraries(tessal_fixture_pty PUBLIC tessal_warnings)
