/* The 512 KiB ROM: reset code at 0xBFC00000, the boot loader (its no-disc
   screen last, in .nodisc), the shell
   image at ROM offset 0xA500, the kernel image at 0x1E4D4 and the
   kernel's ROM part at 0x24000. The boot
   loader's variables live in RAM; it has no initialised data. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_reset)

MEMORY {
  ROM (rx)   : ORIGIN = 0xBFC00000, LENGTH = 0x80000
  LVARS (rw) : ORIGIN = 0x8000E000, LENGTH = 0x2000
}

SECTIONS {
  .reset 0xBFC00000 : { KEEP(*(.reset)) } > ROM
  ASSERT(SIZEOF(.reset) <= 0x100, "reset code runs into the ROM header")
  .romhdr 0xBFC00100 : { KEEP(*(.romhdr)) } > ROM
  .bev 0xBFC00180 : { KEEP(*(.bev)) } > ROM
  .text 0xBFC00200 : { *(.text*) } > ROM
  .rodata : { *(.rodata*) } > ROM
  .data : { *(.data*) *(.sdata*) } > ROM
  ASSERT(SIZEOF(.data) == 0, "the boot loader must not have initialised data")
  /* The no-disc screen (common/text.c, common/font.c) after everything a
     boot from a disc uses, so it moves none of it. */
  .nodisc : { *(.nodisc) } > ROM
  .nodisc_rodata : { *(.nodisc_rodata) } > ROM
  ASSERT(. <= 0xBFC0A500, "boot loader runs into the shell image")
  .shell 0xBFC0A500 : SUBALIGN(4) { _shell_rom = .; KEEP(*(.shellimg)) } > ROM
  _shell_size = SIZEOF(.shell);
  ASSERT(_shell_size <= 0x13D44, "shell image too large")
  .kernel 0xBFC1E4D4 : SUBALIGN(4) { _kernel_rom = .; KEEP(*(.kernelimg)) } > ROM
  _kernel_size = SIZEOF(.kernel);
  ASSERT(_kernel_size <= 0x46A0, "kernel image too large")
  /* The kernel's ROM part, at the address it is linked for (0x9FC24000). */
  .krom 0xBFC24000 : SUBALIGN(4) { _krom_rom = .; KEEP(*(.kromimg)) } > ROM
  ASSERT(_kernel_rom + _kernel_size <= _krom_rom, "kernel image runs into the kernel's ROM part")
  ASSERT(SIZEOF(.krom) <= 0x20000, "the kernel's ROM part is too large")
  /* The last byte of the ROM, so that the raw image is exactly 512 KiB. */
  .pad 0xBFC7FFFF : { BYTE(0) } > ROM
  .bss (NOLOAD) : {
    _lbss_start = .;
    *(.bss*) *(.sbss*) *(COMMON)
    . = ALIGN(4);
    _lbss_end = .;
  } > LVARS
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.gnu.attributes) *(.note*) }
}
