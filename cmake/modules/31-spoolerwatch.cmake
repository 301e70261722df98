# The Windows spooler status layer and the rules of the in-process RAW
# delivery; spooler calls are tested against a scripted spooler here and
# against wine's spooler in the Windows build.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
tessal_library(tessal_spoolerwatch
  SOURCES
    ${TESSAL_SPOOLERWATCH_SOURCES}
  DEPS tessal_core_base
)

tessal_test(spoolerwatch_tests
  SOURCES
    tests/printing/spoolerwatch_test.cpp
    tests/printing/spoolerdirect_test.cpp
  DEPS tessal_spoolerwatch tessal_printing
)
