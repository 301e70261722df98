# Navigation and chrome: theme, layout grid, rail, bottom bar, header bar,
# primary and section navigation, splash overlay, quit dialog, language and
# theme menus, light/dark toggle and the about entry.
tessal_library(tessal_chrome
  SOURCES
    core/theme.cpp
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
  DEPS tessal_ui tessal_models tessal_lingokit tessal_display tessal_core
)
target_compile_definitions(tessal_chrome PRIVATE TESSAL_VERSION="${PROJECT_VERSION}")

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

# The chrome around an empty page, drawn by the GTK renderer (reference screenshots).
add_executable(chrome_sample client/gtk/sample/chrome_main.cpp)
target_link_libraries(chrome_sample PRIVATE tessal_warnings tessal_gtk tessal_chrome)
target_compile_definitions(chrome_sample PRIVATE TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
add_dependencies(gtk_tests chrome_sample)
