# The login screen and the account views: server and credential fields, the
# login view and its connection form, the account list, the re-authentication
# dialog, the account switcher and the add-account view.
tessal_library(tessal_login
  SOURCES
    views/login/hostentries.cpp
    views/login/header.cpp
    views/login/footer.cpp
    views/login/form.cpp
    views/controls/account/credentry.cpp
    views/controls/account/form.cpp
    views/controls/account/avatar_common.cpp
    views/controls/account/accountroll.cpp
    views/controls/account/repassgate.cpp
    views/controls/account/signin.cpp
    views/controls/account/accountswap.cpp
    views/controls/account/accountnew.cpp
  DEPS tessal_ui tessal_rpc tessal_models tessal_chrome
  PKG glib-2.0
)

tessal_test(login_tests
  SOURCES tests/views/login/login_test.cpp
  DEPS tessal_login tessal_fake_app tessal_fake_dazo PkgConfig::cpp_httplib
  LABELS e2e
)

tessal_test(account_views_tests
  SOURCES tests/views/controls/account/account_views_test.cpp
  DEPS tessal_login tessal_fake_app tessal_fake_dazo PkgConfig::cpp_httplib
  LABELS e2e
)

# The login view and the account list drawn by the GTK renderer, for the
# reviewed screenshots of the test below.
add_executable(login_screens tests/views/login/screens_main.cpp)
target_link_libraries(login_screens PRIVATE tessal_warnings tessal_login tessal_screen_host tessal_fake_dazo)

tessal_test(login_screens_tests
  SOURCES tests/views/login/screens_test.cpp tests/gtk/gui_env.cpp
  DEPS tessal_gtk
  LABELS gui
  TIMEOUT 240
)
add_dependencies(login_screens_tests login_screens)
