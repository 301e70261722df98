# The station end to end: the real tessal executable under its own Xvfb and
# openbox, driven with xdotool, against the fake Dazo server, a private cupsd
# and a loopback network printer. Screenshots of each step land in the build
# folder (e2e-artefacts/).
tessal_test(station_e2e_tests
  SOURCES tests/e2e/station_e2e_test.cpp tests/e2e/desktop.cpp
  DEPS tessal_fake_dazo tessal_fixture_tcp tessal_fixture_cupsd tessal_printing tessal_core SQLiteCpp
  LABELS e2e gui
  TIMEOUT 240
)
target_compile_definitions(station_e2e_tests PRIVATE
  TESSAL_EXE="$<TARGET_FILE:tessal>"
  TESSAL_E2E_ARTEFACTS="${CMAKE_BINARY_DIR}/e2e-artefacts")
add_dependencies(station_e2e_tests tessal)
