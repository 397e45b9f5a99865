# RE2, the regular expressions of --grep and --where NAME~REGEX: matching
# in time linear in the text, whatever the pattern, so that no record a
# log holds can make a search run away.  Linked in from the static
# library, as libdeflate is.  Gives the target re2lib, and EVTCAT_RE2
# defined where the library is there: Debian has no RE2 for mingw-w64, so
# the Windows build goes without, and says so when a pattern is given.
if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RE2 REQUIRED re2)
  find_library(RE2_ARCHIVE NAMES libre2.a HINTS ${RE2_LIBRARY_DIRS} NO_CACHE REQUIRED)
  find_package(Threads REQUIRED)
endif()
if(NOT TARGET re2lib)
  add_library(re2lib INTERFACE)
  if(NOT WIN32)
    target_include_directories(re2lib INTERFACE ${RE2_INCLUDE_DIRS})
    target_link_libraries(re2lib INTERFACE ${RE2_ARCHIVE} Threads::Threads)
    target_compile_definitions(re2lib INTERFACE EVTCAT_RE2=1)
  endif()
endif()
