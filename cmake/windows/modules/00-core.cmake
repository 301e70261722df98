# The shared helpers; processes and temp files take their Windows road.
tessal_library(tessal_core_base
  SOURCES
    core/text.cpp
    core/address.cpp
    core/csv.cpp
    core/jsonwrite.cpp
    core/jsonread.cpp
    core/logging.cpp
    core/trace.cpp
    core/xrandr.cpp
    core/translation/active_catalog.cpp
    platform/windows/process_win32.cpp
    platform/windows/console_win32.cpp
    core/tempfile.cpp
    platform/windows/tempfile_win32.cpp
  DEPS user32
)

tessal_test(core_base_tests
  SOURCES
    tests/core/text_test.cpp
    tests/core/xrandr_test.cpp
    tests/core/jsonread_test.cpp
    tests/core/logging_test.cpp
    tests/windows/console_wine_test.cpp
  DEPS tessal_core_base
)

# The child the process tests start (sh, printf and sleep on Linux).
add_executable(process_child tests/windows/process_child.cpp)
target_link_libraries(process_child PRIVATE tessal_warnings)
tessal_test(process_wine_tests
  SOURCES tests/windows/process_wine_test.cpp
  DEPS tessal_core_base
)
add_dependencies(process_wine_tests process_child)
target_compile_definitions(process_wine_tests PRIVATE PROCESS_CHILD="$<TARGET_FILE:process_child>")
