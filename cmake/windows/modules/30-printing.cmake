# The spooler status layer, tested against wine's spooler with printers
# registered in the prefix whose port is a file.
tessal_library(tessal_spoolerwatch
  SOURCES
    services/printing/spoolerwatch.cpp
    services/printing/spoolerwatch_bind.cpp
  DEPS tessal_core_base
)

tessal_test(spoolerwatch_tests
  SOURCES tests/printing/spoolerwatch_test.cpp
  DEPS tessal_spoolerwatch
)

tessal_test(spoolerwatch_wine_tests
  SOURCES tests/windows/spoolerwatch_wine_test.cpp
  DEPS tessal_spoolerwatch winspool
)
