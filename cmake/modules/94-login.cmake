# The login screen and the account views: server and credential fields, the
# login view and its connection form, the account list, the re-authentication
# dialog, the account switcher and the add-account view.
if(WIN32)
  return()
endif()

# The login view uses the account controls, and the add-account view shows
# the login view's form pane: one library of the two folders.
tessal_library(tessal_login
  HOME views/login views/controls/account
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
  DEPS tessal_chrome tessal_theme tessal_ui tessal_rpc tessal_models tessal_lingokit tessal_core ext::glib
)

tessal_test(login_tests
  SOURCES tests/views/login/login_test.cpp
  DEPS tessal_login tessal_fake_app tessal_fake_dazo ext::httplib
  LABELS e2e
)

# The login view against the Dazo server written apart from the station.
tessal_test(login_peer_tests
  SOURCES tests/views/login/peer_test.cpp
  DEPS tessal_login tessal_fake_app ext::httplib
  LABELS e2e
)

tessal_test(account_views_tests
  SOURCES tests/views/controls/account/account_views_test.cpp
  DEPS tessal_login tessal_fake_app tessal_fake_dazo ext::httplib
  LABELS e2e
)

# The login view and the account list drawn by the GTK renderer, for the
# reviewed screenshots of the test below.
tessal_program(login_screens SOURCES tests/views/login/screens_main.cpp DEPS tessal_login tessal_screen_host tessal_fake_dazo)

tessal_test(login_screens_tests
  SOURCES tests/views/login/screens_test.cpp
  DEPS tessal_gtk tessal_fixture_gui_env
  LABELS gui
  TIMEOUT 240
)
add_dependencies(login_screens_tests login_screens)
