# The declarative UI layer: controls, page, protocol, carriers and the UI loop;
# the headless test client beside it.
tessal_library(tessal_ui
  SOURCES
    ui/control.cpp
    ui/controls.cpp
    ui/page.cpp
    ui/runtime.cpp
    ui/protocol.cpp
    ui/transport.cpp
    ui/client_tree.cpp
  DEPS tessal_core_base
)

tessal_library(tessal_ui_testing
  SOURCES
    ui/testing/test_client.cpp
  DEPS tessal_ui
)

tessal_test(ui_tests
  SOURCES
    tests/ui/screen_test.cpp
    tests/ui/protocol_test.cpp
    tests/ui/page_test.cpp
  DEPS tessal_ui_testing
)
