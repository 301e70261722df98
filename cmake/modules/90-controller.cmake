# The application object and its screens (home, services, devices).
if(WIN32)
  return()
endif()

# The one fake application object of the screen tests and the screen samples:
# a scratch LocalDb and a TestClient page (or the caller's) behind
# controllers/app.hpp.
tessal_fixture(tessal_fake_app
  SOURCES tests/fixtures/fake_app.cpp
  DEPS tessal_models tessal_ui_testing
)
target_compile_definitions(tessal_fake_app PUBLIC TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")

tessal_test(fake_app_tests
  SOURCES tests/controllers/fake_app_test.cpp
  DEPS tessal_fake_app
)

# The screens the application object shows and the building blocks they share.
tessal_library(tessal_views
  HOME views
  SOURCES
    views/screenkit.cpp
    views/home.cpp
    views/services.cpp
    views/devices.cpp
  DEPS tessal_chrome tessal_login tessal_models tessal_device_discovery tessal_printing tessal_ui
       tessal_lingokit tessal_core
)

# The application object.
tessal_library(tessal_controller
  HOME controllers
  SOURCES
    controllers/station.cpp
    controllers/station/boot.cpp
    controllers/station/devices.cpp
    controllers/station/navigation.cpp
    controllers/station/shell.cpp
    controllers/station/window.cpp
  DEPS tessal_views tessal_settings tessal_shell tessal_emulator tessal_chrome tessal_login tessal_desktop
       tessal_upgrade tessal_models tessal_device_discovery tessal_android_devices tessal_webportal tessal_rpc
       tessal_scale_scan tessal_printing tessal_theme tessal_ui tessal_lingokit tessal_platform tessal_core
)
# The station program boots into the controller.
target_link_libraries(tessal_launcher PUBLIC tessal_controller)

# Draws a screen of the controller with a shop's data through the GTK renderer.
tessal_program(screens_shot SOURCES tests/controllers/screens_shot.cpp DEPS tessal_controller tessal_gtk tessal_gtk_shot)
target_compile_definitions(screens_shot PRIVATE TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")

tessal_test(controller_tests
  SOURCES tests/controllers/station_test.cpp
  DEPS tessal_controller tessal_ui_testing tessal_fake_dazo tessal_fixture_tcp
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
  SOURCES tests/views/forms_test.cpp
  DEPS tessal_controller tessal_fake_app
)

# Under a display: the screens compared with their reviewed screenshots.
tessal_test(controller_gui_tests
  SOURCES tests/controllers/screens_gui_test.cpp
  DEPS tessal_core tessal_fixture_gui_env ext::gdk_pixbuf ext::gtk
  LABELS gui e2e
  TIMEOUT 240
)
add_dependencies(controller_gui_tests screens_shot)

# The kept point-of-sale page across screens, under the real renderer and WebKit.
tessal_test(controller_shell_gui_tests
  SOURCES tests/controllers/kept_shell_gui_test.cpp
  DEPS tessal_controller tessal_gtk tessal_fake_dazo tessal_fixture_gui_env
  LABELS gui
  TIMEOUT 240
)
