/* The kernel image: linked at its RAM address 0x500, copied there from
   ROM by the reset code. The header comes first; the variables live after
   the copy window and are zeroed by kernel_init.

   The call tables sit where the console keeps them, because programs
   patch their entries in place: A0 at 0x200-0x4FF, below the image
   (kernel_init fills it from the template), C0 at 0x674 and B0 at 0x874,
   inside the image. The gaps before them hold the dispatchers and a few
   small routines (.text.klow, .text.kmid). Addresses here must match
   common/layout.h. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_kernel_header)

MEMORY {
  KIMAGE (rwx) : ORIGIN = 0x80000500, LENGTH = 0x46A0
  KVARS (rw)   : ORIGIN = 0x80004BA0, LENGTH = 0x80006000 - 0x80004BA0
}

k_a0_table = 0x80000200;

SECTIONS {
  .kheader : { KEEP(*(.kheader)) } > KIMAGE
  ASSERT(SIZEOF(.kheader) == 0x94, "kernel header size")
  .klow : { *(.text.klow) } > KIMAGE
  ASSERT(. <= 0x80000674, "the code before the C0 table outgrows its gap")
  .c0table 0x80000674 : { KEEP(*(.c0table)) } > KIMAGE
  ASSERT(ADDR(.c0table) == 0x80000674 && SIZEOF(.c0table) == 0x20 * 4, "C0 table placement")
  .kmid : { *(.text.kmid) } > KIMAGE
  ASSERT(. <= 0x80000874, "the code before the B0 table outgrows its gap")
  .b0table 0x80000874 : { KEEP(*(.b0table)) } > KIMAGE
  ASSERT(ADDR(.b0table) == 0x80000874 && SIZEOF(.b0table) == 0x60 * 4, "B0 table placement")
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
