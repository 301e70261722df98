# The Win32 layers: system name, registry, display host, spooler interface,
# COM port names.
tessal_library(tessal_platform
  SOURCES
    platform/system.cpp
    platform/display_host.cpp
    platform/display_host_win32.cpp
    platform/windows/registry.cpp
    platform/windows/registry_win32.cpp
    platform/windows/spooler.cpp
    platform/windows/comports.cpp
    platform/windows/comports_win32.cpp
  DEPS tessal_core_base advapi32 shell32 user32 gdi32
)

tessal_test(platform_wine_tests
  SOURCES tests/windows/platform_wine_test.cpp
  DEPS tessal_platform
)
