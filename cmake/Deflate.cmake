# libdeflate's CRC-32, which the .evtx file keeps over its header, each
# chunk's header and each chunk's records.  Linked in from the static
# library: the programs then load no shared library they did not load
# before, and a run on a small log starts as fast as it did.  Gives the
# target deflate.
find_package(PkgConfig REQUIRED)
pkg_check_modules(DEFLATE REQUIRED libdeflate)
find_library(DEFLATE_ARCHIVE NAMES libdeflate.a HINTS ${DEFLATE_LIBRARY_DIRS} NO_CACHE REQUIRED)
if(NOT TARGET deflate)
  add_library(deflate INTERFACE)
  target_include_directories(deflate INTERFACE ${DEFLATE_INCLUDE_DIRS})
  target_link_libraries(deflate INTERFACE ${DEFLATE_ARCHIVE})
endif()
