# add_guest_exe(<name> ELF <elf-file> TARGET <guest-target>
#               [STACK <addr>[:<size>]] [REGION <text>])
#
# Packs a guest program built by add_guest_program into the PS-X EXE
# <name>.exe in the current binary directory, sets <name>_EXE in the
# caller's scope and makes the target <name>_exe, part of kv_guest_all.
# STACK goes into the header's s_addr (and s_size); REGION is the text
# after the header's fields.
include_guard(GLOBAL)

function(add_guest_exe name)
  cmake_parse_arguments(E "" "ELF;TARGET;STACK;REGION" "" ${ARGN})
  if(NOT E_ELF OR NOT E_TARGET)
    message(FATAL_ERROR "add_guest_exe(${name}): ELF and TARGET are required")
  endif()
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${name}.exe)
  set(args "")
  if(E_STACK)
    list(APPEND args --stack ${E_STACK})
  endif()
  if(E_REGION)
    list(APPEND args --region "${E_REGION}")
  endif()
  add_custom_command(OUTPUT ${exe}
    COMMAND kestrovan-mkexe ${args} ${E_ELF} ${exe}
    DEPENDS kestrovan-mkexe ${E_ELF} ${E_TARGET}
    COMMENT "Packing PS-X EXE ${name}.exe"
    VERBATIM)
  add_custom_target(${name}_exe ALL DEPENDS ${exe})
  add_dependencies(${name}_exe ${E_TARGET})
  if(TARGET kv_guest_all)
    add_dependencies(kv_guest_all ${name}_exe)
  endif()
  set(${name}_EXE ${exe} PARENT_SCOPE)
endfunction()
