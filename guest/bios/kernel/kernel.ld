/* The kernel image: linked at its RAM address 0x500, copied there from
   ROM by the reset code. The header comes first; the variables live after
   the copy window and are zeroed by kernel_init. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_kernel_header)

MEMORY {
  KIMAGE (rwx) : ORIGIN = 0x80000500, LENGTH = 0x46A0
  KVARS (rw)   : ORIGIN = 0x80004BA0, LENGTH = 0x80006000 - 0x80004BA0
}

SECTIONS {
  .kheader : { KEEP(*(.kheader)) } > KIMAGE
  ASSERT(SIZEOF(.kheader) == 0x90, "kernel header size")
  .text : { *(.text*) } > KIMAGE
  .rodata : { *(.rodata*) } > KIMAGE
  .data : { *(.data*) *(.sdata*) } > KIMAGE
  _kernel_image_end = .;
  .bss (NOLOAD) : {
    _kbss_start = .;
    *(.bss*) *(.sbss*) *(COMMON)
    . = ALIGN(4);
    _kbss_end = .;
  } > KVARS
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
