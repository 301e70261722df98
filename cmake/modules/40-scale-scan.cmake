# Serial scale reader (over platform/serial_line: libserialport and termios,
# the comm API on Windows, whose COM ports the registry lists), scan-code intake and the Android device facts.
tessal_library(tessal_android_devices
  HOME core/android_devices
  SOURCES
    core/android_devices.cpp
    core/android_devices/product.cpp
    core/android_devices/handheld_scanner/hikvision.cpp
  DEPS tessal_platform tessal_lingokit tessal_core
)

tessal_library(tessal_scale_scan
  HOME services/weighport services/codecast services/droidportal
  SOURCES
    services/weighport.cpp
    services/codecast.cpp
    services/droidportal.cpp
  DEPS tessal_android_devices tessal_platform tessal_core
  WINDOWS_DEPS ws2_32 mswsock
)

# A pty pair that plays a serial device in tests (also used by the printer
# transport tests); on Windows the COM port pairs scripts/test-windows joins.
tessal_fixture(tessal_fixture_pty
  LINUX_SOURCES tests/fixtures/pty_pair.cpp
  WINDOWS_SOURCES tests/fixtures/pty_pair_win32.cpp
  LINUX_DEPS ext::util
)

if(WIN32)
  tessal_test(scale_scan_wine_tests
    SOURCES tests/services/weighport_wine_test.cpp
    DEPS tessal_scale_scan
  )
  # It and the printer transports' suite (printing_tests) both talk over the one
  # COM7/COM8 pair: run side by side, each would read the other's bytes.
  set_tests_properties(scale_scan_wine_tests PROPERTIES RESOURCE_LOCK wine_com_pair)
  return()
endif()

tessal_test(scale_scan_tests
  SOURCES
    tests/services/weighport_test.cpp
    tests/services/codecast_test.cpp
    tests/services/droidportal_test.cpp
    tests/core/android_devices/android_devices_test.cpp
  DEPS tessal_scale_scan tessal_fixture_pty
)
