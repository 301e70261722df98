# Customer display: listing, planning, the app-mode browser window, monitors and closing at exit.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)

set(TESSAL_DISPLAY_PLATFORM platform/display_host.cpp)
if(WIN32)
  list(APPEND TESSAL_DISPLAY_PLATFORM platform/display_host_win32.cpp)
else()
  list(APPEND TESSAL_DISPLAY_PLATFORM platform/display_host_posix.cpp)
endif()

tessal_pkg(cpp-httplib)

tessal_library(tessal_display
  SOURCES
    ${TESSAL_DISPLAY_SOURCES}
    ${TESSAL_DISPLAY_PLATFORM}
  DEPS tessal_core tessal_core_base PkgConfig::cpp_httplib
)

tessal_test(display_tests
  SOURCES
    tests/services/patronscreen_test.cpp
  DEPS tessal_display
)

# The station process of the end-to-end test: opens the display, then exits normally.
add_executable(display_e2e_station tests/services/patronscreen_e2e_child.cpp)
target_link_libraries(display_e2e_station PRIVATE tessal_warnings tessal_display)

tessal_pkg(x11)
tessal_pkg(xrandr)
tessal_test(display_e2e_tests
  SOURCES
    tests/services/patronscreen_e2e_test.cpp
  DEPS tessal_core_base PkgConfig::x11 PkgConfig::xrandr
  LABELS e2e
  TIMEOUT 420
)
add_dependencies(display_e2e_tests display_e2e_station)
