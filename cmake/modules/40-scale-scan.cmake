# Serial scale reader and scan-code intake.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)

set(TESSAL_SCALE_SCAN_PLATFORM platform/windows/registry.cpp platform/windows/comports.cpp platform/android/services.cpp)
if(WIN32)
  list(APPEND TESSAL_SCALE_SCAN_PLATFORM platform/windows/registry_win32.cpp)
endif()

tessal_library(tessal_scale_scan
  SOURCES
    ${TESSAL_SCALE_SCAN_SOURCES}
    ${TESSAL_SCALE_SCAN_PLATFORM}
  DEPS tessal_core_base
  PKG libserialport
)

# A pty pair that plays a serial device in tests (also used by the printer transport tests).
# Kept out of tessal_logic: it is test-only.
add_library(tessal_fixture_pty STATIC tests/fixtures/pty_pair.cpp)
target_link_libraries(tessal_fixture_pty PUBLIC tessal_warnings util)

tessal_test(scale_scan_tests
  SOURCES
    tests/services/weighport_test.cpp
    tests/services/codecast_test.cpp
    tests/services/droidportal_test.cpp
    tests/core/android_devices/android_devices_test.cpp
  DEPS tessal_scale_scan tessal_fixture_pty
)
