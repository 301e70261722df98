# The Windows build: the modules that need no library Debian lacks for MinGW,
# the Win32 layers, the spooler code and their tests, run under wine.
find_package(Threads REQUIRED)

set(TESSAL_ROOT ${CMAKE_SOURCE_DIR})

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

# win::<name>: one static library of the prefix with what it needs from Windows.
function(tessal_win_import name)
  cmake_parse_arguments(A "" "" "LIBS;DEPS;DEFS" ${ARGN})
  add_library(win::${name} INTERFACE IMPORTED GLOBAL)
  set(files)
  foreach(lib IN LISTS A_LIBS)
    set(file ${TESSAL_MINGW_PREFIX}/lib/lib${lib}.a)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${file} is missing: run scripts/mingw-deps")
    endif()
    list(APPEND files ${file})
  endforeach()
  target_link_libraries(win::${name} INTERFACE ${files} ${A_DEPS})
  target_include_directories(win::${name} SYSTEM INTERFACE ${TESSAL_MINGW_PREFIX}/include)
  target_compile_definitions(win::${name} INTERFACE ${A_DEFS})
endfunction()

add_library(win::zlib INTERFACE IMPORTED GLOBAL)
target_link_libraries(win::zlib INTERFACE /usr/x86_64-w64-mingw32/lib/libz.a)
tessal_win_import(sqlite3 LIBS sqlite3)
tessal_win_import(sqlitecpp LIBS SQLiteCpp DEPS win::sqlite3)
tessal_win_import(sodium LIBS sodium DEFS SODIUM_STATIC)
tessal_win_import(pugixml LIBS pugixml)
tessal_win_import(png LIBS png16 DEPS win::zlib)
tessal_win_import(jpeg LIBS jpeg)
tessal_win_import(gif LIBS gif)
tessal_win_import(deflate LIBS deflate)
tessal_win_import(freetype LIBS freetype DEPS win::zlib)
target_include_directories(win::freetype SYSTEM INTERFACE ${TESSAL_MINGW_PREFIX}/include/freetype2)
tessal_win_import(qrencode LIBS qrencode)
tessal_win_import(curl LIBS curl DEFS CURL_STATICLIB DEPS win::zlib ws2_32 crypt32 bcrypt secur32 advapi32 iphlpapi)
tessal_win_import(icu LIBS icuuc icudata DEFS U_STATIC_IMPLEMENTATION DEPS advapi32)
# The tests' HTTP peer, header-only from its source package.
add_library(win::httplib INTERFACE IMPORTED GLOBAL)
target_include_directories(win::httplib SYSTEM INTERFACE ${TESSAL_MINGW_PREFIX}/include)
target_link_libraries(win::httplib INTERFACE ws2_32)

add_library(tessal_warnings INTERFACE)
target_compile_options(tessal_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${TESSAL_WERROR}>:-Werror>)
# Line tables only, as on Linux: backtraces keep file and line without
# hundreds of megabytes of debug info in every program. Big objects: the
# asio and JSON templates pass COFF's 32k section limit.
target_compile_options(tessal_warnings INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1> -Wa,-mbig-obj)
# The programs run on other machines: no path of this checkout goes into them
# (source names in assertions and debug info become relative).
target_compile_options(tessal_warnings INTERFACE -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)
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

# As on Linux: unity batches for CI's cold builds, and test programs without
# optimisation.
option(TESSAL_UNITY "Compile libraries and test programs as unity batches" OFF)
function(tessal_win_unity target batch)
  if(TESSAL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage -Wno-mismatched-new-delete)
  endif()
endfunction()

function(tessal_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  tessal_win_unity(${name} 8)
  target_link_libraries(${name} PUBLIC tessal_warnings Threads::Threads ${A_DEPS})
endfunction()

# tessal_test(NAME SOURCES ... [DEPS ...]): one GoogleTest program, run whole
# under wine by scripts/wine-run (one wine start per program).
function(tessal_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  tessal_win_unity(${name} 0)
  if(TESSAL_TESTS_O0)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSAL_WIN_TEST_PROGRAMS ${name})
  add_dependencies(${name} tessal_resources)
  target_link_libraries(${name} PRIVATE tessal_warnings gtest gmock gtest_main ${A_DEPS})
  target_compile_definitions(${name} PRIVATE TESSAL_BINARY_DIR="${CMAKE_BINARY_DIR}" TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/windows/posix_env.hpp)
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-run $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "unit;windows" TIMEOUT ${A_TIMEOUT})
endfunction()

enable_testing()

file(GLOB TESSAL_WIN_FRAGMENTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/windows/modules/*.cmake)
list(SORT TESSAL_WIN_FRAGMENTS)
foreach(fragment IN LISTS TESSAL_WIN_FRAGMENTS)
  include(${fragment})
endforeach()

# The test fixtures outside the test programs (peers, helpers) need no
# optimiser either; a source of a unity program is left in its batch.
if(TESSAL_TESTS_O0)
  file(GLOB_RECURSE test_sources ${CMAKE_SOURCE_DIR}/tests/*.cpp)
  get_property(programs GLOBAL PROPERTY TESSAL_WIN_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    get_target_property(program_sources ${program} SOURCES)
    list(TRANSFORM program_sources PREPEND ${CMAKE_SOURCE_DIR}/ REGEX "^[^/]")
    list(REMOVE_ITEM test_sources ${program_sources})
  endforeach()
  set_property(SOURCE ${test_sources} APPEND PROPERTY COMPILE_OPTIONS -O0)
endif()
