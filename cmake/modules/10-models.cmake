# The local database mobile.db and its stores.
find_package(SQLiteCpp REQUIRED)

tessal_library(tessal_models
  SOURCES
    models/base.cpp
  DEPS tessal_core_base SQLiteCpp sqlite3
)

tessal_test(models_tests
  SOURCES
    tests/models/base_test.cpp
  DEPS tessal_models
)
