# The Linux build's set-up: compiler and linker flags, GoogleTest, and the
# outside libraries as ext::<name> (pkg-config names, Debian's packages).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

# ext::<name> for the pkg-config module <pkg>.
function(tessal_ext name pkg)
  string(MAKE_C_IDENTIFIER "${pkg}" pkgid)
  if(NOT TARGET PkgConfig::${pkgid})
    pkg_check_modules(${pkgid} REQUIRED IMPORTED_TARGET GLOBAL ${pkg})
  endif()
  add_library(ext::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ext::${name} INTERFACE PkgConfig::${pkgid})
endfunction()
tessal_ext(icu icu-uc)
tessal_ext(sodium libsodium)
tessal_ext(secret libsecret-1)
tessal_ext(serialport libserialport)
tessal_ext(curl libcurl)
tessal_ext(png libpng)
tessal_ext(jpeg libjpeg)
tessal_ext(pugixml pugixml)
tessal_ext(deflate libdeflate)
tessal_ext(freetype freetype2)
tessal_ext(qrencode libqrencode)
tessal_ext(httplib cpp-httplib)
tessal_ext(openssl openssl)
tessal_ext(glib glib-2.0)
tessal_ext(gio gio-2.0)
tessal_ext(gtk gtk+-3.0)
tessal_ext(webkit webkit2gtk-4.1)
tessal_ext(webkit_extension webkit2gtk-web-extension-4.1)
tessal_ext(fontconfig fontconfig)
tessal_ext(pangoft2 pangoft2)
tessal_ext(gdk_pixbuf gdk-pixbuf-2.0)
tessal_ext(vips vips-cpp)
tessal_ext(x11 x11)
tessal_ext(xrandr xrandr)
# Libraries Debian ships without a pkg-config module.
foreach(entry sqlite3:sqlite3 sqlitecpp:SQLiteCpp gif:gif dl:${CMAKE_DL_LIBS} util:util)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 lib)
  add_library(ext::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ext::${name} INTERFACE ${lib})
endforeach()

# lld links the hundred test programs several times faster than ld.bfd (a
# sanitizer test program: 6.4 s against 1.2 s); ld.bfd serves where it is missing.
option(TESSAL_LLD "Link with lld when the compiler can" ON)
if(TESSAL_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TESSAL_HAVE_LLD)
  if(TESSAL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

add_library(tessal_warnings INTERFACE)
target_compile_options(tessal_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${TESSAL_WERROR}>:-Werror>)
if(TESSAL_SANITIZE)
  target_compile_options(tessal_warnings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    # g++ 12 reports false maybe-uninitialized warnings inside <regex> and <optional> under the sanitizers.
    -Wno-maybe-uninitialized)
  target_link_options(tessal_warnings INTERFACE -fsanitize=address,undefined)
  # Line tables are enough for the sanitizers' stack traces; full debug info
  # at -O0 made each test program about 400 MB.
  # At -O1 g++ 12 also takes asio's coroutine-frame allocator for a
  # mismatched new/delete.
  target_compile_options(tessal_warnings INTERFACE -O1 -g1 -Wno-mismatched-new-delete)
else()
  # Line tables only: backtraces keep file and line, and the hundred test
  # programs that link the static libraries do not each carry 200 MB of
  # debug info. Configure with CMAKE_BUILD_TYPE=Debug for full debug info.
  target_compile_options(tessal_warnings INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
# Each function and object in a section of its own, so that the linker drops
# what no program reaches: the station's code mapping is mostly resident (the
# kernel reads ahead around every touched page), so dead code costs memory.
# The sanitizer and fuzz builds, never shipped, are left as they were.
if(NOT TESSAL_SANITIZE AND NOT TESSAL_FUZZ)
  target_compile_options(tessal_warnings INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(tessal_warnings INTERFACE -Wl,--gc-sections)
endif()
target_include_directories(tessal_warnings INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(tessal_warnings INTERFACE ASIO_NO_DEPRECATED)

# The source root is given only to the files that read it, so that objects of
# other modules do not depend on where the checkout lies (ccache shares them).
set_source_files_properties(${CMAKE_SOURCE_DIR}/platform/paths_posix.cpp PROPERTIES
  COMPILE_DEFINITIONS TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")

# What every library links besides the warnings and threads.
set(TESSAL_LIBRARY_BASE nlohmann_json::nlohmann_json)
set(TESSAL_GTEST GTest::gtest GTest::gmock GTest::gtest_main)

# Each test of a program is a ctest test of its own.
function(tessal_add_test name labels timeout prefix)
  if(NOT timeout)
    set(timeout 300)
  endif()
  get_target_property(cost ${name} TESSAL_TEST_COST)
  if(NOT cost)
    set(cost 0)
  endif()
  # The module flattens a list value among the properties: of two labels the
  # second was read as a property's name, and what followed as pairs, so a
  # program with two lost its time limit, cost and environment. The first
  # label goes here; all of them are set once ctest has listed the tests.
  list(GET labels 0 first_label)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${prefix}"
    PROPERTIES TIMEOUT ${timeout} COST ${cost} ENVIRONMENT "LC_ALL=C.UTF-8" LABELS ${first_label})
  list(LENGTH labels label_count)
  if(label_count GREATER 1)
    set(script "${CMAKE_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE ${script} "foreach(t IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# Test code is most of the build's compile time and gains nothing from the
# optimiser; the code under test keeps its own flags. Fuzz harnesses stay
# optimised: their speed is the number of inputs tried.
function(tessal_test_options)
  if(NOT TESSAL_TESTS_O0)
    return()
  endif()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cpp)
  list(FILTER test_sources EXCLUDE REGEX "/tests/fuzz/")
  if(TESSAL_UNITY)
    # A source with options of its own is left out of its unity batch: the
    # unity test programs take -O0 as a whole instead.
    get_property(programs GLOBAL PROPERTY TESSAL_TEST_PROGRAMS)
    foreach(program IN LISTS programs)
      target_compile_options(${program} PRIVATE -O0)
      get_target_property(program_sources ${program} SOURCES)
      list(TRANSFORM program_sources PREPEND ${CMAKE_SOURCE_DIR}/ REGEX "^[^/]")
      list(REMOVE_ITEM test_sources ${program_sources})
    endforeach()
  endif()
  set_property(SOURCE ${test_sources} APPEND PROPERTY COMPILE_OPTIONS -O0)
endfunction()
