# The helpers every fragment in cmake/modules uses. Both builds read the same
# fragments: a target's sources are named once, in its fragment, with the
# files of one platform only in LINUX_SOURCES or WINDOWS_SOURCES. The build's
# own set-up (compiler flags, the outside libraries as ext::<name>) comes first.
if(WIN32)
  include(${CMAKE_SOURCE_DIR}/cmake/windows/Windows.cmake)
else()
  include(${CMAKE_SOURCE_DIR}/cmake/linux/Linux.cmake)
endif()

set(TESSAL_ROOT ${CMAKE_SOURCE_DIR})

# A unity build compiles a target's sources a batch at a time, so gtest, asio
# and the JSON headers are parsed once per batch rather than once per file: for
# CI's cold builds. Off by default, as a batch is rebuilt whole for one edit.
option(TESSAL_UNITY "Compile libraries and test programs as unity batches" OFF)
set(TESSAL_UNITY_LIBRARY_BATCH 8 CACHE STRING "Sources per unity batch of a library")
set(TESSAL_UNITY_TEST_BATCH 0 CACHE STRING "Sources per unity batch of a test program (0: all)")
# tessal_unity(TARGET BATCH): UNITY_BUILD for TARGET when TESSAL_UNITY is on.
function(tessal_unity target batch)
  if(TESSAL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # subobject-linkage is for a header's types seen from many programs; a
    # batch's sources are included into one file, each seen once. g++ 12 takes
    # asio's coroutine-frame allocator for a mismatched new/delete when a batch
    # lets it inline further (as in the sanitizer build).
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage -Wno-mismatched-new-delete>)
  endif()
endfunction()

# The keywords of one platform's extra sources and dependencies.
if(WIN32)
  set(TESSAL_PLATFORM WINDOWS)
else()
  set(TESSAL_PLATFORM LINUX)
endif()
set(TESSAL_LIST_ARGS SOURCES LINUX_SOURCES WINDOWS_SOURCES DEPS LINUX_DEPS WINDOWS_DEPS)

# In the caller: <prefix>_SRCS and <prefix>_LIBS, the shared sources and
# dependencies with this platform's.
macro(tessal_platform_lists prefix)
  set(${prefix}_SRCS ${${prefix}_SOURCES} ${${prefix}_${TESSAL_PLATFORM}_SOURCES})
  set(${prefix}_LIBS ${${prefix}_DEPS} ${${prefix}_${TESSAL_PLATFORM}_DEPS})
endmacro()

set_property(GLOBAL PROPERTY TESSAL_LIBRARIES "")
set_property(GLOBAL PROPERTY TESSAL_HOMES "")
# The programs of the unit tests alone, for the sanitizer pass.
add_custom_target(unit_programs)

# tessal_library(NAME HOME <path>... SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...]
#                [DEPS ...] [LINUX_DEPS ...] [WINDOWS_DEPS ...])
# A static library of logic modules. HOME names where its sources live: a
# folder, or a module (`dir/name` is dir/name.cpp and dir/name/); a source
# belongs to the library with the deepest home that holds it.
function(tessal_library name)
  cmake_parse_arguments(A "" "" "HOME;${TESSAL_LIST_ARGS}" ${ARGN})
  if(NOT A_HOME)
    message(FATAL_ERROR "tessal_library(${name}): HOME is missing")
  endif()
  tessal_platform_lists(A)
  add_library(${name} STATIC ${A_SRCS})
  tessal_unity(${name} ${TESSAL_UNITY_LIBRARY_BATCH})
  target_link_libraries(${name} PUBLIC tessal_warnings Threads::Threads ${TESSAL_LIBRARY_BASE} ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY TESSAL_LIBRARIES ${name})
  set_target_properties(${name} PROPERTIES TESSAL_HOME "${A_HOME}")
  foreach(home IN LISTS A_HOME)
    set_property(GLOBAL APPEND PROPERTY TESSAL_HOMES "${home}=${name}")
  endforeach()
endfunction()

# tessal_fixture(NAME SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...] ...)
# A static library of the tests (a peer, a fake): outside tessal_logic.
function(tessal_fixture name)
  cmake_parse_arguments(A "" "" "${TESSAL_LIST_ARGS}" ${ARGN})
  tessal_platform_lists(A)
  add_library(${name} STATIC ${A_SRCS})
  target_link_libraries(${name} PUBLIC tessal_warnings Threads::Threads ${TESSAL_LIBRARY_BASE} ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY TESSAL_FIXTURES ${name})
endfunction()

# tessal_program(NAME SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...] ...)
function(tessal_program name)
  cmake_parse_arguments(A "" "" "${TESSAL_LIST_ARGS}" ${ARGN})
  tessal_platform_lists(A)
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE tessal_warnings ${A_LIBS})
endfunction()

# tessal_test(NAME SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...] ...
#             [LABELS ...] [TIMEOUT s] [PREFIX p.] [COST s])
# A GoogleTest program; label "unit" runs in the sanitizer pass too. PREFIX
# goes before each test's name, for a second program of the same suites.
# COST, about how long its longest test takes on Linux: ctest starts the
# costly tests first, so that a long one does not run alone at the end (a
# fresh build has no times of an earlier run). Under wine a program runs
# whole, as one test of its own name.
function(tessal_test name)
  cmake_parse_arguments(A "" "TIMEOUT;PREFIX;COST" "LABELS;${TESSAL_LIST_ARGS}" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  tessal_platform_lists(A)
  add_executable(${name} ${A_SRCS})
  tessal_unity(${name} ${TESSAL_UNITY_TEST_BATCH})
  set_property(GLOBAL APPEND PROPERTY TESSAL_TEST_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE tessal_warnings ${TESSAL_GTEST} ${A_LIBS})
  target_compile_definitions(${name} PRIVATE TESSAL_BINARY_DIR="${CMAKE_BINARY_DIR}" TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  if("unit" IN_LIST A_LABELS)
    add_dependencies(unit_programs ${name})
  endif()
  if(A_COST)
    set_target_properties(${name} PROPERTIES TESSAL_TEST_COST ${A_COST})
  endif()
  tessal_add_test(${name} "${A_LABELS}" "${A_TIMEOUT}" "${A_PREFIX}")
endfunction()

# tessal_bench(NAME SOURCES ... [DEPS ...])
function(tessal_bench name)
  if(NOT TESSAL_BENCH OR WIN32)
    return()
  endif()
  cmake_parse_arguments(A "" "" "${TESSAL_LIST_ARGS}" ${ARGN})
  tessal_platform_lists(A)
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SRCS})
  target_link_libraries(${name} PRIVATE tessal_warnings benchmark::benchmark ${A_LIBS})
  target_compile_definitions(${name} PRIVATE TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
endfunction()

include(${CMAKE_SOURCE_DIR}/cmake/checks.cmake)

function(tessal_finish)
  tessal_test_options()
  get_property(libs GLOBAL PROPERTY TESSAL_LIBRARIES)
  add_library(tessal_logic INTERFACE)
  target_link_libraries(tessal_logic INTERFACE ${libs})
  tessal_check_homes()
  tessal_check_cycles()
endfunction()
