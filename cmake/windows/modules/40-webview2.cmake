# The console capture and the client side of the Windows web-view control,
# with the shell's bridge reader its tests feed; the browser's COM binding
# needs the WebView2 SDK, which this build does not have.
tessal_library(tessal_console_capture
  SOURCES client/console_capture.cpp
  DEPS bcrypt tessal_core_base
)

tessal_library(tessal_webview2
  SOURCES client/webview2.cpp
  DEPS tessal_console_capture tessal_core_base
)

tessal_library(tessal_shell_bridge_reader
  SOURCES views/shell/bridge.cpp
  DEPS tessal_core_base
)

tessal_test(webview2_tests
  SOURCES tests/client/webview2_test.cpp
  DEPS tessal_webview2 tessal_shell_bridge_reader
)
