# Device discovery (printers, serial ports, monitors and what they are) with
# its Linux and Windows back ends, and the driver registry.
tessal_library(tessal_device_discovery
  HOME core/device_discovery
  SOURCES
    core/device_discovery.cpp
    core/device_discovery/hwtags.cpp
    core/device_discovery/factory.cpp
    core/device_discovery/deviceprofile.cpp
  LINUX_SOURCES
    core/device_discovery/platform/backends_linux.cpp
    core/device_discovery/platform/linux.cpp
  WINDOWS_SOURCES
    core/device_discovery/platform/backends_windows.cpp
    core/device_discovery/platform/windows.cpp
  DEPS tessal_platform tessal_lingokit tessal_core
  LINUX_DEPS ext::serialport
  WINDOWS_DEPS winspool
)
# It needs windows.h with its GDI part (DEVMODE), which a batch may have included without.
set_source_files_properties(core/device_discovery/platform/windows.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

tessal_library(tessal_device_drivers
  HOME services/device_drivers
  SOURCES
    services/device_drivers/base.cpp
    services/device_drivers/registry.cpp
  DEPS tessal_core
)

# Device records and the service store (models), the profiles and hardware
# tags of discovery, the driver registry.
tessal_test(devices_tests
  SOURCES
    tests/models/devices_test.cpp
    tests/models/stationkit_store_test.cpp
    tests/core/device_discovery/deviceprofile_test.cpp
    tests/core/device_discovery/hwtags_factory_test.cpp
    tests/services/device_drivers/registry_test.cpp
  DEPS tessal_models
)

if(WIN32)
  # The factory case that expects the Linux backend is the Linux build's;
  # discovery_wine_tests holds the Windows one.
  set_tests_properties(devices_tests PROPERTIES ENVIRONMENT
    "GTEST_FILTER=-DiscoveryBackends.FactoryGivesFreshBackends")
  # Discovery against wine's spooler (a queue added by the test), the COM ports
  # scripts/test-windows maps and the monitors user32 reports.
  tessal_test(discovery_wine_tests
    SOURCES tests/core/device_discovery/discovery_wine_test.cpp
    DEPS tessal_device_discovery tessal_models winspool user32
  )
  # Wine's spooler is one prefix's, shared by the programs under test, and not
  # as whole as Windows': it lists queues key by key from the registry, so a
  # queue added or removed meanwhile makes a listing fail or skip one, and a
  # job printed beside another program's can land in the other's queue. The
  # programs that add queues or print through them take turns.
  set_tests_properties(discovery_wine_tests PROPERTIES RESOURCE_LOCK wine_spooler)
else()
  # Real peers: a private cupsd, a pty pair and Xvfb.
  tessal_test(devices_e2e_tests
    SOURCES
      tests/core/device_discovery/linux_backend_e2e_test.cpp
    DEPS tessal_device_discovery tessal_models tessal_fixture_cupsd tessal_fixture_pty
    LABELS e2e
  )
endif()
