# The Sleuth Kit is loaded only when an installation lies in a disk image:
# its headers at build time, its library by soname when an image is
# opened.  Nothing links it, so reading a folder loads none of the dozens
# of libraries behind it.  Gives the target tsk_headers and TSK_SONAME.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TSK REQUIRED tsk)
find_library(TSK_LIBRARY NAMES tsk HINTS ${TSK_LIBRARY_DIRS} NO_CACHE REQUIRED)
# The development link names the library file; the soname is in its
# dynamic section.  (CMake's own ELF reader answers nothing on some
# builds of it; objdump comes with every toolchain.)
find_program(TSK_OBJDUMP NAMES ${CMAKE_OBJDUMP} objdump REQUIRED)
file(REAL_PATH "${TSK_LIBRARY}" tsk_file)
execute_process(COMMAND ${TSK_OBJDUMP} -p "${tsk_file}" OUTPUT_VARIABLE tsk_dynamic
                RESULT_VARIABLE tsk_result)
if(tsk_result EQUAL 0 AND tsk_dynamic MATCHES "SONAME[ \t]+([^ \t\r\n]+)")
  set(TSK_SONAME ${CMAKE_MATCH_1})
endif()
if(NOT TSK_SONAME)
  message(FATAL_ERROR "${TSK_LIBRARY} names no soname to load it by")
endif()
if(NOT TARGET tsk_headers)
  add_library(tsk_headers INTERFACE)
  target_include_directories(tsk_headers INTERFACE ${TSK_INCLUDE_DIRS})
  target_compile_options(tsk_headers INTERFACE ${TSK_CFLAGS_OTHER})
  target_compile_definitions(tsk_headers INTERFACE TSK_SONAME="${TSK_SONAME}")
  target_link_libraries(tsk_headers INTERFACE ${CMAKE_DL_LIBS})
endif()
