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
  DEPS tessal_console_capture tessal_ui tessal_core ext::gtk ext::webkit ext::fontconfig ext::pangoft2
)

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
