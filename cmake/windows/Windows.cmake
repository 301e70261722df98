# The Windows build's set-up: MinGW flags, GoogleTest from Debian's sources,
# and the outside libraries as ext::<name> from the prefix scripts/mingw-deps
# makes. The fragments build what needs no library Debian lacks for MinGW, and
# the tests run under wine.
find_package(Threads REQUIRED)

# Header-only libraries are taken from the build machine's headers, through a
# folder of their own so that no other Linux header is seen.
set(TESSAL_WIN_HEADERS ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${TESSAL_WIN_HEADERS})
foreach(entry nlohmann asio asio.hpp)
  if(NOT EXISTS ${TESSAL_WIN_HEADERS}/${entry} AND EXISTS /usr/include/${entry})
    file(CREATE_LINK /usr/include/${entry} ${TESSAL_WIN_HEADERS}/${entry} SYMBOLIC)
  endif()
endforeach()
if(NOT EXISTS ${TESSAL_WIN_HEADERS}/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann-json3-dev is needed for the Windows build")
endif()

# The libraries of the back end, cross-built from Debian's source packages by
# scripts/mingw-deps into a prefix in the user's cache (never in the checkout).
set(TESSAL_MINGW_PREFIX "" CACHE PATH "Prefix made by scripts/mingw-deps")
if(NOT TESSAL_MINGW_PREFIX OR NOT EXISTS "${TESSAL_MINGW_PREFIX}/.complete")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/mingw-deps
    OUTPUT_VARIABLE prefix_out RESULT_VARIABLE prefix_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT prefix_rc EQUAL 0)
    message(FATAL_ERROR "scripts/mingw-deps failed")
  endif()
  string(REGEX REPLACE ".*\n" "" prefix_out "${prefix_out}")
  set(TESSAL_MINGW_PREFIX "${prefix_out}" CACHE PATH "Prefix made by scripts/mingw-deps" FORCE)
endif()
message(STATUS "MinGW libraries: ${TESSAL_MINGW_PREFIX}")

# ext::<name>: one static library of the prefix with what it needs from Windows.
function(tessal_win_import name)
  cmake_parse_arguments(A "" "" "LIBS;DEPS;DEFS" ${ARGN})
  add_library(ext::${name} INTERFACE IMPORTED GLOBAL)
  set(files)
  foreach(lib IN LISTS A_LIBS)
    set(file ${TESSAL_MINGW_PREFIX}/lib/lib${lib}.a)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${file} is missing: run scripts/mingw-deps")
    endif()
    list(APPEND files ${file})
  endforeach()
  target_link_libraries(ext::${name} INTERFACE ${files} ${A_DEPS})
  target_include_directories(ext::${name} SYSTEM INTERFACE ${TESSAL_MINGW_PREFIX}/include)
  target_compile_definitions(ext::${name} INTERFACE ${A_DEFS})
endfunction()

add_library(ext::zlib INTERFACE IMPORTED GLOBAL)
target_link_libraries(ext::zlib INTERFACE /usr/x86_64-w64-mingw32/lib/libz.a)
tessal_win_import(sqlite3 LIBS sqlite3)
tessal_win_import(sqlitecpp LIBS SQLiteCpp DEPS ext::sqlite3)
tessal_win_import(sodium LIBS sodium DEFS SODIUM_STATIC)
tessal_win_import(pugixml LIBS pugixml)
tessal_win_import(png LIBS png16 DEPS ext::zlib)
tessal_win_import(jpeg LIBS jpeg)
tessal_win_import(gif LIBS gif)
tessal_win_import(deflate LIBS deflate)
tessal_win_import(freetype LIBS freetype DEPS ext::zlib)
target_include_directories(ext::freetype SYSTEM INTERFACE ${TESSAL_MINGW_PREFIX}/include/freetype2)
tessal_win_import(qrencode LIBS qrencode)
tessal_win_import(curl LIBS curl DEFS CURL_STATICLIB DEPS ext::zlib ws2_32 crypt32 bcrypt secur32 advapi32 iphlpapi)
# ICU's common part: UTS 46 host names for the address reader, case mapping
# and code pages for the translation runtime and the tickets.
tessal_win_import(icu LIBS icuuc icudata DEFS U_STATIC_IMPLEMENTATION DEPS advapi32)
# The tests' HTTP peer, header-only from its source package.
add_library(ext::httplib INTERFACE IMPORTED GLOBAL)
target_include_directories(ext::httplib SYSTEM INTERFACE ${TESSAL_MINGW_PREFIX}/include)
target_link_libraries(ext::httplib INTERFACE ws2_32)

add_library(tessal_warnings INTERFACE)
target_compile_options(tessal_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${TESSAL_WERROR}>:-Werror>)
# Line tables only, as on Linux: backtraces keep file and line without
# hundreds of megabytes of debug info in every program. Big objects: the
# asio and JSON templates pass COFF's 32k section limit.
target_compile_options(tessal_warnings INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1> -Wa,-mbig-obj)
# The programs run on other machines: no path of the build machine goes into
# them (source names in assertions and debug info become relative). The
# libraries' headers come from the prefix in the user's cache, the
# header-only ones through the build folder; the last map that matches wins.
get_filename_component(TESSAL_MINGW_CACHE_DIR ${TESSAL_MINGW_PREFIX} DIRECTORY)
target_compile_options(tessal_warnings INTERFACE -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
  -ffile-prefix-map=${CMAKE_BINARY_DIR}=build -ffile-prefix-map=${TESSAL_MINGW_CACHE_DIR}=mingw-deps
  -ffile-prefix-map=${TESSAL_MINGW_PREFIX}=mingw-deps)
target_include_directories(tessal_warnings INTERFACE ${CMAKE_SOURCE_DIR})
target_include_directories(tessal_warnings SYSTEM INTERFACE ${TESSAL_WIN_HEADERS})
# Windows 10 API level; windows.h without GDI (its ERROR macro clashes with the
# log levels) and without min/max macros.
target_compile_definitions(tessal_warnings INTERFACE ASIO_NO_DEPRECATED UNICODE _UNICODE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX NOGDI _USE_MATH_DEFINES)
# One self-contained .exe each: the C++ and thread runtimes are linked in.
target_link_options(tessal_warnings INTERFACE -static -static-libgcc -static-libstdc++)

# What the programs find beside themselves, as an installed tessal.exe does:
# the translation catalogues, the seed files and the assets, copied into the
# build folder (where every program of the build lands) and installed with
# tessal.exe by `cmake --install <build> --prefix <folder>`.
file(GLOB_RECURSE TESSAL_RESOURCES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/lingokit/*.po ${CMAKE_SOURCE_DIR}/lingokit/*.pot ${CMAKE_SOURCE_DIR}/data/*.csv
  ${CMAKE_SOURCE_DIR}/assets/*)
set(resource_copies)
foreach(resource IN LISTS TESSAL_RESOURCES)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${resource}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${resource} ${CMAKE_BINARY_DIR}/${resource}
    DEPENDS ${CMAKE_SOURCE_DIR}/${resource} VERBATIM)
  list(APPEND resource_copies ${CMAKE_BINARY_DIR}/${resource})
  get_filename_component(resource_dir ${resource} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${resource} DESTINATION ${resource_dir})
endforeach()
add_custom_target(tessal_resources ALL DEPENDS ${resource_copies})

# GoogleTest from Debian's sources, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(TESSAL_LIBRARY_BASE)
set(TESSAL_GTEST gtest gmock gtest_main)

# The test programs are linked by ld.lld when it is there (scripts/mingw-lld-link):
# the GNU linker spends most of the Windows build's time on them. tessal.exe
# keeps the toolchain's own linker.
option(TESSAL_LLD "Link the test programs with ld.lld when it is installed" ON)
if(TESSAL_LLD)
  find_program(TESSAL_LD_LLD ld.lld)
endif()

# A test program is run whole under wine by scripts/wine-run (one wine start
# per program), without optimisation, with the POSIX calls the shared suites
# make.
function(tessal_add_test name labels timeout prefix)
  if(TESSAL_LLD AND TESSAL_LD_LLD)
    set_target_properties(${name} PROPERTIES RULE_LAUNCH_LINK ${CMAKE_SOURCE_DIR}/scripts/mingw-lld-link)
  endif()
  if(NOT timeout)
    set(timeout 120)
  endif()
  if(TESSAL_TESTS_O0)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  add_dependencies(${name} tessal_resources)
  target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/windows/posix_env.hpp)
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-run $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "unit;windows" TIMEOUT ${timeout})
endfunction()

# The test fixtures outside the test programs (peers, helpers) need no
# optimiser either; a source of a test program is left in its batch.
function(tessal_test_options)
  if(NOT TESSAL_TESTS_O0)
    return()
  endif()
  file(GLOB_RECURSE test_sources ${CMAKE_SOURCE_DIR}/tests/*.cpp)
  get_property(programs GLOBAL PROPERTY TESSAL_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    get_target_property(program_sources ${program} SOURCES)
    list(TRANSFORM program_sources PREPEND ${CMAKE_SOURCE_DIR}/ REGEX "^[^/]")
    list(REMOVE_ITEM test_sources ${program_sources})
  endforeach()
  set_property(SOURCE ${test_sources} APPEND PROPERTY COMPILE_OPTIONS -O0)
endfunction()
