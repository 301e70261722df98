# Desktop integration: tray icon, notifications, in-page toast, contact cards
# platform/system (the running system, posed in tests) comes with tessal_printing.
# and the web view's rendering workaround; the tray back ends and their peers.
tessal_library(tessal_desktop
  SOURCES
    core/noticedock.cpp
    core/osnotice.cpp
    core/flashnote.cpp
    core/peoplesave.cpp
    core/gtkpane.cpp
    platform/tray.cpp
    platform/tray_dbus.cpp
  DEPS tessal_core tessal_core_base tessal_ui tessal_display tessal_printing ${CMAKE_DL_LIBS}
  PKG gio-2.0 icu-uc
)

# The fake tray back end every test of the tray (and of its callers) uses.
tessal_library(tessal_tray_fake
  SOURCES platform/tray_fake.cpp
  DEPS tessal_core_base
)

# The AppIndicator back end; GTK calls on the GTK main thread.
tessal_library(tessal_gtk_tray
  SOURCES client/gtk/tray_backend.cpp
  DEPS tessal_desktop tessal_core_base ${CMAKE_DL_LIBS}
  PKG gtk+-3.0
)

# The session-bus peers: a StatusNotifier watcher and a notification daemon.
add_executable(desktop_bus_peer tests/fixtures/desktop_bus_peer.cpp)
tessal_pkg(gio-2.0)
target_link_libraries(desktop_bus_peer PRIVATE tessal_warnings nlohmann_json::nlohmann_json PkgConfig::gio_2_0)

tessal_test(desktop_tests
  SOURCES
    tests/core/desktop/flashnote_test.cpp
    tests/core/desktop/gtkpane_test.cpp
    tests/core/desktop/peoplesave_test.cpp
    tests/core/desktop/osnotice_test.cpp
    tests/core/desktop/noticedock_test.cpp
  DEPS tessal_desktop tessal_tray_fake tessal_ui_testing tessal_lingokit
  TIMEOUT 120
)
add_dependencies(desktop_tests desktop_bus_peer tessal)
# The tests draw and compare their pictures with libvips; the station has no need of it.
tessal_pkg(vips-cpp)
target_link_libraries(desktop_tests PRIVATE PkgConfig::vips_cpp)
target_compile_definitions(desktop_tests PRIVATE TESSAL_EXE="$<TARGET_FILE:tessal>")

# The station hands the AppIndicator back end to the tray logic at start.
target_link_libraries(tessal PRIVATE tessal_gtk_tray)

# One real AppIndicator icon on Xvfb with a watcher on a private session bus.
tessal_test(tray_backend_tests
  SOURCES
    tests/gtk/gui_env.cpp
    tests/gtk/tray_backend_test.cpp
  DEPS tessal_gtk_tray tessal_desktop tessal_ui_testing tessal_lingokit
  LABELS gui
  TIMEOUT 120
)
add_dependencies(tray_backend_tests desktop_bus_peer)

# The toast script in a real WebKitGTK page on Xvfb.
tessal_test(flashnote_page_tests
  SOURCES
    tests/gtk/gui_env.cpp
    tests/core/desktop/flashnote_webkit_test.cpp
  DEPS tessal_desktop
  LABELS gui
  TIMEOUT 120
)
tessal_pkg(webkit2gtk-4.1)
target_link_libraries(flashnote_page_tests PRIVATE PkgConfig::webkit2gtk_4_1)

# The address reader against WebKit's reading of the same addresses.
tessal_test(address_page_tests
  SOURCES
    tests/gtk/gui_env.cpp
    tests/core/address_webkit_test.cpp
  DEPS tessal_core_base
  LABELS gui
  TIMEOUT 120
)
target_link_libraries(address_page_tests PRIVATE PkgConfig::webkit2gtk_4_1)
