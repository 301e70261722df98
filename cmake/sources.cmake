# Source lists that the Linux and the Windows build compile alike, kept once;
# each build adds its platform's own files beside them.
include_guard(GLOBAL)

set(TESSAL_MODELS_SOURCES
  models/base.cpp
  models/tabledata.cpp
  models/secrets.cpp
  models/erphosts.cpp
  models/databases.cpp
  models/users.cpp
  models/store.cpp
  models/settings.cpp
  models/languages.cpp
  models/storefile.cpp
)

set(TESSAL_DEVICES_SOURCES
  models/devices.cpp
  models/android_directory.cpp
  models/stationkit_store.cpp
  core/device_discovery.cpp
  core/device_discovery/hwtags.cpp
  core/device_discovery/factory.cpp
)

set(TESSAL_RPC_SOURCES
  services/rpc/client.cpp
  services/rpc/url.cpp
  services/rpc/session.cpp
  services/rpc/avatar.cpp
)

set(TESSAL_SPOOLERWATCH_SOURCES
  services/printing/spoolerwatch.cpp
  services/printing/spoolerwatch_bind.cpp
  services/printing/spoolerdirect.cpp
  services/printing/spoolworker.cpp
)

set(TESSAL_SCALE_SCAN_SOURCES
  services/weighport.cpp
  services/codecast.cpp
  services/droidportal.cpp
  core/android_devices.cpp
  core/android_devices/product.cpp
  core/android_devices/handheld_scanner/hikvision.cpp
)

set(TESSAL_DISPLAY_SOURCES
  services/patronscreen.cpp
  services/patronscreen/monitors.cpp
  services/patronscreen/browser.cpp
  services/patronscreen/sweeps.cpp
  services/patronscreen/testpage.cpp
)

# The image pipeline; its hot loops are compiled at -O3 by both builds.
set(TESSAL_DOTIMAGE_SOURCES
  services/printing/dotimage.cpp
  services/printing/dotimage/gif.cpp
  services/printing/dotimage/jpeg.cpp
  services/printing/dotimage/kernels.cpp
  services/printing/dotimage/png.cpp
  services/printing/dotimage/pngwrite.cpp
  services/printing/dotimage/raster.cpp
  services/printing/dotimage/resample.cpp
  services/printing/dotimage/webjob.cpp
)

set(TESSAL_FISCAL_OFFICE_SOURCES
  services/printing/fiscalslip.cpp
  services/printing/fiscalslip/encoding.cpp
  services/printing/fiscalslip/fonts.cpp
  services/printing/fiscalslip/qr.cpp
  services/printing/fiscalslip/raster_ticket.cpp
  services/printing/fiscalslip/text_ticket.cpp
  services/printing/proofsheet.cpp
  services/printing/cashbox.cpp
)

# The suites both builds run.
set(TESSAL_MODELS_TEST_SOURCES
  tests/models/base_test.cpp
  tests/models/tabledata_test.cpp
  tests/models/settings_test.cpp
  tests/models/languages_test.cpp
  tests/models/store_test.cpp
  tests/models/storefile_test.cpp
)

set(TESSAL_DEVICES_TEST_SOURCES
  tests/models/devices_test.cpp
  tests/models/stationkit_store_test.cpp
  tests/core/device_discovery/deviceprofile_test.cpp
  tests/core/device_discovery/hwtags_factory_test.cpp
)

set(TESSAL_RPC_TEST_SOURCES
  tests/services/rpc/url_test.cpp
  tests/services/rpc/client_test.cpp
  tests/services/rpc/session_test.cpp
  tests/services/rpc/avatar_test.cpp
)

set(TESSAL_UI_SOURCES
  ui/control.cpp
  ui/controls.cpp
  ui/page.cpp
  ui/runtime.cpp
  ui/protocol.cpp
  ui/transport.cpp
  ui/client_tree.cpp
)

set(TESSAL_UI_TEST_SOURCES
  tests/ui/screen_test.cpp
  tests/ui/protocol_test.cpp
  tests/ui/page_test.cpp
)

set(TESSAL_CHROME_SOURCES
  core/theme.cpp
  views/controls/fluidframe.cpp
  views/controls/about.cpp
  views/controls/navigation.cpp
  views/controls/navigation/siderail.cpp
  views/controls/navigation/footrail.cpp
  views/controls/navigation/crownrail.cpp
  views/controls/veilguard.cpp
  views/controls/partrail.cpp
  views/controls/exitprompt.cpp
  views/controls/language/tonguepicker.cpp
  views/controls/theme/darkswitch.cpp
  views/controls/theme/huepicker.cpp
)

set(TESSAL_EMULATOR_SOURCES
  views/controls/mimicstrip.cpp
  views/controls/mimicstrip/state.cpp
  views/controls/mimicstrip/push.cpp
  views/controls/mimicstrip/devicemenu.cpp
  views/controls/mimicstrip/viewport.cpp
  views/controls/mimicstrip/apply.cpp
  views/controls/mimicstrip/windows.cpp
  views/controls/mimicstrip/linux.cpp
  views/controls/mimicstrip/desktop.cpp
  views/controls/mimicstrip/strip.cpp
)
