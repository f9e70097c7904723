# jobrun's manual page: formatted from its roff source into the page that
# "jobrun -h" shows (installed at PM_MANPAGE), and installed unformatted in
# the man1 directory beside it, where man finds it.
find_program(NROFF nroff REQUIRED)
set(PM_MAN_SOURCE ${CMAKE_SOURCE_DIR}/jobrun/man/jobrun.1)
set(PM_MAN_FORMATTED ${CMAKE_BINARY_DIR}/share/man/cat1/jobrun.1)
add_custom_command(
  OUTPUT ${PM_MAN_FORMATTED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/man/cat1
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${NROFF} -man -Tascii ${PM_MAN_SOURCE} > ${PM_MAN_FORMATTED}
  DEPENDS ${PM_MAN_SOURCE}
  COMMENT "Formatting the manual page of jobrun")
add_custom_target(manpage ALL DEPENDS ${PM_MAN_FORMATTED})
get_filename_component(PM_MANPAGE_DIR ${PM_MANPAGE} DIRECTORY)
get_filename_component(PM_MANPAGE_NAME ${PM_MANPAGE} NAME)
get_filename_component(PM_MAN_ROOT ${PM_MANPAGE_DIR} DIRECTORY)
install(FILES ${PM_MAN_FORMATTED} DESTINATION ${PM_MANPAGE_DIR} RENAME ${PM_MANPAGE_NAME})
install(FILES ${PM_MAN_SOURCE} DESTINATION ${PM_MAN_ROOT}/man1)
