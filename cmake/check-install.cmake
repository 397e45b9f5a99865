# Installs the build into a fresh prefix and fails unless exactly the
# programs and their pages land there, and the installed recwalk runs.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<dir> -DBINDIR=bin -DMANDIR=share/man
#         -P check-install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}")
endif()

file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT found)
set(expected ${BINDIR}/cpu ${BINDIR}/evtcat ${BINDIR}/recwalk ${MANDIR}/man1/cpu.1
             ${MANDIR}/man1/evtcat.1 ${MANDIR}/man1/recwalk.1)
list(SORT expected)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n  " found "${found}")
  string(REPLACE ";" "\n  " expected "${expected}")
  message(FATAL_ERROR "installed:\n  ${found}\nexpected:\n  ${expected}")
endif()

# Run from the prefix, the program must find all it links without the
# build tree; its usage message shows it started.
execute_process(COMMAND ${PREFIX}/${BINDIR}/recwalk
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT err MATCHES "^Usage: .*recwalk \\[System\\|Security\\|Application\\]\n$")
  message(FATAL_ERROR "installed recwalk, run without arguments, gave status ${status} and:\n${err}")
endif()
file(REMOVE_RECURSE ${PREFIX})
