# Folders of the station and its logging set-up; the first tessal executable.
tessal_library(tessal_core
  SOURCES
    core/paths.cpp
    core/journalkit.cpp
  DEPS tessal_core_base
)

add_executable(tessal launcher/main.cpp)
target_link_libraries(tessal PRIVATE tessal_warnings tessal_core)

tessal_test(core_tests
  SOURCES
    tests/core/paths_test.cpp
    tests/core/journalkit_test.cpp
  DEPS tessal_core
)
