/* PS-X EXE header checks for the boot loader. */
#ifndef BIOS_EXE_H
#define BIOS_EXE_H

#include "../common/types.h"

#define EXE_HEADER_SIZE 2048

typedef struct {
  u32 pc, gp;
  u32 t_addr, t_size;
  u32 b_addr, b_size;
  u32 s_addr, s_size;
} exe_info;

enum {
  EXE_OK = 0,
  EXE_ERR_MAGIC,        /* not "PS-X EXE" */
  EXE_ERR_LOAD_ADDRESS, /* t_addr not a word-aligned KSEG0 RAM address above 0x10000 */
  EXE_ERR_SIZE,         /* t_size 0, or the text runs past the end of RAM */
  EXE_ERR_FILE_SHORT,   /* the file holds less than 2048 + t_size bytes */
  EXE_ERR_ENTRY,        /* pc0 not a word-aligned KSEG0 RAM address above 0x10000 */
  EXE_ERR_BSS,          /* the BSS is not inside RAM above 0x10000 */
};

/* Checks the 2048-byte header of a file of file_size bytes. Physical
   addresses (1..0x1FFFFF) in pc0, gp0, t_addr, b_addr and s_addr count as
   their KSEG0 aliases. */
int exe_check(const u8 *hdr, u32 file_size, exe_info *out);
/* The program's initial stack pointer: SYSTEM.CNF's STACK when given, else
   s_addr + s_size when s_addr names RAM, else 0x801FFF00. */
u32 exe_initial_sp(const exe_info *e, int have_cnf_stack, u32 cnf_stack);
const char *exe_error_text(int err);

#endif
