# Packages of what Install.cmake installs, made with cpack in the build
# directory: a Debian package of the Linux build, a ZIP of the Windows one
# (the mingw-w64 cross build).
set(CPACK_PACKAGE_NAME recwalk)
set(CPACK_PACKAGE_VENDOR "The recwalk developers")
set(CPACK_PACKAGE_CONTACT "The recwalk developers <recwalk@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Windows event log dump and processor load sampler")
# Line breaks as the Debian control file wants them.
set(CPACK_PACKAGE_DESCRIPTION "\
recwalk prints the System, Security or Application event log of a
Windows NT installation, newest record first, each event with its message
text formatted from the message module of its source.  On Linux it reads
an installation on disk: a mounted Windows partition or disk image.
evtcat prints every record of any of its logs, or of loose .evtx and
.Evt files, with every field, as text, JSON Lines, XML or CSV.
cpu prints how busy the processors were over five seconds.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # libdeflate is linked in from its static library (cmake/Deflate.cmake):
  # the package needs no libdeflate0.
  # The Sleuth Kit's library is loaded only to read a disk image, so
  # dpkg-shlibdeps, which sees the linked libraries alone, cannot name it.
  # It is a recommendation rather than a dependency: without it everything
  # but images works, and whoever reads only folders or mounts may leave
  # it, and the many libraries it brings, off the machine.  The package is
  # the one that holds the library here, else Debian's name for its soname.
  include(${PROJECT_SOURCE_DIR}/cmake/Tsk.cmake)
  get_filename_component(tsk_dir "${TSK_LIBRARY}" DIRECTORY)
  execute_process(COMMAND dpkg-query -S "${tsk_dir}/${TSK_SONAME}" OUTPUT_VARIABLE tsk_owner
                  RESULT_VARIABLE tsk_query ERROR_QUIET)
  if(tsk_query EQUAL 0 AND tsk_owner MATCHES "^([^:,]+)")
    set(tsk_package ${CMAKE_MATCH_1})
  else()
    string(REGEX REPLACE "^lib(.*)\\.so\\.(.*)$" "lib\\1\\2" tsk_package "${TSK_SONAME}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ${tsk_package})
endif()

include(CPack)
