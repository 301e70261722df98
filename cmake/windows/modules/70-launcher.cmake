# The Windows tessal.exe: the worker children and the main window (GUI
# subsystem, icon, PerMonitorV2 manifest, version record).
enable_language(RC)

tessal_library(tessal_workers
  SOURCES launcher/workers.cpp
  DEPS tessal_spoolerwatch tessal_core_base
)

tessal_library(tessal_launcher_win32
  SOURCES
    launcher/win32/entry.cpp
    launcher/win32/window.cpp
  DEPS tessal_core_base shell32 user32 gdi32 advapi32 ole32
)
# The window paints, so it takes windows.h with its GDI part: a file of its own.
set_source_files_properties(launcher/win32/window.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# The back end behind the window: the store, the local services, the bridge.
tessal_library(tessal_backend_win32
  SOURCES launcher/win32/backend.cpp
  DEPS tessal_models tessal_lingokit tessal_webportal
)

add_executable(tessal WIN32 launcher/win32/main.cpp launcher/win32/tessal.rc)
target_link_libraries(tessal PRIVATE tessal_warnings tessal_launcher_win32 tessal_workers tessal_backend_win32)
# wWinMain is the entry point.
target_link_options(tessal PRIVATE -municode)
add_dependencies(tessal tessal_resources)
# An installed station: tessal.exe with the resources beside it.
install(TARGETS tessal RUNTIME DESTINATION .)
set_source_files_properties(launcher/win32/tessal.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/launcher/win32/tessal.ico;${CMAKE_SOURCE_DIR}/launcher/win32/tessal.exe.manifest")

tessal_test(launcher_wine_tests
  SOURCES
    tests/windows/launcher_wine_test.cpp
  DEPS tessal_launcher_win32 tessal_workers tessal_printing winspool win::httplib
)
add_dependencies(launcher_wine_tests tessal)
target_compile_definitions(launcher_wine_tests PRIVATE TESSAL_EXE="$<TARGET_FILE:tessal>")

# An installed copy started from C:\ in a prefix without the Z: drive: it finds
# everything beside itself and in the user's folders (scripts/test-windows
# makes that prefix; without it the test is skipped).
add_test(NAME installed_copy_wine_test
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/installed_copy.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(installed_copy_wine_test PROPERTIES LABELS "windows" TIMEOUT 300 SKIP_RETURN_CODE 77)
