/* PS-X EXE programs: linked at 0x80010000, the lowest address the BIOS
   loads a program to, entry first. The BSS is not part of the file; the
   loader clears it from the header's b_addr/b_size and crt0 clears it
   again. Everything must end below 0x80100000, where the test programs
   keep their result block. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

MEMORY {
  RAM (rwx) : ORIGIN = 0x80010000, LENGTH = 0x80100000 - 0x80010000
}

SECTIONS {
  .text : { KEEP(*(.text.start)) *(.text*) } > RAM
  .rodata : { *(.rodata*) } > RAM
  .data : { *(.data*) *(.sdata*) } > RAM
  .bss (NOLOAD) : {
    . = ALIGN(4);
    _bss_start = .;
    *(.sbss*) *(.bss*) *(COMMON)
    . = ALIGN(4);
    _bss_end = .;
  } > RAM
  _end = .;
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
