# The station's brand colours and page themes, and the controls of every
# screen: layout grid, rail, bottom bar, header bar, primary and section
# navigation, splash overlay, quit dialog, language and theme menus,
# light/dark toggle, the about entry, the read-only JSON tree and the scale's
# and the scanner's settings forms.
tessal_library(tessal_theme
  HOME core/theme
  SOURCES core/theme.cpp
  DEPS tessal_ui tessal_core
)

tessal_library(tessal_chrome
  HOME views/controls
  SOURCES
    views/controls/fluidframe.cpp
    views/controls/about.cpp
    views/controls/navigation.cpp
    views/controls/navigation/siderail.cpp
    views/controls/navigation/footrail.cpp
    views/controls/navigation/crownrail.cpp
    views/controls/veilguard.cpp
    views/controls/partrail.cpp
    views/controls/exitprompt.cpp
    views/controls/language/tonguepicker.cpp
    views/controls/theme/darkswitch.cpp
    views/controls/theme/huepicker.cpp
    views/controls/display/datapeek.cpp
    views/controls/service/weighsetup.cpp
    views/controls/service/codecastsetup.cpp
  DEPS tessal_theme tessal_ui tessal_models tessal_scale_scan tessal_android_devices tessal_display
       tessal_lingokit tessal_core
)
target_compile_definitions(tessal_chrome PRIVATE TESSAL_VERSION="${PROJECT_VERSION}")

if(WIN32)
  return()
endif()

tessal_test(chrome_tests
  SOURCES
    tests/core/theme_test.cpp
    tests/views/controls/navigation_test.cpp
    tests/views/controls/partrail_test.cpp
    tests/views/controls/veilguard_test.cpp
    tests/views/controls/exitprompt_test.cpp
    tests/views/controls/menus_test.cpp
    tests/views/controls/fluidframe_test.cpp
  DEPS tessal_chrome tessal_fake_app
)

# A screen drawn by the GTK renderer around the test fake application object
# (it opens nothing): every screen's sample program (reference screenshots)
# links it.
tessal_fixture(tessal_screen_host
  LINUX_SOURCES client/gtk/sample/screen_host.cpp
  DEPS tessal_gtk tessal_gtk_shot tessal_chrome tessal_models tessal_fake_app
)
target_compile_definitions(tessal_screen_host PRIVATE TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")

# The chrome around an empty page (reference screenshots).
tessal_program(chrome_sample LINUX_SOURCES client/gtk/sample/chrome_main.cpp DEPS tessal_screen_host)
add_dependencies(gtk_tests chrome_sample)
