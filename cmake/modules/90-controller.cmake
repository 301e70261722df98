# The application object and its screens (home, services, devices), the
# bridge alert dialogs and the scale and scanner settings forms.

# The one fake application object of the screen tests: a scratch LocalDb and a
# TestClient page behind controllers/app.hpp.
add_library(tessal_fake_app STATIC tests/fixtures/fake_app.cpp)
target_link_libraries(tessal_fake_app PUBLIC tessal_warnings tessal_models tessal_ui_testing)
target_compile_definitions(tessal_fake_app PUBLIC TESSAL_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")

tessal_test(fake_app_tests
  SOURCES tests/controllers/fake_app_test.cpp
  DEPS tessal_fake_app
)
