# The declarative UI layer: controls, page, protocol, carriers and the UI loop;
# the headless test client beside it.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
tessal_library(tessal_ui
  SOURCES
    ${TESSAL_UI_SOURCES}
  DEPS tessal_core_base
)

tessal_library(tessal_ui_testing
  SOURCES
    ui/testing/test_client.cpp
  DEPS tessal_ui
)

tessal_test(ui_tests
  SOURCES
    ${TESSAL_UI_TEST_SOURCES}
  DEPS tessal_ui_testing
)
