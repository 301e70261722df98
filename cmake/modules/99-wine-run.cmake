# The wine runner itself: a program that crashes after its last test passed
# must read as a failure (wine's exit code alone does not always say so).
# wine's own report is what the runner reads; its debugger is left out, as it
# was seen to hang beside other wine programs.
if(NOT WIN32)
  return()
endif()
tessal_program(wine_crash_probe WINDOWS_SOURCES tests/windows/crash_probe.cpp)
add_test(NAME wine_run_counts_a_crash COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-run $<TARGET_FILE:wine_crash_probe>)
set_tests_properties(wine_run_counts_a_crash PROPERTIES LABELS "unit;windows" WILL_FAIL TRUE TIMEOUT 120
                     ENVIRONMENT TESSAL_WINE_NO_DEBUGGER=1)
