# Serial scale reader (the comm API; the registry lists the COM ports) and
# scan-code intake.
tessal_library(tessal_scale_scan
  SOURCES
    services/weighport.cpp
    services/codecast.cpp
    services/droidportal.cpp
    core/android_devices.cpp
    core/android_devices/product.cpp
    core/android_devices/handheld_scanner/hikvision.cpp
    platform/android/services.cpp
  DEPS tessal_core_base tessal_platform ws2_32 mswsock
)

tessal_test(scale_scan_wine_tests
  SOURCES tests/windows/weighport_wine_test.cpp
  DEPS tessal_scale_scan
)
