# libvhdi and libqcow, for VHDX and qcow2 disks, are loaded by soname when
# such a disk is first opened, as The Sleuth Kit is (see Tsk.cmake): their
# headers at build time, nothing linked.  Gives the target
# virtual_disk_headers, which defines VHDI_SONAME and QCOW_SONAME.
find_package(PkgConfig REQUIRED)
find_program(VDISK_OBJDUMP NAMES ${CMAKE_OBJDUMP} objdump REQUIRED)
foreach(lib vhdi qcow)
  string(TOUPPER ${lib} LIB)
  pkg_check_modules(${LIB} REQUIRED lib${lib})
  find_library(${LIB}_LIBRARY NAMES ${lib} HINTS ${${LIB}_LIBRARY_DIRS} NO_CACHE REQUIRED)
  file(REAL_PATH "${${LIB}_LIBRARY}" file)
  execute_process(COMMAND ${VDISK_OBJDUMP} -p "${file}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
  if(result EQUAL 0 AND dynamic MATCHES "SONAME[ \t]+([^ \t\r\n]+)")
    set(${LIB}_SONAME ${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "${${LIB}_LIBRARY} names no soname to load it by")
  endif()
endforeach()
if(NOT TARGET virtual_disk_headers)
  add_library(virtual_disk_headers INTERFACE)
  target_include_directories(virtual_disk_headers INTERFACE ${VHDI_INCLUDE_DIRS} ${QCOW_INCLUDE_DIRS})
  target_compile_definitions(virtual_disk_headers INTERFACE VHDI_SONAME="${VHDI_SONAME}"
                                                            QCOW_SONAME="${QCOW_SONAME}")
endif()
