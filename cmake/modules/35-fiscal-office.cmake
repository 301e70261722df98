# Fiscal tickets, office documents, printer test pages and the cash drawer.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)

tessal_library(tessal_fiscal_office
  SOURCES
    ${TESSAL_FISCAL_OFFICE_SOURCES}
  DEPS tessal_printing tessal_core tessal_core_base
  PKG freetype2 icu-uc
)
# The fallback font is compiled into the program (see fiscalslip/fonts.cpp); it comes
# from Debian's fonts-dejavu-core on the build host.
find_file(TESSAL_BUILTIN_FONT DejaVuSans.ttf
  PATHS /usr/share/fonts/truetype/dejavu
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set_source_files_properties(services/printing/fiscalslip/fonts.cpp PROPERTIES
  COMPILE_DEFINITIONS "TESSAL_BUILTIN_FONT=\"${TESSAL_BUILTIN_FONT}\""
  OBJECT_DEPENDS ${TESSAL_BUILTIN_FONT})

tessal_pkg(libqrencode)
tessal_test(fiscal_office_tests
  SOURCES
    tests/printing/fiscalslip_test.cpp
    tests/printing/fiscal_text_test.cpp
    tests/printing/fiscal_raster_test.cpp
  DEPS tessal_fiscal_office tessal_fixture_tcp PkgConfig::libqrencode
)
target_compile_definitions(fiscal_office_tests PRIVATE "TESSAL_BUILTIN_FONT=\"${TESSAL_BUILTIN_FONT}\"")

tessal_test(fiscal_office_proc_tests
  SOURCES
    tests/printing/office_test.cpp
  DEPS tessal_fiscal_office tessal_fixture_tcp PkgConfig::libqrencode
)

tessal_test(fiscal_office_e2e_tests
  SOURCES
    tests/printing/fiscal_office_cups_test.cpp
  DEPS tessal_fiscal_office tessal_fixture_cupsd
  LABELS e2e
)
