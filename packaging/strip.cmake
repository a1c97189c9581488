# SPDX-License-Identifier: GPL-3.0-or-later
# Run by CPack in the staging folder before the package is made: strips the programs as Debian
# strips its own (no debug symbols, no .comment or .note sections, only the needed symbols).
find_program(KESTRUNE_STRIP NAMES strip REQUIRED)
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*")
if(NOT programs)
  message(FATAL_ERROR "strip.cmake: no programs under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND ${KESTRUNE_STRIP} --remove-section=.comment --remove-section=.note
                          --strip-unneeded ${program}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip.cmake: strip ${program} failed")
  endif()
endforeach()
