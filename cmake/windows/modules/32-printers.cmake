# Printer transports (Winsock, the comm API, device paths and the spooler),
# receipt rendering, fiscal tickets, office documents, test pages and the drawer.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
add_library(tessal_fixture_tcp STATIC tests/fixtures/tcp_capture.cpp tests/windows/tcp_capture_win32.cpp)
target_link_libraries(tessal_fixture_tcp PUBLIC tessal_warnings ws2_32 Threads::Threads)

tessal_library(tessal_printing
  SOURCES
    services/printing/childproc.cpp
    services/printing/office.cpp
    services/printing/bytecourier.cpp
    services/printing/bytecourier_win32.cpp
    services/printing/bytecourier_winraw.cpp
    ${TESSAL_DOTIMAGE_SOURCES}
    services/printing/receipt.cpp
    core/device_discovery/deviceprofile.cpp
  DEPS tessal_core_base tessal_core tessal_platform tessal_spoolerwatch win::png win::jpeg win::curl win::pugixml win::deflate win::gif
       ws2_32
)
set_source_files_properties(${TESSAL_DOTIMAGE_SOURCES} PROPERTIES COMPILE_OPTIONS "-O3")
# The Windows transports and the queue road keep a logger of the same name as the shared part's.
set_source_files_properties(services/printing/bytecourier_win32.cpp services/printing/bytecourier_winraw.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# With the receipt and raster suites shared with Linux; the receipt suite's
# stand-in PowerShell is the fake one (60-desktop).
tessal_test(printing_tests
  SOURCES
    tests/windows/bytecourier_wine_test.cpp
    tests/printing/dotimage_test.cpp
    tests/printing/dotimage_kernels_test.cpp
    tests/printing/receipt_test.cpp
  DEPS tessal_printing tessal_fixture_tcp win::httplib win::png win::gif
)
set_tests_properties(printing_tests PROPERTIES RESOURCE_LOCK wine_com_pair)
add_dependencies(printing_tests fake_powershell)

tessal_library(tessal_fiscal_office
  SOURCES
    ${TESSAL_FISCAL_OFFICE_SOURCES}
  DEPS tessal_printing tessal_core tessal_core_base win::freetype win::icu
)
find_file(TESSAL_BUILTIN_FONT DejaVuSans.ttf
  PATHS /usr/share/fonts/truetype/dejavu
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set_source_files_properties(services/printing/fiscalslip/fonts.cpp PROPERTIES
  COMPILE_DEFINITIONS "TESSAL_BUILTIN_FONT=\"${TESSAL_BUILTIN_FONT}\""
  OBJECT_DEPENDS ${TESSAL_BUILTIN_FONT})

# tests/printing/fiscal_text_test.cpp is not run here: wine 8 has no GB18030
# code page (54936), so under wine every Chinese line falls back to UTF-8.

# Office documents, test pages and the drawer through the Windows process road
# with stand-ins: the fake PowerShell (60-desktop) and copies of the scratch
# program (50-station). Out-Printer, PrintTo, WMI and real PDF programs do not
# run under wine; only how they are found, started and answered is tested.
tessal_test(office_wine_tests
  SOURCES tests/windows/office_wine_test.cpp
  DEPS tessal_fiscal_office tessal_printing tessal_fixture_tcp winspool
)
add_dependencies(office_wine_tests fake_powershell fake_program)
target_compile_definitions(office_wine_tests PRIVATE FAKE_PROGRAM="$<TARGET_FILE:fake_program>")

# Fiscal tickets in text and raster mode, as on Linux.
tessal_test(fiscal_tests
  SOURCES
    tests/printing/fiscalslip_test.cpp
    tests/printing/fiscal_raster_test.cpp
  DEPS tessal_fiscal_office tessal_printing tessal_fixture_tcp win::qrencode win::gif win::png
)
# The test reads the font itself: under wine the Linux file is on drive Z:.
target_compile_definitions(fiscal_tests PRIVATE "TESSAL_BUILTIN_FONT=\"Z:${TESSAL_BUILTIN_FONT}\"")
# Left to Linux: reading the QR back needs zbarimg (a Linux tool here), and the
# font fallback's log line names the Linux platform it expects.
set_tests_properties(fiscal_tests PROPERTIES ENVIRONMENT
  "GTEST_FILTER=-Raster.FontFallbacks:Raster.JobWithAPictureQr:Raster.TextTicketQrReadsBack")
