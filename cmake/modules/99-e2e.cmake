# The station end to end: the real tessal executable under its own Xvfb and
# openbox, driven with xdotool, against the fake Dazo server, a private cupsd
# and a loopback network printer. Screenshots of each step land in the build
# folder (e2e-artefacts/).
if(WIN32)
  return()
endif()

# A desktop of its own for the station: Xvfb, a window manager, a session bus.
tessal_fixture(tessal_fixture_e2e_desktop SOURCES tests/e2e/desktop.cpp)

tessal_test(station_e2e_tests
  SOURCES tests/e2e/station_e2e_test.cpp
  DEPS tessal_fixture_e2e_desktop tessal_fake_dazo tessal_fixture_tcp tessal_fixture_cupsd tessal_printing
       tessal_models tessal_core ext::sqlitecpp
  LABELS e2e gui
  TIMEOUT 600
  COST 90
)
target_compile_definitions(station_e2e_tests PRIVATE
  TESSAL_EXE="$<TARGET_FILE:tessal>"
  TESSAL_E2E_ARTEFACTS="${CMAKE_BINARY_DIR}/e2e-artefacts")
add_dependencies(station_e2e_tests tessal desktop_bus_peer)

# Station memory with the web client open, next to a bare GTK + WebKitGTK window.
tessal_bench(station_memory
  SOURCES bench/station_memory.cpp
  DEPS tessal_fixture_e2e_desktop tessal_fake_dazo tessal_models tessal_core tessal_desktop
)
if(TARGET station_memory)
  # The reference window links GTK and WebKitGTK only: nothing of the station's.
  tessal_program(bare_window SOURCES bench/bare_window.cpp DEPS ext::gtk ext::webkit)
  target_compile_definitions(station_memory PRIVATE TESSAL_EXE="$<TARGET_FILE:tessal>"
    TESSAL_BARE_WINDOW="$<TARGET_FILE:bare_window>")
  add_dependencies(station_memory tessal bare_window)
endif()

# Opening the point of sale from the account's card, next to the bare window making a new view.
tessal_bench(shell_open_bench
  SOURCES bench/shell_open_bench.cpp
  DEPS tessal_fixture_e2e_desktop tessal_fake_dazo tessal_models tessal_core tessal_desktop
)
if(TARGET shell_open_bench)
  target_compile_definitions(shell_open_bench PRIVATE TESSAL_EXE="$<TARGET_FILE:tessal>"
    TESSAL_BARE_WINDOW="$<TARGET_FILE:bare_window>")
  add_dependencies(shell_open_bench tessal bare_window)
endif()
