# vonra_windows_resources(<target> DESCRIPTION <text> MANIFEST <file>)
#
# Writes <target>.rc into the current build folder from cmake/program.rc.in:
# the program icon (src/vonra/vonraio.ico, the tray's connected icon), the
# application manifest <file> and a VERSIONINFO with the build's version
# (VONRA_VERSION) and <text> as the file's description. On Windows the
# target is built with it (windres); elsewhere it is only written, for the
# test that compiles it (tests/vonra).
function(vonra_windows_resources target)
  cmake_parse_arguments(ARG "" "DESCRIPTION;MANIFEST" "" ${ARGN})
  set(VONRA_RC_NAME "${target}")
  set(VONRA_RC_FILE_NAME "${target}.exe")
  set(VONRA_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  set(VONRA_RC_MANIFEST "${ARG_MANIFEST}")
  set(VONRA_RC_ICON "${PROJECT_SOURCE_DIR}/src/vonra/vonraio.ico")
  # FILEVERSION wants four numbers: those the version starts with, then 0s
  # ("0.3.3" gives 0,3,3,0; a suffix such as "-rc1" is left out).
  string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" numbers "${VONRA_VERSION}")
  string(REPLACE "." ";" numbers "${numbers}")
  list(APPEND numbers 0 0 0 0)
  list(SUBLIST numbers 0 4 numbers)
  list(JOIN numbers "," VONRA_RC_VERSION_COMMAS)
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/program.rc.in" "${rc}" @ONLY)
  if(WIN32)
    target_sources(${target} PRIVATE "${rc}")
    # The manifest and the icon are read by windres, not included.
    set_property(SOURCE "${rc}" APPEND PROPERTY OBJECT_DEPENDS "${ARG_MANIFEST}" "${VONRA_RC_ICON}")
  endif()
endfunction()
