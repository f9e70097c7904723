# The message catalog qvjobrun.cat is compiled from every source file under
# common/msg (one per module, so that modules add their texts independently);
# the sources are merged first so that a message shared by several modules
# is defined once.
find_program(GENCAT gencat REQUIRED)
find_program(AWK NAMES gawk mawk awk REQUIRED)
file(GLOB PM_MSG_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/common/msg/*.msg)
list(SORT PM_MSG_SOURCES)
set(PM_CATALOG ${CMAKE_BINARY_DIR}/share/locale/C/qvjobrun.cat)
set(PM_CATALOG_SOURCE ${CMAKE_BINARY_DIR}/share/qvjobrun.msg)
add_custom_command(
  OUTPUT ${PM_CATALOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/locale/C
  COMMAND ${AWK} -f ${CMAKE_SOURCE_DIR}/cmake/merge-catalog.awk ${PM_MSG_SOURCES} > ${PM_CATALOG_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${PM_CATALOG}
  COMMAND ${GENCAT} ${PM_CATALOG} ${PM_CATALOG_SOURCE}
  DEPENDS ${PM_MSG_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/merge-catalog.awk
  COMMENT "Compiling the message catalog")
add_custom_target(catalog ALL DEPENDS ${PM_CATALOG})
install(FILES ${PM_CATALOG} DESTINATION ${PM_CATALOG_DIR})

# The distributed shell's own catalog qvx_shell.cat, from its one source.
set(HERD_MSG_SOURCE ${CMAKE_SOURCE_DIR}/herd/common/qvx_shell.msg)
set(HERD_CATALOG ${CMAKE_BINARY_DIR}/share/locale/C/qvx_shell.cat)
add_custom_command(
  OUTPUT ${HERD_CATALOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/locale/C
  COMMAND ${CMAKE_COMMAND} -E rm -f ${HERD_CATALOG}
  COMMAND ${GENCAT} ${HERD_CATALOG} ${HERD_MSG_SOURCE}
  DEPENDS ${HERD_MSG_SOURCE}
  COMMENT "Compiling the shell's message catalog")
add_custom_target(herd_catalog ALL DEPENDS ${HERD_CATALOG})
add_dependencies(catalog herd_catalog)
install(FILES ${HERD_CATALOG} DESTINATION ${PM_CATALOG_DIR})
