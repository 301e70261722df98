# Navigation and chrome: theme, layout grid, rail, bottom bar, header bar,
# primary and section navigation, splash overlay, quit dialog, language and
# theme menus, light/dark toggle and the about entry.
include(${CMAKE_SOURCE_DIR}/cmake/sources.cmake)
tessal_library(tessal_chrome
  SOURCES
    ${TESSAL_CHROME_SOURCES}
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

# A screen drawn by the GTK renderer around the test fake application object
# (it opens nothing): every screen's sample program (reference screenshots)
# links it.
add_library(tessal_screen_host STATIC client/gtk/sample/screen_host.cpp)
target_link_libraries(tessal_screen_host PUBLIC tessal_warnings tessal_gtk tessal_gtk_shot tessal_chrome tessal_models
                      tessal_fake_app)
target_compile_definitions(tessal_screen_host PRIVATE TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")

# The chrome around an empty page (reference screenshots).
add_executable(chrome_sample client/gtk/sample/chrome_main.cpp)
target_link_libraries(chrome_sample PRIVATE tessal_warnings tessal_screen_host)
add_dependencies(gtk_tests chrome_sample)
