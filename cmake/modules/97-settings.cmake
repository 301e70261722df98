# Settings panels: the section layout, the languages panel, the logs panel and
# the JSON preview control. The settings screen itself (views/settings.cpp)
# is built with the controller, which links these.
tessal_library(tessal_settings
  SOURCES
    views/settings/sections.cpp
    views/settings/panelkit.cpp
    views/settings/tonguesheet.cpp
    views/settings/journalsheet.cpp
    views/controls/display/datapeek.cpp
  DEPS tessal_ui tessal_models tessal_lingokit tessal_core
)
target_link_libraries(tessal_controller PUBLIC tessal_settings)

tessal_test(settings_tests
  SOURCES
    tests/views/settings/sections_test.cpp
    tests/views/settings/tonguesheet_test.cpp
    tests/views/settings/journalsheet_test.cpp
    tests/views/settings/screen_test.cpp
    tests/views/controls/datapeek_test.cpp
  DEPS tessal_settings tessal_controller tessal_fake_app
)
