# The console capture shared by the web views, and the client side of the
# Windows web-view control: plain C++ with the browser behind an interface,
# built and tested in both builds; the browser's COM binding needs the
# WebView2 SDK, which the Windows build does not have.
tessal_library(tessal_console_capture
  HOME client/console_capture
  SOURCES client/console_capture.cpp
  DEPS tessal_core
  WINDOWS_DEPS bcrypt
)

tessal_library(tessal_webview2
  HOME client/webview2
  SOURCES client/webview2.cpp
  DEPS tessal_console_capture tessal_core
)

tessal_test(webview2_tests
  SOURCES tests/client/webview2_test.cpp
  LINUX_SOURCES tests/client/console_relay_test.cpp
  DEPS tessal_webview2 tessal_shell_bridge
)

if(WIN32)
  return()
endif()

# The capture script in headless Chromium (skipped where it is not installed).
tessal_test(webview2_browser_tests
  SOURCES tests/client/webview2_browser_test.cpp
  DEPS tessal_webview2 tessal_shell_bridge tessal_fixture_chromium
  LABELS e2e
  TIMEOUT 360
)
