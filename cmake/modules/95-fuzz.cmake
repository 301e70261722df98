# Fuzz targets for every reader of outside input (tests/fuzz), built with clang
# and libFuzzer under AddressSanitizer and UBSan in a build of their own:
#   CC=clang CXX=clang++ cmake -G Ninja -S . -B build-fuzz -DTESSAL_FUZZ=ON
#   cmake --build build-fuzz --target fuzz
# scripts/fuzz builds them and runs each for a short time.
option(TESSAL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(NOT TESSAL_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TESSAL_FUZZ needs clang (CC=clang CXX=clang++)")
endif()

# Every library of the build is instrumented; only the fuzz programs get the fuzzer's main.
target_compile_options(tessal_warnings INTERFACE
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
  $<$<BOOL:$<TARGET_PROPERTY:TESSAL_NO_FUNCTION_CHECK>>:-fno-sanitize=function>)
target_link_options(tessal_warnings INTERFACE -fsanitize=address,undefined)
# clang 14 with libstdc++ 12: asio does not detect its coroutine support by itself.
target_compile_definitions(tessal_warnings INTERFACE ASIO_HAS_CO_AWAIT=1)
# UBSan's function-type check misfires on coroutine frames under clang 14.
set_source_files_properties(ui/page.cpp ui/control.cpp ui/controls.cpp services/droidportal.cpp
  views/settings/panelkit.cpp views/settings/tonguesheet.cpp views/settings/journalsheet.cpp
  PROPERTIES COMPILE_OPTIONS "-fno-sanitize=function")

# The same defect stops clang 14's assembler ("Cannot represent a difference
# across sections") in these targets' coroutines; most are defined after this
# file, so the option is set once every fragment is read.
function(tessal_fuzz_coroutine_targets)
  foreach(target tessal_chrome tessal_controller tessal_emulator tessal_shell ui_tests scale_scan_tests)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY TESSAL_NO_FUNCTION_CHECK ON)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tessal_fuzz_coroutine_targets)

add_custom_target(fuzz)

# tessal_fuzz(NAME DEPS ...): tests/fuzz/NAME.cpp with its seeds in tests/fuzz/seeds/NAME.
function(tessal_fuzz name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(fuzz_${name} tests/fuzz/${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE tessal_warnings ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz fuzz_${name})
endfunction()

tessal_fuzz(text DEPS tessal_core_base)
tessal_fuzz(jsonwrite DEPS tessal_core_base)
tessal_fuzz(po DEPS tessal_lingokit)
tessal_fuzz(seed_csv DEPS tessal_models)
tessal_fuzz(server_address DEPS tessal_rpc)
tessal_fuzz(rpc_reply DEPS tessal_rpc)
tessal_fuzz(logs DEPS tessal_core)
tessal_fuzz(weight_line DEPS tessal_scale_scan)
tessal_fuzz(scan_broadcast DEPS tessal_scale_scan)
tessal_fuzz(printer_texts DEPS tessal_printing tessal_devices)
tessal_fuzz(ui_protocol DEPS tessal_ui)
tessal_fuzz(fiscal_ticket DEPS tessal_fiscal_office)
tessal_fuzz(image_raster DEPS tessal_printing)
tessal_fuzz(job_rework DEPS tessal_printing)
tessal_fuzz(epos_reply DEPS tessal_printing PkgConfig::cpp_httplib)
tessal_fuzz(bridge DEPS tessal_webportal PkgConfig::cpp_httplib)
tessal_fuzz(update_reply DEPS tessal_upgrade)
tessal_fuzz(json_preview DEPS tessal_settings)
tessal_fuzz(spool_request DEPS tessal_spoolerwatch)
tessal_fuzz(vcard DEPS tessal_desktop)
tessal_pkg(libcurl)
tessal_fuzz(address DEPS tessal_core_base PkgConfig::libcurl)
tessal_fuzz(shell_bridge DEPS tessal_shell_bridge)
tessal_fuzz(web_message DEPS tessal_webview2)
tessal_fuzz(toast DEPS tessal_desktop)
tessal_fuzz(document_address DEPS tessal_stationkit PkgConfig::libcurl)
tessal_fuzz(upgrade_plan DEPS tessal_upgrade)
tessal_fuzz(relay_message DEPS tessal_console_capture)
tessal_fuzz(login_address DEPS tessal_login)
tessal_fuzz(card_stem DEPS tessal_desktop)
