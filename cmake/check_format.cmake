# Every C++ source of the checkout is as clang-format leaves it (.clang-format
# at the root). The files are listed from the folder itself, so a new file
# counts before git knows it; hidden folders and build folders (any folder
# with a CMakeCache.txt, wherever the build was put) are left out.
# Run as the test sources_formatted; by hand:
#   cmake -DROOT=<checkout> [-DCLANG_FORMAT=<program>] -P cmake/check_format.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  get_filename_component(ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
endif()
if(NOT CLANG_FORMAT)
  find_program(CLANG_FORMAT NAMES clang-format-14 clang-format)
endif()
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format is not installed (scripts/install-deps --test installs it)")
endif()

set(sources)
set(folders ${ROOT})
while(folders)
  list(POP_FRONT folders folder)
  file(GLOB entries LIST_DIRECTORIES true ${folder}/*)
  foreach(entry IN LISTS entries)
    get_filename_component(name ${entry} NAME)
    if(IS_DIRECTORY ${entry})
      if(NOT name MATCHES "^\\." AND NOT EXISTS ${entry}/CMakeCache.txt)
        list(APPEND folders ${entry})
      endif()
    elseif(name MATCHES "\\.(cpp|hpp|cc|h)$")
      list(APPEND sources ${entry})
    endif()
  endforeach()
endwhile()
if(NOT sources)
  message(FATAL_ERROR "No C++ source found under ${ROOT}")
endif()

list(LENGTH sources count)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${sources} WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Sources are not formatted: run clang-format -i on the files named above")
endif()
message(STATUS "${count} sources formatted")
