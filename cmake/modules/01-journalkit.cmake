# Folders of the station and its logging set-up; the first tessal executable.
tessal_library(tessal_core
  SOURCES
    core/paths.cpp
  DEPS tessal_core_base
)
