# The UI engine without a renderer (its page model and its socket transport,
# on Winsock here), the chrome controls and the developer-mode device
# emulator, whose Windows pass sizes the window itself; its suite poses each
# platform through the page, as on Linux.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
tessal_library(tessal_ui
  SOURCES
    ${TESSAL_UI_SOURCES}
  DEPS tessal_core_base ws2_32
)
tessal_library(tessal_ui_testing
  SOURCES ui/testing/test_client.cpp
  DEPS tessal_ui
)
tessal_library(tessal_chrome
  SOURCES
    ${TESSAL_CHROME_SOURCES}
  DEPS tessal_ui tessal_models tessal_lingokit tessal_display tessal_core
)
target_compile_definitions(tessal_chrome PRIVATE TESSAL_VERSION="${PROJECT_VERSION}")
tessal_library(tessal_emulator
  SOURCES
    ${TESSAL_EMULATOR_SOURCES}
  DEPS tessal_ui tessal_models tessal_lingokit tessal_chrome tessal_core
)
tessal_test(emulator_tests
  SOURCES tests/views/controls/mimicstrip_test.cpp
  DEPS tessal_emulator tessal_ui_testing tessal_models
)

# The engine's own suite: the page model, the protocol and the socket
# transport over loopback.
tessal_test(ui_tests
  SOURCES
    ${TESSAL_UI_TEST_SOURCES}
  DEPS tessal_ui_testing
)
# The sizing passes wait on the window manager in scaled-down pauses: the
# suite runs alone, not beside other programs starting under wine.
set_tests_properties(emulator_tests PROPERTIES RUN_SERIAL TRUE)
