# scripts/mingw-deps, the Windows build's supply chain, against a bad mirror
# that the test makes itself (a local deb-src repository with an altered
# tarball, an altered .dsc and a missing .dsc): it must refuse them, build
# nothing and leave nothing behind, then build the mended mirror's packages
# from their verified Debian trees. A few seconds; needs MinGW and dpkg-dev
# (scripts/install-deps --test).
if(WIN32)
  return()
endif()
add_test(NAME mingw_deps_bad_mirror
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/scripts/mingw_deps_mirror_test.sh)
# COST: about how long it takes, so that ctest starts it among the first.
set_tests_properties(mingw_deps_bad_mirror PROPERTIES LABELS scripts TIMEOUT 300 COST 35)
