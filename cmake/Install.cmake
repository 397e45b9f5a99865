# What a user gets: the programs and their manual pages.  Nothing
# else in the tree has install rules (the libraries behind the programs,
# the fixture writers and the tests stay in the build), and the
# install_tree test below keeps it so.
include(GNUInstallDirs)

install(TARGETS recwalk cpu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET evtcat)
  install(TARGETS evtcat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Windows has no man; its ZIP holds the programs alone.
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/man/recwalk.1 ${PROJECT_SOURCE_DIR}/man/cpu.1
                ${PROJECT_SOURCE_DIR}/man/evtcat.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

if(BUILD_TESTING AND NOT WIN32)
  find_program(GROFF groff)
  if(GROFF)
    foreach(page recwalk cpu evtcat)
      add_test(NAME man_${page} COMMAND ${GROFF} -man -ww -z ${PROJECT_SOURCE_DIR}/man/${page}.1)
      # groff reports a flaw on stderr and still exits 0: any output fails.
      set_tests_properties(man_${page} PROPERTIES FAIL_REGULAR_EXPRESSION ".")
    endforeach()
  endif()

  add_test(NAME install_tree
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DPREFIX=${CMAKE_BINARY_DIR}/install-check
                   -DBINDIR=${CMAKE_INSTALL_BINDIR} -DMANDIR=${CMAKE_INSTALL_MANDIR}
                   -P ${CMAKE_CURRENT_LIST_DIR}/check-install.cmake)
endif()
