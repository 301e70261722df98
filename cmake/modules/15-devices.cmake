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
  # Wine's spooler lists the queues key by key from the registry: a queue
  # another program adds or removes meanwhile makes the listing fail or skip
  # one, which the Windows spooler never does. So no program that adds queues
  # runs beside this one; each holds a lock of its own, so they still run
  # beside each other.
  set_tests_properties(discovery_wine_tests PROPERTIES RESOURCE_LOCK
    "wine_queues_spoolerwatch;wine_queues_office;wine_queues_launcher")
else()
  # Real peers: a private cupsd, a pty pair and Xvfb.
  tessal_test(devices_e2e_tests
    SOURCES
      tests/core/device_discovery/linux_backend_e2e_test.cpp
    DEPS tessal_device_discovery tessal_models tessal_fixture_cupsd tessal_fixture_pty
    LABELS e2e
  )
endif()
