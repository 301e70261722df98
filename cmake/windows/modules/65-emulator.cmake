# The UI engine without a renderer (its page model and its socket transport,
# on Winsock here), the chrome controls and the developer-mode device
# emulator, whose Windows pass sizes the window itself; its suite poses each
# platform through the page, as on Linux.
tessal_library(tessal_ui
  SOURCES
    ui/control.cpp
    ui/controls.cpp
    ui/page.cpp
    ui/runtime.cpp
    ui/protocol.cpp
    ui/transport.cpp
    ui/client_tree.cpp
  DEPS tessal_core_base ws2_32
)
tessal_library(tessal_ui_testing
  SOURCES ui/testing/test_client.cpp
  DEPS tessal_ui
)
tessal_library(tessal_chrome
  SOURCES
    core/theme.cpp
    views/controls/fluidframe.cpp
    views/controls/about.cpp
    views/controls/navigation.cpp
    views/controls/navigation/siderail.cpp
    views/controls/navigation/footrail.cpp
    views/controls/navigation/crownrail.cpp
    views/controls/veilguard.cpp
    views/controls/partrail.cpp
    views/controls/exitprompt.cpp
    views/controls/language/tonguepicker.cpp
    views/controls/theme/darkswitch.cpp
    views/controls/theme/huepicker.cpp
  DEPS tessal_ui tessal_models tessal_lingokit tessal_display tessal_core
)
target_compile_definitions(tessal_chrome PRIVATE TESSAL_VERSION="${PROJECT_VERSION}")
tessal_library(tessal_emulator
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
    tests/ui/screen_test.cpp
    tests/ui/protocol_test.cpp
    tests/ui/page_test.cpp
  DEPS tessal_ui_testing
)
# The sizing passes wait on the window manager in scaled-down pauses: the
# suite runs alone, not beside other programs starting under wine.
set_tests_properties(emulator_tests PROPERTIES RUN_SERIAL TRUE)
