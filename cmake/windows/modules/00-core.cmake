# The portable part of the shared helpers (processes and temp files are POSIX code).
tessal_library(tessal_core_base
  SOURCES
    core/text.cpp
    core/address.cpp
    core/csv.cpp
    core/jsonwrite.cpp
    core/jsonread.cpp
    core/logging.cpp
    core/translation/active_catalog.cpp
)

tessal_test(core_base_tests
  SOURCES
    tests/core/text_test.cpp
    tests/core/jsonread_test.cpp
    tests/core/logging_test.cpp
  DEPS tessal_core_base
)
