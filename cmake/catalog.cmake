# The message catalog qvjobrun.cat is compiled from every source file under
# common/msg (one per module, so that modules add their texts independently).
find_program(GENCAT gencat REQUIRED)
file(GLOB PM_MSG_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/common/msg/*.msg)
list(SORT PM_MSG_SOURCES)
set(PM_CATALOG ${CMAKE_BINARY_DIR}/share/locale/C/qvjobrun.cat)
add_custom_command(
  OUTPUT ${PM_CATALOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share/locale/C
  COMMAND ${CMAKE_COMMAND} -E rm -f ${PM_CATALOG}
  COMMAND ${GENCAT} ${PM_CATALOG} ${PM_MSG_SOURCES}
  DEPENDS ${PM_MSG_SOURCES}
  COMMENT "Compiling the message catalog")
add_custom_target(catalog ALL DEPENDS ${PM_CATALOG})
install(FILES ${PM_CATALOG} DESTINATION ${PM_CATALOG_DIR})
