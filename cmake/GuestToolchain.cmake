# The MIPS cross toolchain for guest programs (BIOS, demo, test programs).
# Guest code is freestanding R3000 code: no libc, no PIC, no small data.

find_program(GUEST_CC mipsel-linux-gnu-gcc REQUIRED)
find_program(GUEST_OBJCOPY mipsel-linux-gnu-objcopy REQUIRED)
find_program(GUEST_NM mipsel-linux-gnu-nm REQUIRED)

# Every guest program joins kv_guest_all, which the test binaries wait for.
if(NOT TARGET kv_guest_all)
  add_custom_target(kv_guest_all ALL)
endif()

set(GUEST_CFLAGS -march=r3000 -mabi=32 -mno-abicalls -fno-pic -G0 -nostdlib
  -ffreestanding -msoft-float -fno-builtin -fno-stack-protector -Os -Wall -Wextra
  -fno-asynchronous-unwind-tables -fno-unwind-tables -mno-llsc -mfp32)
set(GUEST_LDFLAGS -nostdlib -static -Wl,--build-id=none -Wl,-z,norelro
  -Wl,--no-warn-rwx-segments)

# add_guest_program(<name> LINKER_SCRIPT <file> SOURCES <files...>
#                   [INCLUDES <dirs...>] [DEFINES <defs...>] [CFLAGS <flags...>]
#                   [LDFLAGS <flags...>]
#                   [DEPENDS <files...>])
# Builds <name>.elf and the raw memory image <name>.bin in the current binary
# directory and a target <name> that stands for both. Sets <name>_ELF and
# <name>_BIN in the caller's scope.
function(add_guest_program name)
  cmake_parse_arguments(G "" "LINKER_SCRIPT" "SOURCES;INCLUDES;DEFINES;CFLAGS;LDFLAGS;DEPENDS" ${ARGN})
  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${name}.elf)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  set(srcs "")
  foreach(s ${G_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  get_filename_component(lds ${G_LINKER_SCRIPT} ABSOLUTE)
  set(incs "")
  foreach(i ${G_INCLUDES})
    get_filename_component(abs ${i} ABSOLUTE)
    list(APPEND incs -I${abs})
  endforeach()
  set(defs "")
  foreach(d ${G_DEFINES})
    list(APPEND defs -D${d})
  endforeach()
  add_custom_command(OUTPUT ${elf} ${bin}
    COMMAND ${GUEST_CC} ${GUEST_CFLAGS} ${G_CFLAGS} ${incs} ${defs} ${GUEST_LDFLAGS} ${G_LDFLAGS}
            -T ${lds} -o ${elf} ${srcs} -lgcc
    COMMAND ${GUEST_OBJCOPY} -O binary ${elf} ${bin}
    DEPENDS ${srcs} ${lds} ${G_DEPENDS}
    COMMENT "Building guest program ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${elf} ${bin})
  add_dependencies(kv_guest_all ${name})
  set(${name}_ELF ${elf} PARENT_SCOPE)
  set(${name}_BIN ${bin} PARENT_SCOPE)
endfunction()
