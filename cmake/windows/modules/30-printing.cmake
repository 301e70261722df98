# The spooler status layer and the in-process RAW delivery, tested against
# wine's spooler with printers registered in the prefix whose port is a file.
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

tessal_test(spoolerwatch_wine_tests
  SOURCES
    tests/windows/spoolerwatch_wine_test.cpp
    tests/windows/raw_spooler_wine_test.cpp
  DEPS tessal_printing winspool
)
