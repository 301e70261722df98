# Customer display: listing, planning, the app-mode browser window, monitors and closing at exit.
tessal_library(tessal_display
  HOME services/patronscreen
  SOURCES
    services/patronscreen.cpp
    services/patronscreen/monitors.cpp
    services/patronscreen/browser.cpp
    services/patronscreen/sweeps.cpp
    services/patronscreen/testpage.cpp
  DEPS tessal_platform tessal_lingokit tessal_core ext::httplib
)

# Under wine the display's browser is a copy of a small scratch program, as
# are wmic and taskkill for the closing sweep; the xrandr listing, the Linux
# profile, xdg-open and the grace given on SIGTERM are the Linux build's cases.
tessal_test(display_tests
  SOURCES tests/services/patronscreen_test.cpp
  DEPS tessal_display
)

if(WIN32)
  tessal_program(fake_program SOURCES tests/windows/fake_program.cpp)
  target_link_options(fake_program PRIVATE -municode)
  add_dependencies(display_tests fake_program)
  target_compile_definitions(display_tests PRIVATE FAKE_PROGRAM="$<TARGET_FILE:fake_program>")
  return()
endif()

# The station process of the end-to-end test: opens the display, then exits normally.
tessal_program(display_e2e_station SOURCES tests/services/patronscreen_e2e_child.cpp DEPS tessal_display)

tessal_test(display_e2e_tests
  SOURCES
    tests/services/patronscreen_e2e_test.cpp
  DEPS tessal_core ext::x11 ext::xrandr
  LABELS e2e
  TIMEOUT 420
)
add_dependencies(display_e2e_tests display_e2e_station)
