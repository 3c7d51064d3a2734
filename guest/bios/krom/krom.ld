/* The kernel's ROM part: linked at its ROM address (KSEG0, cached), the
   header first; constants only, its variables in the RAM area set aside
   for them (zeroed by kernel_init). */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(krom_header_block)

MEMORY {
  KROM (rx)  : ORIGIN = 0x9FC24000, LENGTH = 0x20000
  KRVARS (rw) : ORIGIN = 0x8000A100, LENGTH = 0x8000B000 - 0x8000A100
}

SECTIONS {
  .kromhdr : { KEEP(*(.kromhdr)) } > KROM
  .text : { *(.text*) } > KROM
  .rodata : { *(.rodata*) *(.data.rel.ro*) } > KROM
  .data : { *(.data*) *(.sdata*) } > KROM
  ASSERT(SIZEOF(.data) == 0, "the kernel's ROM part must not have initialised data")
  _krom_end = .;
  .bss (NOLOAD) : {
    _krbss_start = .;
    *(.bss*) *(.sbss*) *(COMMON)
    . = ALIGN(4);
    _krbss_end = .;
  } > KRVARS
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
