# The application object and its screens (home, services, devices), the
# bridge alert dialogs and the scale and scanner settings forms.

# The one fake application object of the screen tests and the screen samples:
# a scratch LocalDb and a TestClient page (or the caller's) behind
# controllers/app.hpp.
add_library(tessal_fake_app STATIC tests/fixtures/fake_app.cpp)
target_link_libraries(tessal_fake_app PUBLIC tessal_warnings tessal_models tessal_ui_testing)
target_compile_definitions(tessal_fake_app PUBLIC TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")

tessal_test(fake_app_tests
  SOURCES tests/controllers/fake_app_test.cpp
  DEPS tessal_fake_app
)

# The application object with the screens it owns and the forms they host.
tessal_library(tessal_controller
  SOURCES
    controllers/station.cpp
    controllers/station_boot.cpp
    controllers/station_devices.cpp
    controllers/station_navigation.cpp
    controllers/station_shell.cpp
    controllers/station_window.cpp
    views/screenkit.cpp
    views/home.cpp
    views/services.cpp
    views/devices.cpp
    views/settings.cpp
    views/settings/dialogs.cpp
    views/controls/service/weighsetup.cpp
    views/controls/service/codecastsetup.cpp
  DEPS tessal_chrome tessal_login tessal_shell tessal_desktop tessal_upgrade tessal_models tessal_stationkit
       tessal_devices tessal_webportal tessal_rpc tessal_scale_scan tessal_printing tessal_ui tessal_lingokit tessal_core
)
# The station program boots into the controller.
target_link_libraries(tessal_launcher PUBLIC tessal_controller)

# Draws a screen of the controller with a shop's data through the GTK renderer.
add_executable(screens_shot tests/controllers/screens_shot.cpp)
target_link_libraries(screens_shot PRIVATE tessal_warnings tessal_controller tessal_gtk tessal_gtk_shot)
target_compile_definitions(screens_shot PRIVATE TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")

tessal_test(controller_tests
  SOURCES tests/controllers/station_test.cpp
  DEPS tessal_controller tessal_ui_testing tessal_fake_dazo tessal_tray_fake tessal_fixture_tcp
  TIMEOUT 180
)
target_compile_definitions(controller_tests PRIVATE WEBPORTAL_HOLDER="$<TARGET_FILE:webportal_holder>")
add_dependencies(controller_tests webportal_holder)

# Real peers: a private cupsd and a pseudo-terminal scale.
tessal_test(controller_e2e_tests
  SOURCES tests/controllers/walk_test.cpp
  DEPS tessal_controller tessal_ui_testing tessal_fixture_cupsd tessal_fixture_pty
  LABELS e2e
  TIMEOUT 180
)

tessal_test(controller_screens_tests
  SOURCES tests/controllers/forms_test.cpp
  DEPS tessal_controller tessal_fake_app
)

# Under a display: the screens compared with their reviewed screenshots.
tessal_pkg(gdk-pixbuf-2.0)
tessal_test(controller_gui_tests
  SOURCES tests/controllers/screens_gui_test.cpp tests/gtk/gui_env.cpp
  DEPS tessal_core_base tessal_core PkgConfig::gdk_pixbuf_2_0 PkgConfig::gtk__3_0
  LABELS gui e2e
  TIMEOUT 240
)
add_dependencies(controller_gui_tests screens_shot)

# The kept point-of-sale page across screens, under the real renderer and WebKit.
tessal_test(controller_shell_gui_tests
  SOURCES tests/controllers/kept_shell_gui_test.cpp tests/gtk/gui_env.cpp
  DEPS tessal_controller tessal_gtk tessal_fake_dazo
  LABELS gui
  TIMEOUT 240
)
