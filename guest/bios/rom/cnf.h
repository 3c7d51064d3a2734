/* SYSTEM.CNF: the boot file and the kernel's table sizes and stack. */
#ifndef BIOS_CNF_H
#define BIOS_CNF_H

#include "../common/types.h"

#define CNF_PATH_MAX 128

typedef struct {
  char boot[CNF_PATH_MAX];
  u32 tcb;
  u32 event;
  u32 stack;
  u8 has_boot, has_tcb, has_event, has_stack;
} boot_conf;

enum {
  CNF_OK = 0,
  CNF_ERR_NO_BOOT,   /* no BOOT line, or an empty one */
  CNF_ERR_BAD_VALUE, /* TCB, EVENT or STACK is not a hexadecimal number */
  CNF_ERR_RANGE,     /* TCB, EVENT or STACK out of range */
  CNF_ERR_PATH_LONG, /* the BOOT path does not fit */
};

/* The values used without SYSTEM.CNF: cdrom:\PSX.EXE;1, TCB 4, EVENT 16,
   STACK 801FFF00. */
void cnf_defaults(boot_conf *c);
/* Parses "KEY = VALUE" lines (LF, CR or CRLF); keys are BOOT, TCB, EVENT
   and STACK in any case, others are ignored. Values are hexadecimal, BOOT
   ends at the first blank (arguments after it are ignored). On error c
   may be partly filled. */
int cnf_parse(const char *text, u32 len, boot_conf *c);
const char *cnf_error_text(int err);

#endif
