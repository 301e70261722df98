# Developer-mode device emulator: presets, sizing passes, the strip above
# every screen and the Linux inner viewport.
tessal_library(tessal_emulator
  SOURCES views/controls/mimicstrip.cpp
  DEPS tessal_ui tessal_models tessal_lingokit tessal_chrome tessal_core
)

tessal_test(emulator_tests
  SOURCES tests/views/controls/mimicstrip_test.cpp
  DEPS tessal_emulator tessal_ui_testing tessal_models
)
