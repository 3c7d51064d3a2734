/* SYSTEM.CNF parser. */
#include "cnf.h"
#include "../common/layout.h"

static const char k_default_boot[] = "cdrom:\\PSX.EXE;1";

/* Run this before cnf_parse, which leaves a field alone when its key is absent and then
   range-checks all of them. The has_ flags start at 0, so a caller can tell a default from a value
   the file gave. */
void cnf_defaults(boot_conf *c) {
  u32 i = 0;
  for (; k_default_boot[i]; i++) c->boot[i] = k_default_boot[i];
  c->boot[i] = 0;
  c->tcb = DEFAULT_TCB;
  c->event = DEFAULT_EVCB;
  c->stack = DEFAULT_STACK;
  c->has_boot = c->has_tcb = c->has_event = c->has_stack = 0;
}

static int is_blank(char ch) { return ch == ' ' || ch == '\t'; }
static int is_eol(char ch) { return ch == '\n' || ch == '\r'; }
static int upper(int ch) { return ch >= 'a' && ch <= 'z' ? ch - 32 : ch; }

/* Only k is folded to upper case, so name must be given in capitals. The final test demands that
   both end together: "TC" stops with a letter of "TCB" left over, and "TCBX" stops at i = 3 with n
   = 4, so neither matches. */
static int key_is(const char *k, u32 n, const char *name) {
  u32 i = 0;
  for (; i < n && name[i]; i++)
    if (upper(k[i]) != name[i]) return 0;
  return i == n && !name[i];
}

/* 1 to 8 hexadecimal digits, optionally after 0x. */
static int parse_hex(const char *s, u32 n, u32 *out) {
  if (n >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2, n -= 2;
  /* The prefix is already gone here, so a bare "0x" counts as empty and fails. Eight digits fill
     32 bits exactly, so the shift below loses none. */
  if (n == 0 || n > 8) return 0;
  u32 v = 0;
  for (u32 i = 0; i < n; i++) {
    int ch = upper(s[i]);
    u32 d;
    if (ch >= '0' && ch <= '9') d = (u32)(ch - '0');
    else if (ch >= 'A' && ch <= 'F') d = (u32)(ch - 'A' + 10);
    else return 0;
    v = v << 4 | d;
  }
  *out = v;
  return 1;
}

/* A stack top in RAM above the kernel's area, word-aligned, in KUSEG,
   KSEG0 or KSEG1. */
static int stack_ok(u32 sp) {
  u32 seg = sp >> 29, phys = sp & 0x1FFFFFFF;
  /* 0x801FFF00 gives segment 4 and physical 0x1FFF00. The end of RAM itself is accepted because a
     stack grows down from its top. */
  return (seg == 0 || seg == 4 || seg == 5) && (sp & 3) == 0 &&
         phys > (PROGRAM_RAM & 0x1FFFFFFF) && phys <= (RAM_END & 0x1FFFFFFF);
}

int cnf_parse(const char *text, u32 len, boot_conf *c) {
  u32 i = 0;
  while (i < len && text[i]) {
    u32 line_end = i;
    while (line_end < len && text[line_end] && !is_eol(text[line_end])) line_end++;
    u32 p = i;
    /* Moving i to the next line before this one is examined lets the continue below skip a line
       without looping on it forever. */
    i = line_end;
    while (i < len && is_eol(text[i])) i++;

    while (p < line_end && is_blank(text[p])) p++;
    const char *key = text + p;
    while (p < line_end && !is_blank(text[p]) && text[p] != '=') p++;
    u32 key_len = (u32)(text + p - key);
    while (p < line_end && is_blank(text[p])) p++;
    if (p >= line_end || text[p] != '=') continue; /* not an assignment */
    p++;
    while (p < line_end && is_blank(text[p])) p++;
    const char *val = text + p;
    u32 val_len = line_end - p;
    while (val_len && is_blank(val[val_len - 1])) val_len--;

    if (key_is(key, key_len, "BOOT")) {
      u32 n = 0;
      while (n < val_len && !is_blank(val[n])) n++;
      if (n == 0) return CNF_ERR_NO_BOOT;
      /* The longest path is 127 bytes, which leaves room for the closing zero. */
      if (n >= CNF_PATH_MAX) return CNF_ERR_PATH_LONG;
      for (u32 k = 0; k < n; k++) c->boot[k] = val[k];
      c->boot[n] = 0;
      c->has_boot = 1;
    } else if (key_is(key, key_len, "TCB")) {
      if (!parse_hex(val, val_len, &c->tcb)) return CNF_ERR_BAD_VALUE;
      c->has_tcb = 1;
    } else if (key_is(key, key_len, "EVENT")) {
      if (!parse_hex(val, val_len, &c->event)) return CNF_ERR_BAD_VALUE;
      c->has_event = 1;
    } else if (key_is(key, key_len, "STACK")) {
      if (!parse_hex(val, val_len, &c->stack)) return CNF_ERR_BAD_VALUE;
      c->has_stack = 1;
    }
  }
  /* The default path in c->boot does not count: a text without a BOOT line fails even after
     cnf_defaults. */
  if (!c->has_boot) return CNF_ERR_NO_BOOT;
  /* Ranges are checked after the last line, so when a key is repeated only its final value has to
     be in range. */
  if (c->tcb < 1 || c->tcb > TCB_MAX || c->event < 1 || c->event > EVCB_MAX ||
      !stack_ok(c->stack))
    return CNF_ERR_RANGE;
  return CNF_OK;
}

const char *cnf_error_text(int err) {
  switch (err) {
    case CNF_OK: return "ok";
    case CNF_ERR_NO_BOOT: return "no BOOT line";
    case CNF_ERR_BAD_VALUE: return "value is not hexadecimal";
    case CNF_ERR_RANGE: return "TCB, EVENT or STACK out of range";
    case CNF_ERR_PATH_LONG: return "BOOT path too long";
    default: return "unknown error";
  }
}
