# Translation: `tessal::_` and the catalogue it reads, PO catalogues, the
# active language, export and import, and the message template collected from
# the sources at build time.
tessal_library(tessal_lingokit
  HOME core/translation
  SOURCES
    core/translation/active_catalog.cpp
    core/translation/lingokit.cpp
  DEPS tessal_core ext::icu
)

tessal_test(lingokit_tests
  SOURCES
    tests/core/translation/po_format_test.cpp
    tests/core/translation/lingokit_runtime_test.cpp
  LINUX_SOURCES
    tests/core/translation/lingokit_exchange_test.cpp
    tests/core/translation/msgid_extract_test.cpp
  DEPS tessal_lingokit
)
if(WIN32)
  # The template checks need GNU gettext's msgfmt: they run in the Linux build.
  set_tests_properties(lingokit_tests PROPERTIES ENVIRONMENT
    "GTEST_FILTER=-PoRoundTrip.WrittenCatalogueWithTrickyEntriesPassesMsgfmt")
  return()
endif()

tessal_program(tessal-lingokit SOURCES core/translation/lingokit_tool.cpp DEPS tessal_lingokit)

# The folders whose sources hold user texts.
set(TESSAL_MESSAGE_ROOTS)
set(TESSAL_MESSAGE_GLOBS)
foreach(dir core models services controllers views ui client launcher platform)
  list(APPEND TESSAL_MESSAGE_ROOTS ${CMAKE_SOURCE_DIR}/${dir})
  list(APPEND TESSAL_MESSAGE_GLOBS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.hpp)
endforeach()
file(GLOB_RECURSE TESSAL_MESSAGE_SOURCES CONFIGURE_DEPENDS ${TESSAL_MESSAGE_GLOBS})

set(TESSAL_TEMPLATE ${CMAKE_BINARY_DIR}/lingokit/pelmar.pot)
add_custom_command(OUTPUT ${TESSAL_TEMPLATE}
  COMMAND tessal-lingokit template ${TESSAL_TEMPLATE} ${TESSAL_MESSAGE_ROOTS}
  DEPENDS tessal-lingokit ${TESSAL_MESSAGE_SOURCES}
  COMMENT "Collecting the user texts of the sources into lingokit/pelmar.pot"
  VERBATIM)
add_custom_target(lingokit_template ALL DEPENDS ${TESSAL_TEMPLATE})

# After adding or changing user texts: refresh the shipped template and add the
# new messages, untranslated, to every catalogue in lingokit/.
add_custom_target(lingokit-update
  COMMAND tessal-lingokit update ${CMAKE_SOURCE_DIR}/lingokit ${TESSAL_MESSAGE_ROOTS}
  DEPENDS tessal-lingokit
  COMMENT "Merging the messages of the sources into lingokit/"
  VERBATIM)

install(FILES ${TESSAL_TEMPLATE} DESTINATION share/tessal/lingokit)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/lingokit/ DESTINATION share/tessal/lingokit
  FILES_MATCHING PATTERN "*.po")
