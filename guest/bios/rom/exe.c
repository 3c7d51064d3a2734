/* PS-X EXE header checks. */
#include "exe.h"
#include "../common/layout.h"

#define RAM_PHYS_END (RAM_END & 0x1FFFFFFF)
#define PROGRAM_PHYS (PROGRAM_RAM & 0x1FFFFFFF)

/* Zero stays zero, so an unset field can still be recognised; 0x10000 becomes 0x80010000.
   Addresses that already carry a segment pass through unchanged. */
static u32 promote(u32 v) { return v >= 1 && v <= 0x1FFFFF ? v | 0x80000000 : v; }

/* A KSEG0 address of the program area (physical 0x10000..0x1FFFFF). */
static int in_program_ram(u32 a) {
  return (a >> 29) == 4 && (a & 0x1FFFFFFF) >= PROGRAM_PHYS && (a & 0x1FFFFFFF) < RAM_PHYS_END;
}

int exe_check(const u8 *hdr, u32 file_size, exe_info *out) {
  static const char magic[8] = {'P', 'S', '-', 'X', ' ', 'E', 'X', 'E'};
  for (int i = 0; i < 8; i++)
    if (hdr[i] != (u8)magic[i]) return EXE_ERR_MAGIC;
  /* Fields are gathered in a local copy, so *out is untouched unless every check passes. */
  exe_info e;
  e.pc = promote(rd_le32(hdr + 0x10));
  e.gp = promote(rd_le32(hdr + 0x14));
  e.t_addr = promote(rd_le32(hdr + 0x18));
  e.t_size = rd_le32(hdr + 0x1C);
  e.b_addr = promote(rd_le32(hdr + 0x28));
  e.b_size = rd_le32(hdr + 0x2C);
  e.s_addr = promote(rd_le32(hdr + 0x30));
  e.s_size = rd_le32(hdr + 0x34);

  if (!in_program_ram(e.t_addr) || (e.t_addr & 3)) return EXE_ERR_LOAD_ADDRESS;
  /* Comparing with the room left avoids a sum that could wrap past 32 bits. A load address of
     0x80010000 leaves 0x1F0000 bytes. The subtraction relies on the address check just above. */
  if (e.t_size == 0 || e.t_size > RAM_PHYS_END - (e.t_addr & 0x1FFFFFFF)) return EXE_ERR_SIZE;
  /* The first test keeps the unsigned subtraction in the second from wrapping for a file shorter
     than its header. */
  if (file_size < EXE_HEADER_SIZE || file_size - EXE_HEADER_SIZE < e.t_size)
    return EXE_ERR_FILE_SHORT;
  if (!in_program_ram(e.pc) || (e.pc & 3)) return EXE_ERR_ENTRY;
  /* b_addr matters only when there is a BSS to clear, so a zero size skips its check. */
  if (e.b_size &&
      (!in_program_ram(e.b_addr) || e.b_size > RAM_PHYS_END - (e.b_addr & 0x1FFFFFFF)))
    return EXE_ERR_BSS;
  *out = e;
  return EXE_OK;
}

u32 exe_initial_sp(const exe_info *e, int have_cnf_stack, u32 cnf_stack) {
  if (have_cnf_stack) return cnf_stack;
  if (e->s_addr) {
    u32 sp = e->s_addr + e->s_size;
    u32 phys = sp & 0x1FFFFFFF;
    /* The sum is tested, not s_addr alone, and a sum outside the program area or off a word
       boundary falls through to the default. The end of RAM is allowed, as for any stack top. */
    if ((sp >> 29) == 4 && (sp & 3) == 0 && phys > PROGRAM_PHYS && phys <= RAM_PHYS_END) return sp;
  }
  return DEFAULT_STACK;
}

const char *exe_error_text(int err) {
  switch (err) {
    case EXE_OK: return "ok";
    case EXE_ERR_MAGIC: return "not a PS-X EXE";
    case EXE_ERR_LOAD_ADDRESS: return "bad load address";
    case EXE_ERR_SIZE: return "bad text size";
    case EXE_ERR_FILE_SHORT: return "file shorter than its header says";
    case EXE_ERR_ENTRY: return "bad entry point";
    case EXE_ERR_BSS: return "bad BSS range";
    default: return "unknown error";
  }
}
