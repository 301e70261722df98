# Developer-mode device emulator: presets, sizing passes, the strip above
# every screen and the Linux inner viewport.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
tessal_library(tessal_emulator
  SOURCES
    ${TESSAL_EMULATOR_SOURCES}
  DEPS tessal_ui tessal_models tessal_lingokit tessal_chrome tessal_core
)

tessal_test(emulator_tests
  SOURCES tests/views/controls/mimicstrip_test.cpp
  DEPS tessal_emulator tessal_ui_testing tessal_models
)

# The strip above a screen in a real GTK window (screenshots, a look at the sizing).
if(TARGET tessal_screen_host)
  add_executable(emulator_sample views/controls/mimicstrip_sample.cpp)
  target_link_libraries(emulator_sample PRIVATE tessal_warnings tessal_screen_host tessal_emulator)
endif()
if(TARGET emulator_sample)
  add_test(NAME emulator_real_window_resize
           COMMAND sh ${CMAKE_SOURCE_DIR}/tests/views/controls/emulator_resize_test.sh $<TARGET_FILE:emulator_sample>)
  set_tests_properties(emulator_real_window_resize PROPERTIES LABELS gui TIMEOUT 400)
endif()

# The controller builds the toolbar in developer mode; the shell page sizes its
# web view to the emulated device.
target_link_libraries(tessal_controller PUBLIC tessal_emulator)
target_link_libraries(tessal_shell PUBLIC tessal_emulator)
