# System notifications: the Windows road is a PowerShell toast whose title and
# body travel in an XML file; its tests put a stand-in powershell.exe on PATH.
tessal_library(tessal_osnotice
  SOURCES
    core/desktop/osnotice.cpp
    platform/tray_dbus.cpp
  DEPS tessal_core_base tessal_platform
)

add_executable(fake_powershell tests/windows/fake_powershell.cpp)
target_link_libraries(fake_powershell PRIVATE tessal_warnings)
target_link_options(fake_powershell PRIVATE -municode)
set_target_properties(fake_powershell PROPERTIES OUTPUT_NAME powershell
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-powershell)

tessal_test(osnotice_wine_tests
  SOURCES tests/windows/osnotice_wine_test.cpp
  DEPS tessal_osnotice
)
add_dependencies(osnotice_wine_tests fake_powershell)

# Contact cards: the card file and the shell's default action for .vcf; the
# tests register a scratch program for .vcf in the prefix's classes root.
tessal_library(tessal_peoplesave
  SOURCES core/desktop/peoplesave.cpp
  DEPS tessal_core tessal_core_base tessal_lingokit tessal_platform win::icu
)
tessal_test(peoplesave_tests
  SOURCES tests/core/desktop/peoplesave_test.cpp
  DEPS tessal_peoplesave
)
add_dependencies(peoplesave_tests fake_program)
target_compile_definitions(peoplesave_tests PRIVATE FAKE_PROGRAM="$<TARGET_FILE:fake_program>")

# The in-page toast script.
tessal_library(tessal_flashnote
  SOURCES core/desktop/flashnote.cpp
  DEPS tessal_core_base
)
tessal_test(flashnote_tests
  SOURCES tests/core/desktop/flashnote_test.cpp
  DEPS tessal_flashnote
)
