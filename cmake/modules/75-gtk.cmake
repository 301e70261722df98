# The GTK renderer of the UI protocol and the Linux web view (WebKitGTK).
tessal_library(tessal_gtk
  SOURCES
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
  DEPS tessal_ui tessal_core_base
  PKG gtk+-3.0 webkit2gtk-4.1 fontconfig pangoft2
)

# A page of every control, for looking at the renderer and for screenshots.
tessal_library(tessal_gtk_sample
  SOURCES client/gtk/sample/sample_tree.cpp
  DEPS tessal_ui
)
# Sample programs save their screenshot once the window has settled.
tessal_library(tessal_gtk_shot
  SOURCES client/gtk/sample/settled_shot.cpp
  DEPS tessal_gtk
)
add_executable(gtk_sample client/gtk/sample/sample_main.cpp)
target_link_libraries(gtk_sample PRIVATE tessal_warnings tessal_gtk tessal_gtk_sample tessal_gtk_shot)

tessal_pkg(cpp-httplib)
tessal_test(gtk_tests
  SOURCES
    tests/gtk/gui_env.cpp
    tests/gtk/webview_test.cpp
    tests/gtk/renderer_test.cpp
    tests/gtk/screenshot_test.cpp
  DEPS tessal_gtk tessal_gtk_sample PkgConfig::cpp_httplib
  LABELS gui
  TIMEOUT 240
)
add_dependencies(gtk_tests gtk_sample)
