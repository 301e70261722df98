# Shared helpers: errors, text forms, the address reader, JSON reader and
# writer, processes, temporary files, logging, the station's folders and the
# logging set-up.
tessal_library(tessal_core
  HOME core
    # The system halves of core/process, core/tempfile and core/paths, and
    # the console.
    platform/windows/process_win32 platform/windows/tempfile_win32 platform/windows/console_win32
    platform/tempfile_posix platform/console_posix platform/paths_posix platform/windows/paths_win32
  SOURCES
    core/text.cpp
    core/address.cpp
    core/csv.cpp
    core/jsonwrite.cpp
    core/jsonread.cpp
    core/tempfile.cpp
    core/logging.cpp
    core/trace.cpp
    core/xrandr.cpp
    core/paths.cpp
    core/journalkit.cpp
  LINUX_SOURCES
    core/process.cpp
    platform/tempfile_posix.cpp
    platform/console_posix.cpp
    platform/paths_posix.cpp
  WINDOWS_SOURCES
    platform/windows/process_win32.cpp
    platform/windows/tempfile_win32.cpp
    platform/windows/console_win32.cpp
    platform/windows/paths_win32.cpp
  # Host names beyond ASCII are read through ICU's UTS 46 processing, as the
  # web view does, in both builds.
  DEPS tessal_platform ext::icu ext::sqlite3
  WINDOWS_DEPS user32 shell32 ole32 advapi32
)

tessal_test(core_base_tests
  SOURCES
    tests/core/text_test.cpp
    tests/core/xrandr_test.cpp
    tests/core/jsonread_test.cpp
    tests/core/logging_test.cpp
  LINUX_SOURCES
    tests/core/process_test.cpp
  WINDOWS_SOURCES
    tests/core/console_wine_test.cpp
  DEPS tessal_core
)

# The folder rules and the carrying over of an older database file, and the
# daily log files: their days, retention, reading and failures.
tessal_test(core_tests
  SOURCES
    tests/core/paths_test.cpp
    tests/core/journalkit_test.cpp
  WINDOWS_SOURCES
    tests/core/private_files_wine_test.cpp
  DEPS tessal_core
)

if(WIN32)
  # File modes, symbolic links and nanosecond times are POSIX: those log
  # cases run in the Linux build (MinGW's library makes no symbolic links).
  set_tests_properties(core_tests PROPERTIES ENVIRONMENT
    "GTEST_FILTER=-Journal.LogsFolderFollowsTheDataFolder")

  # The child the process tests start (sh, printf and sleep on Linux).
  tessal_program(process_child SOURCES tests/core/process_child.cpp)
  tessal_test(process_wine_tests
    SOURCES tests/core/process_wine_test.cpp
    DEPS tessal_core
  )
  add_dependencies(process_wine_tests process_child)
  target_compile_definitions(process_wine_tests PRIVATE PROCESS_CHILD="$<TARGET_FILE:process_child>")
endif()

# The address reader against libcurl's URL API, in both builds.
tessal_test(address_tests
  SOURCES tests/core/address_test.cpp
  DEPS tessal_core ext::curl
)
