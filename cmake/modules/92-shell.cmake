# The shell page: the web client of one account in the web view, the bridge
# start-up script (compiled in from views/shell/bootjs.js), the inbound bridge
# path, the method table and the replies.
set(TESSAL_BOOTJS_CPP ${CMAKE_BINARY_DIR}/generated/views/shell/bootjs_source.cpp)
add_custom_command(OUTPUT ${TESSAL_BOOTJS_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/views/shell/bootjs.js -DOUT=${TESSAL_BOOTJS_CPP}
          -DNAME=TESSAL_BOOTJS_SOURCE -P ${CMAKE_SOURCE_DIR}/views/shell/embed_js.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/views/shell/bootjs.js ${CMAKE_SOURCE_DIR}/views/shell/embed_js.cmake
  COMMENT "Embedding the bridge start-up script")

# The bridge reader and its start-up script (both builds: the Windows
# web-view control's suite feeds the reader).
tessal_library(tessal_shell_bridge
  HOME views/shell/bootjs views/shell/bridge
  SOURCES
    views/shell/bootjs.cpp
    views/shell/bridge.cpp
    ${TESSAL_BOOTJS_CPP}
  DEPS tessal_webportal tessal_lingokit tessal_core
)

if(WIN32)
  return()
endif()

tessal_test(shell_bridge_tests
  SOURCES tests/views/shell/bridge_test.cpp
  DEPS tessal_shell_bridge
)

tessal_library(tessal_shell
  HOME views/shell
  SOURCES
    views/shell/page.cpp
    views/shell/dispatch.cpp
  DEPS tessal_shell_bridge tessal_emulator tessal_chrome tessal_login tessal_desktop tessal_ui tessal_models
       tessal_display tessal_scale_scan tessal_printing tessal_webportal tessal_platform tessal_lingokit tessal_core
)

tessal_test(shell_page_tests
  SOURCES tests/views/shell/page_test.cpp
  DEPS tessal_shell tessal_fake_app tessal_fixture_tcp ext::httplib
)

# A station's shell page drawn by the GTK renderer with WebKitGTK, for the
# end-to-end tests and the web road bench.
tessal_fixture(tessal_fixture_drawn_shell
  SOURCES tests/fixtures/drawn_shell.cpp
  DEPS tessal_shell tessal_gtk tessal_host tessal_fake_dazo tessal_fake_app tessal_fixture_gui_env
)
target_compile_definitions(tessal_fixture_drawn_shell PRIVATE TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")

# The whole road under Xvfb: GTK renderer, WebKitGTK, fake Dazo, loopback printer.
tessal_test(shell_e2e_tests
  SOURCES
    tests/views/shell/shell_e2e_test.cpp
  DEPS tessal_fixture_drawn_shell tessal_shell tessal_gtk tessal_fake_dazo tessal_fixture_tcp tessal_printing tessal_core
  LABELS gui
  TIMEOUT 240
  COST 25
)

# A page written without the station's page script, calling the bridge by
# hand on every road, in the real shell view; beside it a plain HTTP client.
tessal_test(shell_peer_page_tests
  SOURCES
    tests/views/shell/peer_page_test.cpp
  DEPS tessal_fixture_drawn_shell tessal_shell tessal_gtk tessal_fake_dazo tessal_fixture_tcp tessal_printing tessal_core
  LABELS gui
  TIMEOUT 240
  COST 20
)

# The start-up script in headless Chromium (skipped where it is not installed).
tessal_test(shell_bootjs_browser_tests
  SOURCES tests/views/shell/bootjs_browser_test.cpp
  DEPS tessal_shell_bridge tessal_fixture_chromium tessal_fixture_tcp
  LABELS e2e
  TIMEOUT 360
)

# The print road from the page through the real shell and web view, beside a
# bare GTK + WebKitGTK peer (run by hand under Xvfb, never a test).
if(TESSAL_BENCH)
  tessal_program(bare_bridge_peer SOURCES bench/bare_bridge_peer.cpp DEPS ext::gtk ext::webkit Threads::Threads)
  tessal_bench(web_road_bench
    SOURCES bench/web_road_bench.cpp
    DEPS tessal_fixture_drawn_shell tessal_fixture_tcp tessal_printing tessal_host tessal_core
  )
  target_compile_definitions(web_road_bench PRIVATE TESSAL_BARE_PEER="$<TARGET_FILE:bare_bridge_peer>")
  add_dependencies(web_road_bench bare_bridge_peer)
  # A shop's day of receipts through the shell, the station's memory read as it goes.
  tessal_bench(shop_day_bench
    SOURCES bench/shop_day_bench.cpp
    DEPS tessal_fixture_drawn_shell tessal_host tessal_core
  )
endif()
