# The local database and its stores, device records and discovery helpers,
# the customer display and the local services runtime.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
tessal_library(tessal_models
  SOURCES
    ${TESSAL_MODELS_SOURCES}
  DEPS tessal_core_base tessal_core win::sqlitecpp win::sqlite3 win::sodium advapi32
)

tessal_library(tessal_devices
  SOURCES
    ${TESSAL_DEVICES_SOURCES}
    core/device_discovery/platform/backends_windows.cpp
    core/device_discovery/platform/windows.cpp
    services/device_drivers/base.cpp
    services/device_drivers/registry.cpp
  DEPS tessal_models tessal_core_base tessal_printing tessal_scale_scan winspool
)
# It needs windows.h with its GDI part (DEVMODE), which a batch may have included without.
set_source_files_properties(core/device_discovery/platform/windows.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_link_libraries(tessal_models PUBLIC tessal_devices)

# Discovery against wine's spooler (a queue added by the test), the COM ports
# scripts/test-windows maps and the monitors user32 reports.
tessal_test(discovery_wine_tests
  SOURCES tests/windows/discovery_wine_test.cpp
  DEPS tessal_devices winspool user32
)

tessal_library(tessal_display
  SOURCES
    ${TESSAL_DISPLAY_SOURCES}
  DEPS tessal_core tessal_core_base tessal_platform win::httplib
)

tessal_library(tessal_stationkit
  SOURCES
    models/stationkit.cpp
    services/rpc/download.cpp
  DEPS tessal_models tessal_devices tessal_printing tessal_fiscal_office tessal_scale_scan tessal_display tessal_rpc
)
target_link_libraries(tessal_models PUBLIC tessal_stationkit)

# The runtime's suite: scales on the COM pairs scripts/test-windows joins.
tessal_test(stationkit_tests
  SOURCES tests/models/stationkit_test.cpp
  DEPS tessal_stationkit tessal_fixture_tcp tessal_fixture_pty tessal_fake_dazo
  TIMEOUT 240
)

tessal_test(models_tests
  SOURCES
    ${TESSAL_MODELS_TEST_SOURCES}
  DEPS tessal_models
)

tessal_test(devices_tests
  SOURCES
    ${TESSAL_DEVICES_TEST_SOURCES}
    tests/services/device_drivers/registry_test.cpp
  DEPS tessal_devices
)

# Left to the Linux build: owner-only file modes (POSIX), the checks that read
# the database back with the sqlite3 command-line program (a Linux tool here),
# and the factory case that expects the Linux backend (discovery_wine_tests
# holds the Windows one).
set_tests_properties(models_tests PROPERTIES ENVIRONMENT
  "GTEST_FILTER=-Engine.DatabaseFilesAreTheOwnersAlone:LocalDb.EmptyFolderGetsEveryTableAndSeededRows:LocalDb.OlderShapesOfTheTablesAreMigrated:LocalDb.OlderTableBesideCurrentOneStaysUntouched")
set_tests_properties(devices_tests PROPERTIES ENVIRONMENT
  "GTEST_FILTER=-DiscoveryBackends.FactoryGivesFreshBackends")

# The customer display's suite: its browser is a copy of a small scratch
# program, as are wmic and taskkill for the closing sweep. The xrandr listing,
# the Linux profile, xdg-open and the grace given on SIGTERM are the Linux
# build's cases.
add_executable(fake_program tests/windows/fake_program.cpp)
target_link_libraries(fake_program PRIVATE tessal_warnings)
target_link_options(fake_program PRIVATE -municode)
tessal_test(display_tests
  SOURCES tests/services/patronscreen_test.cpp
  DEPS tessal_display
)
add_dependencies(display_tests fake_program)
target_compile_definitions(display_tests PRIVATE FAKE_PROGRAM="$<TARGET_FILE:fake_program>")
