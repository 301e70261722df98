# The local database mobile.db, its stores and records (devices, services,
# Android devices), and the local services runtime that drives the printers,
# the scale and the display: LocalDb owns the runtime it builds last.
tessal_library(tessal_models
  HOME models
  SOURCES
    models/base.cpp
    models/tabledata.cpp
    models/secrets.cpp
    models/erphosts.cpp
    models/databases.cpp
    models/users.cpp
    models/store.cpp
    models/settings.cpp
    models/languages.cpp
    models/storefile.cpp
    models/devices.cpp
    models/android_directory.cpp
    models/stationkit_store.cpp
    models/stationkit.cpp
  DEPS tessal_core tessal_lingokit tessal_platform tessal_device_discovery tessal_device_drivers
       tessal_android_devices tessal_printing tessal_scale_scan tessal_display tessal_rpc
       ext::sqlitecpp ext::sqlite3 ext::sodium
)
# The runtime keeps a logger of the same name as its store's.
set_source_files_properties(models/stationkit.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

tessal_test(models_tests
  SOURCES
    tests/models/base_test.cpp
    tests/models/tabledata_test.cpp
    tests/models/settings_test.cpp
    tests/models/languages_test.cpp
    tests/models/store_test.cpp
    tests/models/storefile_test.cpp
  DEPS tessal_models
)

if(WIN32)
  # Left to the Linux build: owner-only file modes (POSIX) and the checks that
  # read the database back with the sqlite3 command-line program (a Linux
  # tool here).
  set_tests_properties(models_tests PROPERTIES ENVIRONMENT
    "GTEST_FILTER=-Engine.DatabaseFilesAreTheOwnersAlone:Engine.AnotherProcessSeesEveryCommitBesideOpenConnections:LocalDb.EmptyFolderGetsEveryTableAndSeededRows:LocalDb.OlderShapesOfTheTablesAreMigrated:LocalDb.OlderTableBesideCurrentOneStaysUntouched")
else()
  # Against a private session bus (dbus-daemon started by the test itself).
  tessal_test(models_secret_service_tests
    SOURCES tests/models/secret_service_test.cpp
    DEPS tessal_models
    LABELS e2e
    TIMEOUT 60
  )
endif()
