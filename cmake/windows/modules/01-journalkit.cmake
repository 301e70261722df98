# Folders of the station, its logging set-up and translation.
tessal_library(tessal_core
  SOURCES
    core/paths.cpp
    core/journalkit.cpp
    platform/windows/fileops_win32.cpp
  DEPS tessal_core_base win::sqlite3 shell32 ole32 advapi32
)

tessal_library(tessal_lingokit
  SOURCES core/translation/lingokit.cpp
  DEPS tessal_core_base tessal_core win::icu
)

# The template checks need GNU gettext's msgfmt: they run in the Linux build.
tessal_test(lingokit_tests
  SOURCES
    tests/core/translation/po_format_test.cpp
    tests/core/translation/lingokit_runtime_test.cpp
  DEPS tessal_lingokit
)
set_tests_properties(lingokit_tests PROPERTIES ENVIRONMENT
  "GTEST_FILTER=-PoRoundTrip.WrittenCatalogueWithTrickyEntriesPassesMsgfmt")

# The folder rules and the carrying over of an older database file, and the
# daily log files: their days, retention, reading and failures. File modes,
# symbolic links and nanosecond times are POSIX: those log cases run in the
# Linux build (MinGW's library makes no symbolic links).
tessal_test(core_tests
  SOURCES
    tests/core/paths_test.cpp
    tests/core/journalkit_test.cpp
    tests/windows/private_files_wine_test.cpp
  DEPS tessal_core
)
set_tests_properties(core_tests PROPERTIES ENVIRONMENT
  "GTEST_FILTER=-Journal.LogsFolderFollowsTheDataFolder")
