# The wine runner itself: a program that crashes after its last test passed
# must read as a failure (wine's exit code alone does not always say so).
# Alone: beside other wine programs its debugger was seen to hang.
if(NOT WIN32)
  return()
endif()
tessal_program(wine_crash_probe WINDOWS_SOURCES tests/windows/crash_probe.cpp)
add_test(NAME wine_run_counts_a_crash COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-run $<TARGET_FILE:wine_crash_probe>)
set_tests_properties(wine_run_counts_a_crash PROPERTIES LABELS "unit;windows" WILL_FAIL TRUE RUN_SERIAL TRUE TIMEOUT 120)
