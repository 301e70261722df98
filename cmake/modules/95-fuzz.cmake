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
  foreach(target tessal_chrome tessal_views tessal_settings tessal_controller tessal_emulator tessal_shell ui_tests
           scale_scan_tests)
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY TESSAL_NO_FUNCTION_CHECK ON)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tessal_fuzz_coroutine_targets)

add_custom_target(fuzz)

# tessal_fuzz(tests/fuzz/NAME.cpp DEPS ...): the program fuzz_NAME, with its
# seeds in tests/fuzz/seeds/NAME.
function(tessal_fuzz source)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(fuzz_${name} ${source})
  target_link_libraries(fuzz_${name} PRIVATE tessal_warnings ${A_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz fuzz_${name})
endfunction()

tessal_fuzz(tests/fuzz/text.cpp DEPS tessal_core)
tessal_fuzz(tests/fuzz/jsonwrite.cpp DEPS tessal_core)
tessal_fuzz(tests/fuzz/po.cpp DEPS tessal_lingokit)
tessal_fuzz(tests/fuzz/seed_csv.cpp DEPS tessal_models)
tessal_fuzz(tests/fuzz/server_address.cpp DEPS tessal_rpc)
tessal_fuzz(tests/fuzz/rpc_reply.cpp DEPS tessal_rpc)
tessal_fuzz(tests/fuzz/logs.cpp DEPS tessal_core)
tessal_fuzz(tests/fuzz/weight_line.cpp DEPS tessal_scale_scan)
tessal_fuzz(tests/fuzz/scan_broadcast.cpp DEPS tessal_scale_scan)
tessal_fuzz(tests/fuzz/printer_texts.cpp DEPS tessal_device_discovery)
tessal_fuzz(tests/fuzz/ui_protocol.cpp DEPS tessal_ui)
tessal_fuzz(tests/fuzz/fiscal_ticket.cpp DEPS tessal_printing)
tessal_fuzz(tests/fuzz/image_raster.cpp DEPS tessal_printing)
tessal_fuzz(tests/fuzz/job_rework.cpp DEPS tessal_printing)
tessal_fuzz(tests/fuzz/epos_reply.cpp DEPS tessal_printing ext::httplib)
tessal_fuzz(tests/fuzz/bridge.cpp DEPS tessal_webportal ext::httplib)
tessal_fuzz(tests/fuzz/update_reply.cpp DEPS tessal_upgrade)
tessal_fuzz(tests/fuzz/json_preview.cpp DEPS tessal_chrome)
tessal_fuzz(tests/fuzz/spool_request.cpp DEPS tessal_printing)
tessal_fuzz(tests/fuzz/vcard.cpp DEPS tessal_desktop)
tessal_fuzz(tests/fuzz/address.cpp DEPS tessal_core ext::curl)
tessal_fuzz(tests/fuzz/shell_bridge.cpp DEPS tessal_shell_bridge)
tessal_fuzz(tests/fuzz/web_message.cpp DEPS tessal_webview2)
tessal_fuzz(tests/fuzz/toast.cpp DEPS tessal_desktop)
tessal_fuzz(tests/fuzz/document_address.cpp DEPS tessal_rpc ext::curl)
tessal_fuzz(tests/fuzz/upgrade_plan.cpp DEPS tessal_upgrade)
tessal_fuzz(tests/fuzz/relay_message.cpp DEPS tessal_console_capture)
tessal_fuzz(tests/fuzz/login_address.cpp DEPS tessal_login)
tessal_fuzz(tests/fuzz/card_stem.cpp DEPS tessal_desktop)
