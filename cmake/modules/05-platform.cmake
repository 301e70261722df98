# Thin layers over what the system offers: its name, processor, random bytes,
# the process id and thread names, sockets, file modes, local time, the
# keyring, code pages, serial lines and speeds, the display host, the tray
# library and D-Bus notifications, the Windows registry, COM ports, spooler and
# processes, Android's services; each with the fake its tests use.
tessal_library(tessal_platform
  HOME platform
  SOURCES
    platform/system.cpp
    platform/http_client.cpp
    platform/display_host.cpp
    platform/tray.cpp
    platform/tray_dbus.cpp
    platform/tray_fake.cpp
    platform/android/services.cpp
    platform/windows/registry.cpp
    platform/windows/comports.cpp
    platform/windows/spooler.cpp
  LINUX_SOURCES
    platform/host_posix.cpp
    platform/net_posix.cpp
    platform/display_host_posix.cpp
    platform/fileops_posix.cpp
    platform/serial_speed.cpp
    platform/localtime_posix.cpp
    platform/keyring_posix.cpp
    platform/codepage_posix.cpp
    platform/serial_line_posix.cpp
  WINDOWS_SOURCES
    platform/windows/localtime_win32.cpp
    platform/windows/keyring_win32.cpp
    platform/windows/codepage_win32.cpp
    platform/windows/serial_line_win32.cpp
    platform/host_win32.cpp
    platform/net_win32.cpp
    platform/display_host_win32.cpp
    platform/windows/fileops_win32.cpp
    platform/windows/registry_win32.cpp
    platform/windows/comports_win32.cpp
    platform/windows/processes_win32.cpp
  DEPS ext::curl
  LINUX_DEPS ext::gio ext::dl ext::secret ext::serialport
  WINDOWS_DEPS advapi32 shell32 user32 gdi32 iphlpapi ws2_32 bcrypt
)
# The kernel's termios2 cannot share a unity batch with <termios.h>.
set_source_files_properties(platform/serial_speed.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# It takes windows.h with the GDI part, which a batch neighbour's windows.h
# (built without it) would already have shut out.
set_source_files_properties(platform/display_host_win32.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# The file steps of the store key and the database, in both builds.
tessal_test(platform_tests
  SOURCES tests/platform/fileops_test.cpp
  DEPS tessal_platform
)

# The socket layer on loopback; under wine its Winsock half.
tessal_test(platform_net_tests
  SOURCES tests/platform/net_test.cpp
  DEPS tessal_platform
)

if(WIN32)
  # Wine wakes no poll on a socket whose own side was shut down, as Windows
  # does once both directions end: the peer alone sees the end there.
  set_tests_properties(platform_net_tests PROPERTIES ENVIRONMENT
    "GTEST_FILTER=-SocketLayer.InterruptingAReaderWakesIt")
  tessal_test(platform_wine_tests
    SOURCES tests/platform/platform_wine_test.cpp
    DEPS tessal_platform
  )
endif()
