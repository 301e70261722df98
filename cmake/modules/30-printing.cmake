# Printing: printer transports (TCP, serial, device files, CUPS, the Windows
# spooler) and the spooler's status layer, receipt rendering and the image
# pipeline, fiscal tickets, office documents, test pages and the cash drawer;
# the tests' printer peers.

# Test peers that other subsystems reuse: a loopback TCP printer and a private cupsd.
tessal_fixture(tessal_fixture_tcp
  SOURCES tests/fixtures/tcp_capture.cpp
  DEPS tessal_platform
)
if(NOT WIN32)
  tessal_fixture(tessal_fixture_cupsd SOURCES tests/fixtures/cupsd.cpp DEPS tessal_core)
endif()

# The image pipeline; its hot loops are compiled at -O3.
set(TESSAL_DOTIMAGE_KERNELS services/printing/dotimage/kernels.cpp)
set(TESSAL_DOTIMAGE_SOURCES
  services/printing/dotimage.cpp
  services/printing/dotimage/gif.cpp
  services/printing/dotimage/jpeg.cpp
  ${TESSAL_DOTIMAGE_KERNELS}
  services/printing/dotimage/png.cpp
  services/printing/dotimage/pngwrite.cpp
  services/printing/dotimage/raster.cpp
  services/printing/dotimage/resample.cpp
  services/printing/dotimage/webjob.cpp
)

tessal_library(tessal_printing
  HOME services/printing
    # The spooler's and the spool worker's system halves.
    platform/spoolerwatch_bind_posix platform/windows/spoolerwatch_bind_win32
    platform/spoolerdirect_posix platform/windows/spoolerdirect_win32
    platform/spoolworker_posix platform/windows/spoolworker_win32
  SOURCES
    services/printing/childproc.cpp
    services/printing/office.cpp
    services/printing/bytecourier.cpp
    services/printing/bytecourier_winraw.cpp
    ${TESSAL_DOTIMAGE_SOURCES}
    services/printing/receipt.cpp
    services/printing/spoolerwatch.cpp
    services/printing/spoolerdirect.cpp
    services/printing/spoolworker.cpp
    services/printing/fiscalslip.cpp
    services/printing/fiscalslip/encoding.cpp
    services/printing/fiscalslip/fonts.cpp
    services/printing/fiscalslip/qr.cpp
    services/printing/fiscalslip/raster_ticket.cpp
    services/printing/fiscalslip/text_ticket.cpp
    services/printing/proofsheet.cpp
    services/printing/cashbox.cpp
  LINUX_SOURCES
    platform/spoolerwatch_bind_posix.cpp
    platform/spoolerdirect_posix.cpp
    platform/spoolworker_posix.cpp
    services/printing/bytecourier_posix.cpp
  WINDOWS_SOURCES
    services/printing/bytecourier_win32.cpp
    platform/windows/spoolerwatch_bind_win32.cpp
    platform/windows/spoolerdirect_win32.cpp
    platform/windows/spoolworker_win32.cpp
  DEPS tessal_device_discovery tessal_platform tessal_lingokit tessal_core
       ext::png ext::jpeg ext::gif ext::curl ext::pugixml ext::deflate ext::freetype ext::icu
  LINUX_DEPS ext::dl
  WINDOWS_DEPS ws2_32
)
# The raster kernels are hot loops over every dot of a receipt: let them vectorise.
set_source_files_properties(${TESSAL_DOTIMAGE_SOURCES} PROPERTIES COMPILE_OPTIONS "-O3")
# Each system's transports and the queue road keep a logger of the same name as the shared part's.
set_source_files_properties(services/printing/bytecourier_posix.cpp services/printing/bytecourier_win32.cpp
  services/printing/bytecourier_winraw.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The fallback font is compiled into the program (see fiscalslip/fonts.cpp); it comes
# from Debian's fonts-dejavu-core on the build host.
find_file(TESSAL_BUILTIN_FONT DejaVuSans.ttf
  PATHS /usr/share/fonts/truetype/dejavu
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set_source_files_properties(services/printing/fiscalslip/fonts.cpp PROPERTIES
  COMPILE_DEFINITIONS "TESSAL_BUILTIN_FONT=\"${TESSAL_BUILTIN_FONT}\""
  OBJECT_DEPENDS ${TESSAL_BUILTIN_FONT})

# The image suites, also run on the portable road below.
set(TESSAL_DOTIMAGE_SUITE tests/services/printing/dotimage_test.cpp)

# The receipt suite's stand-in PowerShell under wine is the fake one (88-desktop).
tessal_test(printing_tests
  SOURCES
    ${TESSAL_DOTIMAGE_SUITE}
    tests/services/printing/dotimage_kernels_test.cpp
    tests/services/printing/receipt_test.cpp
  LINUX_SOURCES
    tests/services/printing/bytecourier_test.cpp
  WINDOWS_SOURCES
    tests/services/printing/bytecourier_wine_test.cpp
  DEPS tessal_printing tessal_fixture_tcp ext::httplib
  LINUX_DEPS tessal_fixture_pty
)

# The spooler's status layer and the rules of the in-process RAW delivery:
# against a scripted spooler here, against wine's spooler below.
tessal_test(spoolerwatch_tests
  SOURCES
    tests/services/printing/spoolerwatch_test.cpp
    tests/services/printing/spoolerdirect_test.cpp
  DEPS tessal_printing
)

# Fiscal tickets in text and raster mode.
tessal_test(fiscal_office_tests
  SOURCES
    tests/services/printing/fiscalslip_test.cpp
    tests/services/printing/fiscal_raster_test.cpp
  # Not under wine: wine 8 has no GB18030 code page (54936), so there every
  # Chinese line falls back to UTF-8.
  LINUX_SOURCES
    tests/services/printing/fiscal_text_test.cpp
  DEPS tessal_printing tessal_fixture_tcp ext::qrencode
)

if(WIN32)
  set_tests_properties(printing_tests PROPERTIES RESOURCE_LOCK wine_com_pair)
  add_dependencies(printing_tests fake_powershell)

  tessal_test(spoolerwatch_wine_tests
    SOURCES
      tests/services/printing/spoolerwatch_wine_test.cpp
      tests/services/printing/raw_spooler_wine_test.cpp
    DEPS tessal_printing tessal_platform winspool
  )
  # Adds queues and prints through them: takes turns at wine's spooler (cmake/modules/15-devices.cmake).
  set_tests_properties(spoolerwatch_wine_tests PROPERTIES RESOURCE_LOCK wine_spooler)

  # The test reads the font itself: under wine the Linux file is on drive Z:.
  target_compile_definitions(fiscal_office_tests PRIVATE "TESSAL_BUILTIN_FONT=\"Z:${TESSAL_BUILTIN_FONT}\"")
  # Left to Linux: reading the QR back needs zbarimg (a Linux tool here), and the
  # font fallback's log line names the Linux platform it expects.
  set_tests_properties(fiscal_office_tests PROPERTIES ENVIRONMENT
    "GTEST_FILTER=-Raster.FontFallbacks:Raster.JobWithAPictureQr:Raster.TextTicketQrReadsBack")

  # Office documents, test pages and the drawer through the Windows process road
  # with stand-ins: the fake PowerShell (88-desktop) and copies of the scratch
  # program (45-display). Out-Printer, PrintTo, WMI and real PDF programs do not
  # run under wine; only how they are found, started and answered is tested.
  tessal_test(office_wine_tests
    SOURCES tests/services/printing/office_wine_test.cpp
    DEPS tessal_printing tessal_fixture_tcp winspool
  )
  add_dependencies(office_wine_tests fake_powershell fake_program)
  target_compile_definitions(office_wine_tests PRIVATE FAKE_PROGRAM="$<TARGET_FILE:fake_program>")
  # Adds queues and prints through them: takes turns at wine's spooler (cmake/modules/15-devices.cmake).
  set_tests_properties(office_wine_tests PROPERTIES RESOURCE_LOCK wine_spooler)
  return()
endif()

target_compile_definitions(fiscal_office_tests PRIVATE "TESSAL_BUILTIN_FONT=\"${TESSAL_BUILTIN_FONT}\"")

# The image suites once more on the portable road. The kernels compiled
# without their vector forms are an object of the program itself, so the
# linker never takes the library's own (it takes a library's member only for
# a symbol still missing).
tessal_test(printing_scalar_tests
  SOURCES
    ${TESSAL_DOTIMAGE_SUITE}
    tests/services/printing/kernel_road_test.cpp
    ${TESSAL_DOTIMAGE_KERNELS}
  DEPS tessal_printing
  PREFIX scalar.
)
target_compile_definitions(printing_scalar_tests PRIVATE TESSAL_SCALAR_KERNELS)

tessal_test(printing_e2e_tests
  SOURCES
    tests/services/printing/cups_e2e_test.cpp
  DEPS tessal_printing tessal_fixture_tcp tessal_fixture_cupsd
  LABELS e2e
)

tessal_test(fiscal_office_proc_tests
  SOURCES
    tests/services/printing/office_test.cpp
  DEPS tessal_printing tessal_fixture_tcp ext::qrencode
)

tessal_test(fiscal_office_e2e_tests
  SOURCES
    tests/services/printing/fiscal_office_cups_test.cpp
  DEPS tessal_printing tessal_fixture_cupsd
  LABELS e2e
)

tessal_bench(png_to_escpos_bench
  SOURCES bench/png_to_escpos_bench.cpp
  DEPS tessal_printing
)

tessal_bench(print_road_bench
  SOURCES bench/print_road_bench.cpp
  DEPS tessal_printing tessal_webportal tessal_fixture_cupsd
)
