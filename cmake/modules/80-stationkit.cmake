# The local services runtime (models/stationkit, in tessal_models): service
# start and stop, device choice and the bridge actions behind every device
# call. Under wine its scales are on the COM pairs scripts/test-windows joins.
tessal_test(stationkit_tests
  SOURCES tests/models/stationkit_test.cpp
  DEPS tessal_models tessal_fixture_tcp tessal_fixture_pty tessal_fake_dazo
  TIMEOUT 240
)

if(WIN32)
  return()
endif()

# Real peers: a private cupsd and the fake Dazo server; the scan test waits its full time.
tessal_test(stationkit_e2e_tests
  SOURCES tests/models/stationkit_cups_test.cpp
  DEPS tessal_models tessal_fixture_cupsd tessal_fake_dazo tessal_fixture_tcp
  LABELS e2e
  TIMEOUT 180
)
