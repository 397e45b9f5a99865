# Message modules: resource-only DLLs holding a message table, built with
# the mingw-w64 binutils (Debian binutils-mingw-w64-x86-64).
#
#   add_message_module(TARGET <name> OUTPUT <file.dll>
#                      MC <file.mc> [ANSI [CODEPAGE <n>]] | TABLE <file.txt> |
#                      RC <file.rc> [PE32])
#
# MC     a message text compiled by windmc, in UTF-8.  Its entries are
#        16-bit (UTF-16LE) unless ANSI asks for 8-bit ones, which hold the
#        text in code page CODEPAGE (1252 unless given), as real modules
#        hold theirs in the ANSI code page of each table's language: the
#        .mc is converted (iconv) before windmc reads it, so every text
#        of it must exist in that code page.  windmc writes line ends
#        as LF.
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
find_program(MESSAGE_MODULE_ICONV iconv)
if(NOT MESSAGE_MODULE_ICONV)
  message(FATAL_ERROR "iconv not found: 8-bit message modules need it (Debian package libc-bin).")
endif()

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
  cmake_parse_arguments(PARSE_ARGV 0 MM "ANSI;PE32" "TARGET;OUTPUT;MC;TABLE;RC;CODEPAGE" "")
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
      if(NOT MM_CODEPAGE)
        set(MM_CODEPAGE 1252)
      endif()
      # windmc reads the converted text in its code page and writes the
      # 8-bit entries in the same one, so the bytes pass unchanged.
      get_filename_component(name ${src} NAME)
      set(make_rc
        COMMAND ${MESSAGE_MODULE_ICONV} -f UTF-8 -t CP${MM_CODEPAGE} -o ${work}/${name} ${src}
        COMMAND ${MINGW_WINDMC} -A -C ${MM_CODEPAGE} -r ${work} -h ${work} ${work}/${name})
    else()
      set(make_rc COMMAND ${MINGW_WINDMC} -U -C 65001 -r ${work} -h ${work} ${src})
    endif()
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
