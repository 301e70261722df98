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

add_library(tessal_warnings INTERFACE)
target_compile_options(tessal_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${TESSAL_WERROR}>:-Werror>)
target_include_directories(tessal_warnings INTERFACE ${CMAKE_SOURCE_DIR})
target_include_directories(tessal_warnings SYSTEM INTERFACE ${TESSAL_WIN_HEADERS})
# Windows 10 API level; windows.h without GDI (its ERROR macro clashes with the
# log levels) and without min/max macros.
target_compile_definitions(tessal_warnings INTERFACE ASIO_NO_DEPRECATED UNICODE _UNICODE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX NOGDI)
# One self-contained .exe each: the C++ and thread runtimes are linked in.
target_link_options(tessal_warnings INTERFACE -static -static-libgcc -static-libstdc++)

# GoogleTest from Debian's sources, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

function(tessal_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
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
  target_link_libraries(${name} PRIVATE tessal_warnings gtest gmock gtest_main ${A_DEPS})
  target_compile_definitions(${name} PRIVATE TESSAL_BINARY_DIR="${CMAKE_BINARY_DIR}" TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-run $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "unit;windows" TIMEOUT ${A_TIMEOUT})
endfunction()

enable_testing()

file(GLOB TESSAL_WIN_FRAGMENTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/windows/modules/*.cmake)
list(SORT TESSAL_WIN_FRAGMENTS)
foreach(fragment IN LISTS TESSAL_WIN_FRAGMENTS)
  include(${fragment})
endforeach()
