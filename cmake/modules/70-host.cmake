# The UI client host: start-up, the logic's own thread, the in-process bridge
# channels and the exit watch; the GTK main window; the tessal executable.
tessal_library(tessal_host
  SOURCES
    client/boot_status.cpp
    client/scheduler.cpp
    client/heap_trim.cpp
    client/debug_print.cpp
    client/console_tee.cpp
    client/native_runtime.cpp
    client/host.cpp
  DEPS tessal_ui tessal_core_base tessal_core
  PKG glib-2.0
)

tessal_library(tessal_gtk_window
  SOURCES client/gtk/window.cpp
  DEPS tessal_host tessal_core_base
  PKG gtk+-3.0
)

tessal_library(tessal_launcher
  SOURCES
    launcher/entry.cpp
    launcher/instance.cpp
    launcher/workers.cpp
  DEPS tessal_host tessal_ui tessal_models tessal_devices tessal_display tessal_lingokit tessal_core tessal_core_base
    tessal_spoolerwatch
)

add_executable(tessal launcher/main.cpp)
target_link_libraries(tessal PRIVATE tessal_warnings tessal_launcher tessal_gtk tessal_gtk_window tessal_host)
# WebKitGTK's pkg-config brings --export-dynamic (for GtkBuilder's handler
# look-up, unused here): the executable would export its 6,500 symbols, and
# each look-up of every library at load would search their table first.
# Given last on the link line, the "no" wins. The start-up and the cold code
# kept apart from the rest: at start the kernel maps the pages around each one
# run, and static initialisers strewn through the code mapped all of it.
target_link_libraries(tessal PRIVATE -Wl,--no-export-dynamic -Wl,-z,keep-text-section-prefix)

# The launcher script beside tessal, written by the station's own text of it.
add_executable(tessal-write-launcher launcher/write_launcher.cpp)
target_link_libraries(tessal-write-launcher PRIVATE tessal_warnings tessal_desktop)
add_custom_command(TARGET tessal POST_BUILD
  COMMAND tessal-write-launcher $<TARGET_FILE_DIR:tessal>
  COMMENT "Writing the launcher beside tessal"
  VERBATIM)
add_dependencies(tessal tessal-write-launcher)

tessal_test(host_tests
  SOURCES tests/client/host_test.cpp tests/client/heap_trim_test.cpp
  DEPS tessal_launcher tessal_host
)

# Starts its own Xvfb.
tessal_test(host_gui_tests
  SOURCES tests/client/window_gui_test.cpp
  DEPS tessal_gtk_window tessal_core_base tessal_models SQLiteCpp
  LABELS gui e2e
  TIMEOUT 120
)
add_dependencies(host_gui_tests tessal)
