# The shell page: the web client of one account in the web view, the bridge
# start-up script (compiled in from views/shell/bootjs.js), the inbound bridge
# path, the method table and the replies.
set(TESSAL_BOOTJS_CPP ${CMAKE_BINARY_DIR}/generated/views/shell/bootjs_source.cpp)
add_custom_command(OUTPUT ${TESSAL_BOOTJS_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/views/shell/bootjs.js -DOUT=${TESSAL_BOOTJS_CPP}
          -DNAME=TESSAL_BOOTJS_SOURCE -P ${CMAKE_SOURCE_DIR}/views/shell/embed_js.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/views/shell/bootjs.js ${CMAKE_SOURCE_DIR}/views/shell/embed_js.cmake
  COMMENT "Embedding the bridge start-up script")

tessal_library(tessal_shell_bridge
  SOURCES
    views/shell/bootjs.cpp
    views/shell/bridge.cpp
    ${TESSAL_BOOTJS_CPP}
  DEPS tessal_webportal tessal_core_base
)

tessal_test(shell_bridge_tests
  SOURCES tests/views/shell/bridge_test.cpp
  DEPS tessal_shell_bridge
)

tessal_library(tessal_shell
  SOURCES
    views/shell/page.cpp
    views/shell/dispatch.cpp
  DEPS tessal_shell_bridge tessal_ui tessal_models tessal_stationkit tessal_display tessal_scale_scan
       tessal_desktop tessal_webportal tessal_chrome tessal_login
)

tessal_pkg(cpp-httplib)
tessal_test(shell_page_tests
  SOURCES tests/views/shell/page_test.cpp
  DEPS tessal_shell tessal_fake_app tessal_fixture_tcp PkgConfig::cpp_httplib
)

# The whole road under Xvfb: GTK renderer, WebKitGTK, fake Dazo, loopback printer.
tessal_test(shell_e2e_tests
  SOURCES
    tests/views/shell/shell_e2e_test.cpp
    tests/gtk/gui_env.cpp
  DEPS tessal_shell tessal_gtk tessal_fake_app tessal_fake_dazo tessal_fixture_tcp tessal_printing tessal_core
  LABELS gui
  TIMEOUT 240
)

# The start-up script in headless Chromium (skipped where it is not installed).
tessal_test(shell_bootjs_browser_tests
  SOURCES tests/views/shell/bootjs_browser_test.cpp
  DEPS tessal_shell_bridge tessal_fixture_chromium tessal_fixture_tcp
  LABELS e2e
  TIMEOUT 360
)
