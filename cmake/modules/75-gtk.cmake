# The GTK renderer of the UI protocol and the Linux web view (WebKitGTK).
if(WIN32)
  return()
endif()

tessal_library(tessal_gtk
  HOME client/gtk
  LINUX_SOURCES
    client/gtk/theme.cpp
    client/gtk/stylesheet.cpp
    client/gtk/common.cpp
    client/gtk/renderer.cpp
    client/gtk/layout.cpp
    client/gtk/text.cpp
    client/gtk/buttons.cpp
    client/gtk/inputs.cpp
    client/gtk/media.cpp
    client/gtk/tables.cpp
    client/gtk/lists.cpp
    client/gtk/navigation.cpp
    client/gtk/dialogs.cpp
    client/gtk/menus.cpp
    client/gtk/webview.cpp
    client/gtk/filepicker.cpp
    client/gtk/tooltip.cpp
  DEPS tessal_console_capture tessal_ui tessal_lingokit tessal_core ext::gtk ext::webkit ext::fontconfig ext::pangoft2
)

# The web views' extension in the engine's web processes, in a folder beside
# the programs (the station and the test programs alike) where the view looks
# for it. GLib and the engine's extension library only.
# Without the sanitizers: the web process is the engine's, not built with them.
add_library(tessal_web_extension MODULE client/gtk/web_extension.cpp)
target_link_libraries(tessal_web_extension PRIVATE ext::webkit_extension)
target_include_directories(tessal_web_extension PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(tessal_web_extension PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${TESSAL_WERROR}>:-Werror>)
set_target_properties(tessal_web_extension PROPERTIES
  OUTPUT_NAME tessal-web-extension
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/web-extensions
  CXX_VISIBILITY_PRESET hidden)
# Whatever links the web view builds after it.
add_dependencies(tessal_gtk tessal_web_extension)

# A page of every control, for looking at the renderer and for screenshots.
tessal_library(tessal_gtk_sample
  HOME client/gtk/sample/sample_tree
  LINUX_SOURCES client/gtk/sample/sample_tree.cpp
  DEPS tessal_ui
)
# Sample programs save their screenshot once the window has settled.
tessal_library(tessal_gtk_shot
  HOME client/gtk/sample/settled_shot
  LINUX_SOURCES client/gtk/sample/settled_shot.cpp
  DEPS tessal_gtk
)
tessal_program(gtk_sample
  LINUX_SOURCES client/gtk/sample/sample_main.cpp
  DEPS tessal_gtk tessal_gtk_sample tessal_gtk_shot
)

# What every GTK test needs: a display, a session bus, a scratch home, GTK.
tessal_fixture(tessal_fixture_gui_env
  SOURCES tests/fixtures/gui_env.cpp
  DEPS ext::gtk
)

tessal_test(gtk_tests
  SOURCES
    tests/client/gtk/webview_test.cpp
    tests/client/gtk/renderer_test.cpp
    tests/client/gtk/screenshot_test.cpp
  DEPS tessal_gtk tessal_gtk_sample tessal_fixture_gui_env ext::httplib
  LABELS gui
  TIMEOUT 240
)
add_dependencies(gtk_tests gtk_sample)
