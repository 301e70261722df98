# The console capture shared by the web views, and the client side of the
# Windows web-view control: plain C++ with the browser behind an interface,
# built and tested here; the Windows build compiles it too.
tessal_library(tessal_console_capture
  SOURCES client/console_capture.cpp
  DEPS tessal_core_base
)
target_link_libraries(tessal_gtk PUBLIC tessal_console_capture)

tessal_library(tessal_webview2
  SOURCES client/webview2.cpp
  DEPS tessal_console_capture tessal_core_base
)

tessal_test(webview2_tests
  SOURCES tests/client/webview2_test.cpp tests/client/console_relay_test.cpp
  DEPS tessal_webview2 tessal_shell_bridge
)

# The capture script in headless Chromium (skipped where it is not installed).
tessal_pkg(cpp-httplib)
tessal_test(webview2_browser_tests
  SOURCES tests/client/webview2_browser_test.cpp
  DEPS tessal_webview2 tessal_shell_bridge tessal_fixture_chromium
  LABELS e2e
  TIMEOUT 360
)
