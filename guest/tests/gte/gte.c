/* GTE test: the register file's read and write rules, then every command
   on fixed inputs (cases.h), with all data registers and FLAG read back
   after each. The host computes the expected words with gte_ref.h. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "cases.h"

#define REG_CASES(X) \
  X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) \
  X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31)

/* Moves to and from the GTE; the nops cover the transfer delay. */
static void mtc2(u32 reg, u32 v) {
  switch (reg) {
#define MT(n) case n: __asm__ volatile("mtc2 %0, $" #n "\n\tnop\n\tnop" ::"r"(v)); break;
    REG_CASES(MT)
#undef MT
  }
}
static u32 mfc2(u32 reg) {
  u32 v = 0;
  switch (reg) {
#define MF(n) case n: __asm__ volatile("mfc2 %0, $" #n "\n\tnop" : "=r"(v)); break;
    REG_CASES(MF)
#undef MF
  }
  return v;
}
static void ctc2(u32 reg, u32 v) {
  switch (reg) {
#define CT(n) case n: __asm__ volatile("ctc2 %0, $" #n "\n\tnop\n\tnop" ::"r"(v)); break;
    REG_CASES(CT)
#undef CT
  }
}
static u32 cfc2(u32 reg) {
  u32 v = 0;
  switch (reg) {
#define CF(n) case n: __asm__ volatile("cfc2 %0, $" #n "\n\tnop" : "=r"(v)); break;
    REG_CASES(CF)
#undef CF
  }
  return v;
}

/* Runs a command; the CPU waits for the GTE on the next move from it. */
static void command(u32 index) {
  switch (index) {
#define RUN(name, word) \
  case GTE_C_##name: __asm__ volatile("nop\n\tnop\n\t.word %0\n\tnop\n\tnop" ::"i"(0x4A000000u | (word))); break;
    GTE_COMMANDS(RUN)
#undef RUN
  }
}

int main(void) {
  res_begin(RESULT_ID('G', 'T', 'E', ' '));
  printf("test gte: start\n");
  cop0_set_sr(cop0_get_sr() | 0x40000000u); /* COP2 usable */

  for (u32 i = 0; i < GTE_REG_OP_COUNT; i++) {
    const gte_reg_op *o = &gte_reg_ops[i];
    switch (o->op) {
      case GTE_OP_MTC2: mtc2(o->reg, o->value); break;
      case GTE_OP_MFC2: res_put(mfc2(o->reg)); break;
      case GTE_OP_CTC2: ctc2(o->reg, o->value); break;
      default: res_put(cfc2(o->reg)); break;
    }
  }

  for (u32 c = 0; c < GTE_CASE_COUNT; c++) {
    const gte_case *k = &gte_cases[c];
    for (u32 r = 0; r < 31; r++) ctc2(r, gte_ctrl_sets[k->ctrl_set][r]);
    for (u32 i = 0; i < 3; i++) {
      mtc2(2 * i, (u32)(u16)k->v[i][0] | (u32)(u16)k->v[i][1] << 16);
      mtc2(2 * i + 1, (u32)(s32)k->v[i][2]);
    }
    mtc2(6, k->rgbc);
    mtc2(7, 0);
    for (u32 i = 0; i < 4; i++) mtc2(8 + i, (u32)(s32)k->ir[i]);
    for (u32 i = 0; i < 3; i++) mtc2(12 + i, k->sxy[i]);
    for (u32 i = 0; i < 4; i++) mtc2(16 + i, k->sz[i]);
    for (u32 i = 0; i < 3; i++) mtc2(20 + i, k->rgb[i]);
    for (u32 i = 0; i < 4; i++) mtc2(24 + i, (u32)k->mac[i]);
    mtc2(30, 0);
    command(k->command);
    for (u32 r = 0; r < 32; r++) res_put(mfc2(r));
    res_put(cfc2(31));
  }

  printf("test gte: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
