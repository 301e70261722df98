# Serial scale reader and scan-code intake.

# A pty pair that plays a serial device in tests (also used by the printer transport tests).
# Kept out of tessal_logic: it is test-only.
add_library(tessal_fixture_pty STATIC tests/fixtures/pty_pair.cpp)
target_link_libraries(tessal_fixture_pty PUBLIC tessal_warnings util)
