# The settings screen and its panels: the section layout, the dialogs, the
# languages panel and the logs panel.
if(WIN32)
  return()
endif()

tessal_library(tessal_settings
  HOME views/settings
  SOURCES
    views/settings.cpp
    views/settings/sections.cpp
    views/settings/dialogs.cpp
    views/settings/panelkit.cpp
    views/settings/tonguesheet.cpp
    views/settings/journalsheet.cpp
  DEPS tessal_chrome tessal_upgrade tessal_webportal tessal_ui tessal_models tessal_lingokit tessal_core
)

tessal_test(settings_tests
  SOURCES
    tests/views/settings/sections_test.cpp
    tests/views/settings/tonguesheet_test.cpp
    tests/views/settings/journalsheet_test.cpp
    tests/views/settings/screen_test.cpp
    tests/views/controls/display/datapeek_test.cpp
  DEPS tessal_settings tessal_controller tessal_fake_app
)

# A log file's export through the real renderer and save dialog: its peak
# memory and the GTK thread's longest stall (run by hand under Xvfb).
tessal_bench(log_export_bench
  SOURCES bench/log_export_bench.cpp
  DEPS tessal_settings tessal_gtk tessal_host tessal_fake_app tessal_fixture_gui_env
)
