# Developer-mode device emulator: presets, sizing passes, the strip above
# every screen, the Linux inner viewport and the Windows pass that sizes the
# window itself; its suite poses each platform through the page.
tessal_library(tessal_emulator
  HOME views/controls/mimicstrip
  SOURCES
    views/controls/mimicstrip.cpp
    views/controls/mimicstrip/state.cpp
    views/controls/mimicstrip/push.cpp
    views/controls/mimicstrip/devicemenu.cpp
    views/controls/mimicstrip/viewport.cpp
    views/controls/mimicstrip/apply.cpp
    views/controls/mimicstrip/windows.cpp
    views/controls/mimicstrip/linux.cpp
    views/controls/mimicstrip/desktop.cpp
    views/controls/mimicstrip/strip.cpp
  DEPS tessal_chrome tessal_ui tessal_models tessal_lingokit tessal_core
)

tessal_test(emulator_tests
  SOURCES tests/views/controls/mimicstrip_test.cpp
  DEPS tessal_emulator tessal_ui_testing tessal_models
)

if(WIN32)
  # The sizing passes wait on the window manager in scaled-down pauses: the
  # suite runs alone, not beside other programs starting under wine.
  set_tests_properties(emulator_tests PROPERTIES RUN_SERIAL TRUE)
  return()
endif()

# The strip above a screen in a real GTK window (screenshots, a look at the sizing).
tessal_program(emulator_sample SOURCES views/controls/mimicstrip_sample.cpp DEPS tessal_screen_host tessal_emulator)
add_test(NAME emulator_real_window_resize
         COMMAND sh ${CMAKE_SOURCE_DIR}/tests/views/controls/emulator_resize_test.sh $<TARGET_FILE:emulator_sample>)
# COST: about how long it takes, so that ctest starts it among the first.
set_tests_properties(emulator_real_window_resize PROPERTIES LABELS gui TIMEOUT 400 COST 45)
