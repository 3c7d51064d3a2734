/* The GTE test's expected result words, computed on the host with the
   reference model from the inputs in cases.h. Plain C99. */
#ifndef KV_GTE_EXPECTED_H
#define KV_GTE_EXPECTED_H

#include "cases.h"
#include "gte_ref.h"

#include <string.h>

static const u32 gte_command_words[] = {
#define GTE_WORD(name, word) (word),
    GTE_COMMANDS(GTE_WORD)
#undef GTE_WORD
};

/* Applies one case's inputs to a register file, the way the program does. */
static inline void gte_case_load(gte_ref *g, const gte_case *k) {
  for (unsigned r = 0; r < 31; r++) gte_ref_write_ctrl(g, r, gte_ctrl_sets[k->ctrl_set][r]);
  for (unsigned i = 0; i < 3; i++) {
    gte_ref_write_data(g, 2 * i, (u32)(u16)k->v[i][0] | (u32)(u16)k->v[i][1] << 16);
    gte_ref_write_data(g, 2 * i + 1, (u32)(s32)k->v[i][2]);
  }
  gte_ref_write_data(g, 6, k->rgbc);
  gte_ref_write_data(g, 7, 0);
  for (unsigned i = 0; i < 4; i++) gte_ref_write_data(g, 8 + i, (u32)(s32)k->ir[i]);
  for (unsigned i = 0; i < 3; i++) gte_ref_write_data(g, 12 + i, k->sxy[i]);
  for (unsigned i = 0; i < 4; i++) gte_ref_write_data(g, 16 + i, k->sz[i]);
  for (unsigned i = 0; i < 3; i++) gte_ref_write_data(g, 20 + i, k->rgb[i]);
  for (unsigned i = 0; i < 4; i++) gte_ref_write_data(g, 24 + i, (u32)k->mac[i]);
  gte_ref_write_data(g, 30, 0);
}

/* Fills out[] with the expected sequence; returns its length (at most cap
   words are written). */
static inline u32 gte_expected(u32 *out, u32 cap) {
  u32 n = 0;
#define GTE_PUT(v) do { u32 v_ = (v); if (n < cap) out[n] = v_; n++; } while (0)
  gte_ref g;
  memset(&g, 0, sizeof g);
  for (u32 i = 0; i < GTE_REG_OP_COUNT; i++) {
    const gte_reg_op *o = &gte_reg_ops[i];
    switch (o->op) {
      case GTE_OP_MTC2: gte_ref_write_data(&g, o->reg, o->value); break;
      case GTE_OP_MFC2: GTE_PUT(gte_ref_read_data(&g, o->reg)); break;
      case GTE_OP_CTC2: gte_ref_write_ctrl(&g, o->reg, o->value); break;
      default: GTE_PUT(gte_ref_read_ctrl(&g, o->reg)); break;
    }
  }
  for (u32 c = 0; c < GTE_CASE_COUNT; c++) {
    gte_case_load(&g, &gte_cases[c]);
    gte_ref_execute(&g, gte_command_words[gte_cases[c].command]);
    for (unsigned r = 0; r < 32; r++) GTE_PUT(gte_ref_read_data(&g, r));
    GTE_PUT(gte_ref_read_ctrl(&g, 31));
  }
#undef GTE_PUT
  return n;
}

#endif
