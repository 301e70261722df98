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
