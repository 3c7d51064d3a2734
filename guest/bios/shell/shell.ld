/* The shell: linked at its RAM address 0x30000, copied there from ROM and
   called by the boot code. It keeps no variables of its own. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(shell_main)

MEMORY {
  SHELL (rwx) : ORIGIN = 0x80030000, LENGTH = 0x13D44
}

SECTIONS {
  .text : { KEEP(*(.text.entry)) *(.text*) } > SHELL
  .rodata : { *(.rodata*) } > SHELL
  .data : { *(.data*) *(.sdata*) } > SHELL
  .bss : { *(.bss*) *(.sbss*) *(COMMON) } > SHELL
  ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "the shell keeps no variables")
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
