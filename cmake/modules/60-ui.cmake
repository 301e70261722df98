# The declarative UI layer: controls, page, protocol, carriers (the socket
# transport on Winsock under Windows) and the UI loop; the headless test
# client beside it.
tessal_library(tessal_ui
  HOME ui
  SOURCES
    ui/control.cpp
    ui/controls.cpp
    ui/page.cpp
    ui/runtime.cpp
    ui/protocol.cpp
    ui/transport.cpp
    ui/client_tree.cpp
    ui/savefile.cpp
  DEPS tessal_platform tessal_lingokit tessal_core
)

tessal_library(tessal_ui_testing
  HOME ui/testing
  SOURCES
    ui/testing/test_client.cpp
  DEPS tessal_ui tessal_core
)

# The engine's own suite: the page model, the protocol and the socket
# transport over loopback.
tessal_test(ui_tests
  SOURCES
    tests/ui/screen_test.cpp
    tests/ui/protocol_test.cpp
    tests/ui/page_test.cpp
    tests/ui/savefile_test.cpp
  DEPS tessal_ui_testing
)
