# Printer transports, receipt rendering and their test peers.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)

# Test peers that other subsystems reuse: a loopback TCP printer and a private cupsd.
# Kept out of tessal_logic: they are test-only.
add_library(tessal_fixture_tcp STATIC tests/fixtures/tcp_capture.cpp)
target_link_libraries(tessal_fixture_tcp PUBLIC tessal_warnings Threads::Threads)

add_library(tessal_fixture_cupsd STATIC tests/fixtures/cupsd.cpp)
target_link_libraries(tessal_fixture_cupsd PUBLIC tessal_warnings tessal_core_base)

tessal_library(tessal_printing
  SOURCES
    platform/system.cpp
    platform/serial_speed.cpp
    platform/windows/spooler.cpp
    services/printing/childproc.cpp
    services/printing/office.cpp
    services/printing/bytecourier.cpp
    services/printing/bytecourier_winraw.cpp
    ${TESSAL_DOTIMAGE_SOURCES}
    services/printing/receipt.cpp
    core/device_discovery/deviceprofile.cpp
  DEPS tessal_core_base tessal_core tessal_spoolerwatch ${CMAKE_DL_LIBS} gif
  PKG libpng libjpeg libcurl pugixml libdeflate
)
# The kernel's termios2 cannot share a unity batch with <termios.h>.
set_source_files_properties(platform/serial_speed.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The Windows queue road keeps a logger of the same name as the transports'.
set_source_files_properties(services/printing/bytecourier_winraw.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The raster kernels are hot loops over every dot of a receipt: let them vectorise.
set_source_files_properties(${TESSAL_DOTIMAGE_SOURCES} PROPERTIES COMPILE_OPTIONS "-O3")

tessal_pkg(cpp-httplib)
tessal_test(printing_tests
  SOURCES
    tests/printing/bytecourier_test.cpp
    tests/printing/dotimage_test.cpp
    tests/printing/dotimage_kernels_test.cpp
    tests/printing/receipt_test.cpp
  DEPS tessal_printing tessal_fixture_tcp tessal_fixture_pty PkgConfig::cpp_httplib
)

# The image suites once more on the portable road. The kernels compiled
# without their vector forms are an object of the program itself, so the
# linker never takes the library's own (it takes a library's member only for
# a symbol still missing).
tessal_test(printing_scalar_tests
  SOURCES
    tests/printing/dotimage_test.cpp
    tests/printing/kernel_road_test.cpp
    services/printing/dotimage/kernels.cpp
  DEPS tessal_printing
  PREFIX scalar.
)
target_compile_definitions(printing_scalar_tests PRIVATE TESSAL_SCALAR_KERNELS)

tessal_test(printing_e2e_tests
  SOURCES
    tests/printing/cups_e2e_test.cpp
  DEPS tessal_printing tessal_fixture_tcp tessal_fixture_cupsd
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
