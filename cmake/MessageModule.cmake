# Message modules: resource-only DLLs holding a message table, built with
# the mingw-w64 binutils (Debian binutils-mingw-w64-x86-64).
#
#   add_message_module(TARGET <name> OUTPUT <file.dll>
#                      MC <file.mc> [ANSI] | TABLE <file.txt> | RC <file.rc>
#                      [PE32])
#
# MC     a message text compiled by windmc, in UTF-8.  Its entries are
#        16-bit (UTF-16LE) unless ANSI asks for 8-bit ones, which hold the
#        .mc's bytes as they are: UTF-8, the 8-bit code page on POSIX.
#        windmc then reads them as code page 1252, which lacks the bytes
#        0x81 0x8D 0x8F 0x90 0x9D (in e.g. the UTF-8 of Á Í Ï Ð Ý).
#        windmc writes line ends as LF.
# TABLE  a message table text for msgtable (tests/support/modules), which
#        writes line ends as CRLF, may mix 8-bit and 16-bit entries and may
#        use the neutral language, all of which windmc cannot.
# RC     a resource script taken as it is (e.g. a module without a table).
# PE32   a 32-bit image; 64-bit (PE32+) otherwise.
#
# OUTPUT is taken relative to the current binary dir.  <name> is a custom
# target that builds it.
include_guard(GLOBAL)

foreach(tool windmc windres ld)
  string(TOUPPER ${tool} var)
  find_program(MINGW_${var} x86_64-w64-mingw32-${tool})
  if(NOT MINGW_${var})
    message(FATAL_ERROR "x86_64-w64-mingw32-${tool} not found: message modules need the "
                        "mingw-w64 binutils (Debian package binutils-mingw-w64-x86-64).")
  endif()
endforeach()

# The x86-64 linker knows the i386 PE format but ships no script for it;
# resource-only images need nothing but the resource section.
set(MESSAGE_MODULE_PE32_SCRIPT ${CMAKE_BINARY_DIR}/message-module-pe32.ld)
file(WRITE ${MESSAGE_MODULE_PE32_SCRIPT} "SECTIONS
{
  .rsrc __image_base__ + __section_alignment__ : { *(.rsrc) *(.rsrc$*) }
  /DISCARD/ : { *(.text) *(.data) *(.bss) }
}
")

# windres would run the mingw-w64 gcc on resource scripts; the host's C
# compiler preprocesses them as well, so the binutils alone suffice.
set(MESSAGE_MODULE_PREPROCESSOR --preprocessor=${CMAKE_C_COMPILER} --preprocessor-arg=-E
    --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED)

set(MESSAGE_MODULE_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/support/modules/msgtable.cpp)

function(add_message_module)
  cmake_parse_arguments(PARSE_ARGV 0 MM "ANSI;PE32" "TARGET;OUTPUT;MC;TABLE;RC" "")
  if(NOT MM_TARGET OR NOT MM_OUTPUT)
    message(FATAL_ERROR "add_message_module: TARGET and OUTPUT are required")
  endif()
  set(sources ${MM_MC} ${MM_TABLE} ${MM_RC})
  list(LENGTH sources count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "add_message_module(${MM_TARGET}): give exactly one of MC, TABLE, RC")
  endif()
  get_filename_component(src ${sources} ABSOLUTE)
  get_filename_component(stem ${src} NAME_WE)
  get_filename_component(out ${MM_OUTPUT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  # windmc names its outputs after the languages, so each module gets a
  # folder of its own.
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${MM_TARGET}.work)
  file(MAKE_DIRECTORY ${work})

  set(deps ${src})
  if(MM_MC)
    if(MM_ANSI)
      # Read and written as code page 1252, the bytes pass unchanged.
      set(encoding -A)
    else()
      set(encoding -U -C 65001)
    endif()
    set(make_rc COMMAND ${MINGW_WINDMC} ${encoding} -r ${work} -h ${work} ${src})
    set(rc ${work}/${stem}.rc)
  elseif(MM_TABLE)
    if(NOT TARGET msgtable)
      add_executable(msgtable ${MESSAGE_MODULE_GENERATOR})
    endif()
    set(make_rc COMMAND msgtable ${src} ${work}/${stem})
    set(rc ${work}/${stem}.rc)
    list(APPEND deps msgtable)
  else()
    set(make_rc)
    set(rc ${src})
  endif()

  if(MM_PE32)
    set(rc_target pe-i386)
    set(ld_args -m i386pe -T ${MESSAGE_MODULE_PE32_SCRIPT})
  else()
    set(rc_target pe-x86-64)
    set(ld_args -m i386pep)
  endif()

  get_filename_component(out_dir ${out} DIRECTORY)
  get_filename_component(src_dir ${src} DIRECTORY)
  add_custom_command(OUTPUT ${out}
    ${make_rc}
    COMMAND ${MINGW_WINDRES} --target=${rc_target} ${MESSAGE_MODULE_PREPROCESSOR}
            -I ${src_dir} -O coff -i ${rc} -o ${work}/resources.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${MINGW_LD} ${ld_args} -shared -e 0 -o ${out} ${work}/resources.o
    DEPENDS ${deps}
    WORKING_DIRECTORY ${work}
    COMMENT "Building message module ${MM_OUTPUT}"
    VERBATIM)
  add_custom_target(${MM_TARGET} DEPENDS ${out})
endfunction()
