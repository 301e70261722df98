# The station program. On Linux: the UI client host (start-up, the logic's
# own thread, the in-process bridge channels and the exit watch), the GTK main
# window and the tessal executable. On Windows: tessal.exe with the worker
# children and the main window (GUI subsystem, icon, PerMonitorV2 manifest,
# version record).

# The start-up and the worker children (the spool worker); on Linux also the
# single-instance lock.
tessal_library(tessal_launcher
  HOME launcher
  SOURCES
    launcher/workers.cpp
  LINUX_SOURCES
    launcher/entry.cpp
    launcher/instance.cpp
  DEPS tessal_printing tessal_core
  LINUX_DEPS tessal_host tessal_ui tessal_models tessal_device_discovery tessal_display tessal_webportal
             tessal_theme tessal_lingokit
)

if(WIN32)
  enable_language(RC)

  tessal_library(tessal_launcher_win32
    HOME launcher/win32/entry launcher/win32/window
    WINDOWS_SOURCES
      launcher/win32/entry.cpp
      launcher/win32/window.cpp
    DEPS tessal_core
    WINDOWS_DEPS shell32 user32 gdi32 advapi32 ole32
  )
  # The window paints, so it takes windows.h with its GDI part: a file of its own.
  set_source_files_properties(launcher/win32/window.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

  # The back end behind the window: the store, the local services, the bridge.
  tessal_library(tessal_backend_win32
    HOME launcher/win32/backend
    WINDOWS_SOURCES launcher/win32/backend.cpp
    DEPS tessal_models tessal_lingokit tessal_webportal tessal_core
  )

  tessal_program(tessal
    WINDOWS_SOURCES launcher/win32/main.cpp launcher/win32/tessal.rc
    DEPS tessal_launcher_win32 tessal_launcher tessal_backend_win32
  )
  set_target_properties(tessal PROPERTIES WIN32_EXECUTABLE ON)
  # wWinMain is the entry point.
  target_link_options(tessal PRIVATE -municode)
  add_dependencies(tessal tessal_resources)
  # An installed station: tessal.exe with the resources beside it, without
  # its debug sections; they stay in the build folder as tessal.exe.debug,
  # which the installed copy names (by file name alone) for a debugger.
  add_custom_command(TARGET tessal POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:tessal> $<TARGET_FILE:tessal>.debug VERBATIM)
  install(TARGETS tessal RUNTIME DESTINATION .)
  install(CODE "
    set(exe \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/tessal.exe\")
    execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-debug
      --add-gnu-debuglink=$<TARGET_FILE:tessal>.debug \"\${exe}\" COMMAND_ERROR_IS_FATAL ANY)
  ")
  set_source_files_properties(launcher/win32/tessal.rc PROPERTIES
    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/launcher/win32/tessal.ico;${CMAKE_SOURCE_DIR}/launcher/win32/tessal.exe.manifest")

  tessal_test(launcher_wine_tests
    SOURCES
      tests/launcher/win32/launcher_wine_test.cpp
    DEPS tessal_launcher_win32 tessal_launcher tessal_printing winspool ext::httplib
  )
  add_dependencies(launcher_wine_tests tessal)
  target_compile_definitions(launcher_wine_tests PRIVATE TESSAL_EXE="$<TARGET_FILE:tessal>")
  # Adds a queue and prints through it: takes turns at wine's spooler (cmake/modules/15-devices.cmake).
  set_tests_properties(launcher_wine_tests PROPERTIES RESOURCE_LOCK wine_spooler)

  # An installed copy started from C:\ in a prefix without the Z: drive: it finds
  # everything beside itself and in the user's folders (scripts/test-windows
  # makes that prefix; without it the test is skipped).
  add_test(NAME installed_copy_wine_test
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/launcher/win32/installed_copy.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}
            ${TESSAL_MINGW_PREFIX})
  set_tests_properties(installed_copy_wine_test PROPERTIES LABELS "windows" TIMEOUT 300 SKIP_RETURN_CODE 77)
  return()
endif()

tessal_library(tessal_host
  HOME client
  SOURCES
    client/boot_status.cpp
    client/scheduler.cpp
    client/heap_trim.cpp
    client/debug_print.cpp
    client/console_tee.cpp
    client/native_runtime.cpp
    client/host.cpp
  DEPS tessal_ui tessal_lingokit tessal_core ext::glib
)

tessal_library(tessal_gtk_window
  HOME client/gtk/window
  LINUX_SOURCES client/gtk/window.cpp
  DEPS tessal_host tessal_lingokit tessal_core ext::gtk
)

tessal_program(tessal
  LINUX_SOURCES launcher/main.cpp
  DEPS tessal_launcher tessal_gtk tessal_gtk_window tessal_host
)
# WebKitGTK's pkg-config brings --export-dynamic (for GtkBuilder's handler
# look-up, unused here): the executable would export its 6,500 symbols, and
# each look-up of every library at load would search their table first.
# Given last on the link line, the "no" wins. The start-up and the cold code
# kept apart from the rest: at start the kernel maps the pages around each one
# run, and static initialisers strewn through the code mapped all of it.
target_link_libraries(tessal PRIVATE -Wl,--no-export-dynamic -Wl,-z,keep-text-section-prefix)

# The launcher script beside tessal, written by the station's own text of it.
# A target of its own, so that a test of the script needs no station built
# (the sanitizer pass builds only what its tests need).
tessal_program(tessal-write-launcher SOURCES launcher/write_launcher.cpp DEPS tessal_desktop)
add_custom_target(tessal_launcher_script
  COMMAND tessal-write-launcher $<TARGET_FILE_DIR:tessal>
  COMMENT "Writing the launcher beside tessal"
  VERBATIM)
add_dependencies(tessal tessal_launcher_script)

tessal_test(host_tests
  SOURCES tests/client/host_test.cpp tests/client/heap_trim_test.cpp
  DEPS tessal_launcher tessal_host
)

# Starts its own Xvfb.
tessal_test(host_gui_tests
  SOURCES tests/client/gtk/window_gui_test.cpp
  DEPS tessal_gtk_window tessal_core tessal_models ext::sqlitecpp
  LABELS gui e2e
  TIMEOUT 120
)
add_dependencies(host_gui_tests tessal)
