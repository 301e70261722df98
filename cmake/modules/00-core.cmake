# Shared helpers: errors, text forms, JSON writer, processes, temp files, logging facility.
tessal_library(tessal_core_base
  SOURCES
    core/text.cpp
    core/address.cpp
    core/csv.cpp
    core/jsonwrite.cpp
    core/jsonread.cpp
    core/process.cpp
    core/tempfile.cpp
    core/logging.cpp
    core/trace.cpp
    core/xrandr.cpp
    core/translation/active_catalog.cpp
  PKG icu-uc
)
# Host names beyond ASCII are read through ICU's UTS 46 processing, as the web view does.
target_compile_definitions(tessal_core_base PRIVATE TESSAL_ADDRESS_IDNA=1)

tessal_test(core_base_tests
  SOURCES
    tests/core/text_test.cpp
    tests/core/xrandr_test.cpp
    tests/core/jsonread_test.cpp
    tests/core/process_test.cpp
    tests/core/logging_test.cpp
  DEPS tessal_core_base
)

# The address reader against libcurl's URL API.
tessal_pkg(libcurl)
tessal_test(address_tests
  SOURCES tests/core/address_test.cpp
  DEPS tessal_core_base PkgConfig::libcurl
)
