# Folders of the station and its logging set-up.
tessal_library(tessal_core
  SOURCES
    core/paths.cpp
    core/journalkit.cpp
    platform/fileops_posix.cpp
  DEPS tessal_core_base sqlite3
)


tessal_test(core_tests
  SOURCES
    tests/core/paths_test.cpp
    tests/core/journalkit_test.cpp
  DEPS tessal_core
)
