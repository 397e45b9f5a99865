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
cpu prints how busy the processors were over five seconds.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
