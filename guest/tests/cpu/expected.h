/* The CPU test's expected result words, computed on the host from the
   inputs in cases.h with the R3000's rules. Plain C99 (C++ includes it
   too); nothing here runs on the guest. */
#ifndef KV_CPU_EXPECTED_H
#define KV_CPU_EXPECTED_H

#include "cases.h"

/* The branch group (cpu_asm.S), in result order. */
static const u32 cpu_expected_branch[] = {
    1,          /* taken BEQ: delay slot run, next instruction skipped */
    0x11,       /* BNE not taken: delay slot and fall-through */
    3, 4, 1, 6, /* BLEZ, BGTZ, BLTZ, BGEZ taken for -1 (bit 0), 0 (bit 1), 1 (bit 2) */
    8,          /* BLTZAL not taken still links pc + 8 */
    0x108,      /* BGEZAL taken: link pc + 8, target reached */
    0x12345680, /* JAL links pc + 8; the callee returned 0x12345678 */
    0x00550008, /* JALR rd = t3 links t3 = pc + 8 and leaves ra (0x55) alone */
    0,          /* register 0 stays 0 */
    0x12345678, /* MTHI, MFHI */
    0x9ABCDEF0, /* MTLO, MFLO */
};

/* The load-delay group, run from kernel-area RAM. */
static const u32 cpu_expected_delay[] = {
    0x22222222, /* the instruction after LW sees the old value */
    0x11111111, /* the one after that sees the loaded value */
    0x11111111, /* a write in the delay slot is replaced by the load */
    0x44BBCCDD, /* after LWL, LWR: the next instruction sees the LWL merge */
    0x44332211, /* and the one after it the whole unaligned word */
    0x5A5A5A5A, /* a store in the delay slot stores the old value */
};

static inline u32 cpu_ref_rr(int op, u32 a, u32 b) {
  switch (op) {
    case CPU_RR_ADDU: return a + b;
    case CPU_RR_SUBU: return a - b;
    case CPU_RR_AND: return a & b;
    case CPU_RR_OR: return a | b;
    case CPU_RR_XOR: return a ^ b;
    case CPU_RR_NOR: return ~(a | b);
    case CPU_RR_SLT: return (s32)a < (s32)b;
    case CPU_RR_SLTU: return a < b;
    case CPU_RR_SLLV: return a << (b & 31);
    case CPU_RR_SRLV: return a >> (b & 31);
    case CPU_RR_SRAV: return (u32)((s32)a >> (b & 31));
  }
  return 0;
}

static inline void cpu_ref_md(int op, u32 a, u32 b, u32 *hi, u32 *lo) {
  switch (op) {
    case CPU_MD_MULT: {
      int64_t p = (int64_t)(s32)a * (int64_t)(s32)b;
      *hi = (u32)((uint64_t)p >> 32);
      *lo = (u32)p;
      return;
    }
    case CPU_MD_MULTU: {
      uint64_t p = (uint64_t)a * b;
      *hi = (u32)(p >> 32);
      *lo = (u32)p;
      return;
    }
    case CPU_MD_DIV:
      if (b == 0) {
        *hi = a;
        *lo = (s32)a < 0 ? 1u : 0xFFFFFFFFu;
      } else if (a == 0x80000000u && b == 0xFFFFFFFFu) {
        *hi = 0;
        *lo = 0x80000000u;
      } else {
        *hi = (u32)((s32)a % (s32)b);
        *lo = (u32)((s32)a / (s32)b);
      }
      return;
    default:
      *hi = b ? a % b : a;
      *lo = b ? a / b : 0xFFFFFFFFu;
      return;
  }
}

static inline u32 cpu_ref_im(int op, u32 a) {
  switch (op) {
    case CPU_IM_ADDIU_NEG: return a - 1;
    case CPU_IM_ADDIU_POS: return a + 0x7FFF;
    case CPU_IM_SLTI: return (s32)a < -1;
    case CPU_IM_SLTI_POS: return (s32)a < 0x20;
    case CPU_IM_SLTIU: return a < 0xFFFF8000u;
    case CPU_IM_SLTIU_POS: return a < 0x20u;
    case CPU_IM_ANDI: return a & 0x8F0Fu;
    case CPU_IM_ORI: return a | 0x8001u;
    case CPU_IM_XORI: return a ^ 0xFFFFu;
    case CPU_IM_SLL1: return a << 1;
    case CPU_IM_SLL31: return a << 31;
    case CPU_IM_SRL1: return a >> 1;
    case CPU_IM_SRL31: return a >> 31;
    case CPU_IM_SRA1: return (u32)((s32)a >> 1);
    case CPU_IM_SRA31: return (u32)((s32)a >> 31);
  }
  return 0;
}

static inline u8 cpu_ref_mem_byte(u32 k) { return (u8)(cpu_mem_words[k / 4] >> (8 * (k % 4))); }
static inline u32 cpu_ref_lwl(u32 rt, u32 w, u32 k) {
  return k == 3 ? w : (rt & (0x00FFFFFFu >> (8 * k))) | (w << (8 * (3 - k)));
}
static inline u32 cpu_ref_lwr(u32 rt, u32 w, u32 k) {
  return k == 0 ? w : (rt & (0xFFFFFF00u << (8 * (3 - k)))) | (w >> (8 * k));
}
static inline u32 cpu_ref_swl(u32 m, u32 v, u32 k) {
  return k == 3 ? v : (m & (0xFFFFFF00u << (8 * k))) | (v >> (8 * (3 - k)));
}
static inline u32 cpu_ref_swr(u32 m, u32 v, u32 k) {
  return k == 0 ? v : (m & (0x00FFFFFFu >> (8 * (3 - k)))) | (v << (8 * k));
}

/* Fills out[] with the whole expected sequence; returns its length (at
   most cap words are written). */
static inline u32 cpu_expected(u32 *out, u32 cap) {
  u32 n = 0;
#define CPU_PUT(v) do { u32 v_ = (v); if (n < cap) out[n] = v_; n++; } while (0)
  for (u32 i = 0; i < CPU_OPERAND_COUNT; i++)
    for (u32 j = 0; j < CPU_OPERAND_COUNT; j++)
      for (int op = 0; op < CPU_RR_COUNT; op++) CPU_PUT(cpu_ref_rr(op, cpu_operands[i], cpu_operands[j]));
  for (u32 i = 0; i < CPU_OPERAND_COUNT; i++)
    for (u32 j = 0; j < CPU_OPERAND_COUNT; j++)
      for (int op = 0; op < CPU_MD_COUNT; op++) {
        u32 hi, lo;
        cpu_ref_md(op, cpu_operands[i], cpu_operands[j], &hi, &lo);
        CPU_PUT(hi);
        CPU_PUT(lo);
      }
  for (u32 i = 0; i < CPU_OPERAND_COUNT; i++)
    for (int op = 0; op < CPU_IM_COUNT; op++) CPU_PUT(cpu_ref_im(op, cpu_operands[i]));
  for (u32 i = 0; i < CPU_ADD_PAIR_COUNT; i++) {
    u32 a = cpu_add_pairs[i][0], b = cpu_add_pairs[i][1];
    CPU_PUT(a + b);
    CPU_PUT(a - b);
    CPU_PUT(b + (u32)CPU_ADDI_IMM);
  }
  for (u32 k = 0; k < 8; k++) {
    u8 b = cpu_ref_mem_byte(k);
    CPU_PUT((u32)(s32)(s8)b);
    CPU_PUT(b);
  }
  for (u32 k = 0; k < 8; k += 2) {
    u16 h = (u16)(cpu_ref_mem_byte(k) | cpu_ref_mem_byte(k + 1) << 8);
    CPU_PUT((u32)(s32)(s16)h);
    CPU_PUT(h);
  }
  for (u32 k = 0; k < 4; k++) {
    CPU_PUT(cpu_ref_lwl(CPU_MEM_REG_INIT, cpu_mem_words[0], k));
    CPU_PUT(cpu_ref_lwr(CPU_MEM_REG_INIT, cpu_mem_words[0], k));
  }
  for (u32 k = 1; k < 4; k++) {
    u32 w = 0;
    for (u32 i = 0; i < 4; i++) w |= (u32)cpu_ref_mem_byte(k + i) << (8 * i);
    CPU_PUT(w);
  }
  for (u32 k = 0; k < 4; k++) {
    CPU_PUT(cpu_ref_swl(cpu_mem_words[0], CPU_STORE_VALUE, k));
    CPU_PUT(cpu_ref_swr(cpu_mem_words[0], CPU_STORE_VALUE, k));
  }
  for (u32 k = 0; k < 4; k++)
    CPU_PUT((cpu_mem_words[0] & ~(0xFFu << (8 * k))) | (CPU_STORE_VALUE & 0xFFu) << (8 * k));
  for (u32 k = 0; k < 4; k += 2)
    CPU_PUT((cpu_mem_words[0] & ~(0xFFFFu << (8 * k))) | (CPU_STORE_VALUE & 0xFFFFu) << (8 * k));
  for (u32 i = 0; i < sizeof cpu_expected_branch / sizeof cpu_expected_branch[0]; i++)
    CPU_PUT(cpu_expected_branch[i]);
  for (u32 i = 0; i < sizeof cpu_expected_delay / sizeof cpu_expected_delay[0]; i++)
    CPU_PUT(cpu_expected_delay[i]);
#undef CPU_PUT
  return n;
}

#endif
