# The local services runtime: service start and stop, device choice and the
# bridge actions behind every device call; the document fetcher of printFile.
tessal_library(tessal_stationkit
  SOURCES
    models/stationkit.cpp
    services/rpc/download.cpp
  DEPS tessal_models tessal_devices tessal_printing tessal_fiscal_office tessal_scale_scan tessal_display tessal_rpc
)
# LocalDb builds the runtime last.
target_link_libraries(tessal_models PUBLIC tessal_stationkit)

tessal_test(stationkit_tests
  SOURCES tests/models/stationkit_test.cpp
  DEPS tessal_stationkit tessal_fixture_tcp tessal_fixture_pty tessal_fake_dazo
  TIMEOUT 240
)

# Real peers: a private cupsd and the fake Dazo server; the scan test waits its full time.
tessal_test(stationkit_e2e_tests
  SOURCES tests/models/stationkit_cups_test.cpp
  DEPS tessal_stationkit tessal_fixture_cupsd tessal_fake_dazo tessal_fixture_tcp
  LABELS e2e
  TIMEOUT 180
)
