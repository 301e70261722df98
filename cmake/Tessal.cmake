# Helpers shared by the fragments in cmake/modules.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)

set(TESSAL_ROOT ${CMAKE_SOURCE_DIR})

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
target_include_directories(tessal_warnings INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(tessal_warnings INTERFACE ASIO_NO_DEPRECATED)
# The source root is given only to the files that read it, so that objects of
# other modules do not depend on where the checkout lies (ccache shares them).
set_source_files_properties(${CMAKE_SOURCE_DIR}/core/paths.cpp PROPERTIES
  COMPILE_DEFINITIONS TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")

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

set_property(GLOBAL PROPERTY TESSAL_LIBRARIES "")
# The programs of the unit tests alone, for the sanitizer pass.
add_custom_target(unit_programs)

# tessal_library(NAME SOURCES ... [DEPS ...] [PKG ...])
# A static library of logic modules. PKG names pkg-config modules.
function(tessal_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PKG" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  tessal_unity(${name} ${TESSAL_UNITY_LIBRARY_BATCH})
  target_link_libraries(${name} PUBLIC tessal_warnings Threads::Threads nlohmann_json::nlohmann_json ${A_DEPS})
  foreach(pkg IN LISTS A_PKG)
    string(MAKE_C_IDENTIFIER "${pkg}" pkgid)
    if(NOT TARGET PkgConfig::${pkgid})
      pkg_check_modules(${pkgid} REQUIRED IMPORTED_TARGET GLOBAL ${pkg})
    endif()
    target_link_libraries(${name} PUBLIC PkgConfig::${pkgid})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TESSAL_LIBRARIES ${name})
endfunction()

# tessal_pkg(pkg-config-name) -> imported target PkgConfig::<c identifier>
function(tessal_pkg pkg)
  string(MAKE_C_IDENTIFIER "${pkg}" pkgid)
  if(NOT TARGET PkgConfig::${pkgid})
    pkg_check_modules(${pkgid} REQUIRED IMPORTED_TARGET GLOBAL ${pkg})
  endif()
endfunction()

# tessal_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [PREFIX p.])
# A GoogleTest program; label "unit" runs in the sanitizer pass too. PREFIX
# goes before each test's name, for a second program of the same suites.
function(tessal_test name)
  cmake_parse_arguments(A "" "TIMEOUT;PREFIX" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  tessal_unity(${name} ${TESSAL_UNITY_TEST_BATCH})
  set_property(GLOBAL APPEND PROPERTY TESSAL_TEST_PROGRAMS ${name})
  target_link_libraries(${name} PRIVATE tessal_warnings GTest::gtest GTest::gmock GTest::gtest_main ${A_DEPS})
  target_compile_definitions(${name} PRIVATE TESSAL_BINARY_DIR="${CMAKE_BINARY_DIR}" TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
  if("unit" IN_LIST A_LABELS)
    add_dependencies(unit_programs ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${A_PREFIX}"
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "LC_ALL=C.UTF-8")
endfunction()

# tessal_bench(NAME SOURCES ... [DEPS ...])
function(tessal_bench name)
  if(NOT TESSAL_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tessal_warnings benchmark::benchmark ${A_DEPS})
  target_compile_definitions(${name} PRIVATE TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
endfunction()

function(tessal_finish)
  # Test code is most of the build's compile time and gains nothing from the
  # optimiser; the code under test keeps its own flags. Fuzz harnesses stay
  # optimised: their speed is the number of inputs tried.
  if(TESSAL_TESTS_O0)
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
  endif()
  get_property(libs GLOBAL PROPERTY TESSAL_LIBRARIES)
  add_library(tessal_logic INTERFACE)
  target_link_libraries(tessal_logic INTERFACE ${libs})
endfunction()
