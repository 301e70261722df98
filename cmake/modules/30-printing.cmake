# Printer transports, receipt rendering and their test peers.

# Test peers that other subsystems reuse: a loopback TCP printer and a private cupsd.
# Kept out of tessal_logic: they are test-only.
add_library(tessal_fixture_tcp STATIC tests/fixtures/tcp_capture.cpp)
target_link_libraries(tessal_fixture_tcp PUBLIC tessal_warnings Threads::Threads)

add_library(tessal_fixture_cupsd STATIC tests/fixtures/cupsd.cpp)
target_link_libraries(tessal_fixture_cupsd PUBLIC tessal_warnings tessal_core_base)
