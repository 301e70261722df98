# Desktop integration: notifications (a D-Bus notification on Linux, a
# PowerShell toast whose title and body travel in an XML file on Windows), the
# in-page toast, contact cards; on Linux also the tray icon with what closing
# the window does, and the web view's rendering workaround. The tray back ends
# and the tests' peers.
tessal_library(tessal_desktop
  HOME core/desktop
  SOURCES
    core/desktop/osnotice.cpp
    core/desktop/flashnote.cpp
    core/desktop/peoplesave.cpp
  # The tray over the AppIndicator library and the WebKitGTK workaround: POSIX
  # only (they set the environment the libraries read).
  LINUX_SOURCES
    core/desktop/noticedock.cpp
    core/desktop/gtkpane.cpp
  DEPS tessal_platform tessal_lingokit tessal_core ext::icu
  LINUX_DEPS tessal_display tessal_printing tessal_ui
)

if(WIN32)
  # The stand-in powershell.exe the notification tests put on PATH.
  tessal_program(fake_powershell SOURCES tests/windows/fake_powershell.cpp)
  target_link_options(fake_powershell PRIVATE -municode)
  set_target_properties(fake_powershell PROPERTIES OUTPUT_NAME powershell
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-powershell)

  tessal_test(osnotice_wine_tests
    SOURCES tests/core/desktop/osnotice_wine_test.cpp
    DEPS tessal_desktop
  )
  add_dependencies(osnotice_wine_tests fake_powershell)
endif()

# Under wine the contact card tests register a scratch program for .vcf in
# the prefix's classes root.
tessal_test(desktop_tests
  SOURCES
    tests/core/desktop/flashnote_test.cpp
    tests/core/desktop/peoplesave_test.cpp
  LINUX_SOURCES
    tests/core/desktop/gtkpane_test.cpp
    tests/core/desktop/osnotice_test.cpp
    tests/core/desktop/noticedock_test.cpp
  DEPS tessal_desktop
  # The tests draw and compare their pictures with libvips; the station has no need of it.
  LINUX_DEPS tessal_ui_testing tessal_lingokit ext::vips
  TIMEOUT 120
)

if(WIN32)
  add_dependencies(desktop_tests fake_program)
  target_compile_definitions(desktop_tests PRIVATE FAKE_PROGRAM="$<TARGET_FILE:fake_program>")
  return()
endif()

# The session-bus peers: a StatusNotifier watcher and a notification daemon.
tessal_program(desktop_bus_peer SOURCES tests/fixtures/desktop_bus_peer.cpp DEPS nlohmann_json::nlohmann_json ext::gio)

# The launcher test reads the script the build writes where tessal goes.
add_dependencies(desktop_tests desktop_bus_peer tessal_launcher_script)
target_compile_definitions(desktop_tests PRIVATE TESSAL_EXE="$<TARGET_FILE:tessal>")

# The AppIndicator back end; GTK calls on the GTK main thread.
tessal_library(tessal_gtk_tray
  HOME client/gtk/tray_backend
  LINUX_SOURCES client/gtk/tray_backend.cpp
  DEPS tessal_desktop tessal_platform tessal_core ext::gtk ext::dl
)

# The station hands the AppIndicator back end to the tray logic at start.
target_link_libraries(tessal PRIVATE tessal_gtk_tray)

# One real AppIndicator icon on Xvfb with a watcher on a private session bus.
tessal_test(tray_backend_tests
  SOURCES
    tests/client/gtk/tray_backend_test.cpp
  DEPS tessal_gtk_tray tessal_desktop tessal_ui_testing tessal_lingokit tessal_fixture_gui_env
  LABELS gui
  TIMEOUT 120
)
add_dependencies(tray_backend_tests desktop_bus_peer)

# The toast script in a real WebKitGTK page on Xvfb.
tessal_test(flashnote_page_tests
  SOURCES
    tests/core/desktop/flashnote_webkit_test.cpp
  DEPS tessal_desktop tessal_fixture_gui_env ext::webkit
  LABELS gui
  TIMEOUT 120
)

# The address reader against WebKit's reading of the same addresses.
tessal_test(address_page_tests
  SOURCES
    tests/core/address_webkit_test.cpp
  DEPS tessal_core tessal_fixture_gui_env ext::webkit
  LABELS gui
  TIMEOUT 120
)
