# Device records, discovery helpers, the driver registry and the service store.
# deviceprofile.cpp is built into tessal_printing (the receipt renderer uses it).
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
tessal_library(tessal_devices
  SOURCES
    ${TESSAL_DEVICES_SOURCES}
    core/device_discovery/platform/backends_linux.cpp
    core/device_discovery/platform/linux.cpp
    services/device_drivers/base.cpp
    services/device_drivers/registry.cpp
  DEPS tessal_models tessal_core_base tessal_printing tessal_scale_scan
  PKG libserialport
)
# LocalDb builds the device store and the service store.
target_link_libraries(tessal_models PUBLIC tessal_devices)

tessal_test(devices_tests
  SOURCES
    ${TESSAL_DEVICES_TEST_SOURCES}
    tests/services/device_drivers/registry_test.cpp
  DEPS tessal_devices
)

# Real peers: a private cupsd, a pty pair and Xvfb.
tessal_test(devices_e2e_tests
  SOURCES
    tests/core/device_discovery/linux_backend_e2e_test.cpp
  DEPS tessal_devices tessal_fixture_cupsd tessal_fixture_pty
  LABELS e2e
)
