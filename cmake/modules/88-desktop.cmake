# Desktop integration: tray icon, notifications, in-page toast, contact cards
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
  DEPS tessal_core tessal_core_base tessal_ui tessal_display ${CMAKE_DL_LIBS}
  PKG gio-2.0 vips-cpp icu-uc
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
