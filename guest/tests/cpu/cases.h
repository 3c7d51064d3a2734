/* Inputs of the CPU test program, shared with the host code that computes
   the expected results (expected.h). */
#ifndef KV_CPU_CASES_H
#define KV_CPU_CASES_H

#include "../../lib/types.h"

/* Operands: every ordered pair (a, b) goes through the register-register
   operations, the multiplies and the divides; every single one through
   the immediate forms. Zero, one, the sign boundaries, shift amounts
   beyond 31 and divisors 0 and -1 are all here. */
static const u32 cpu_operands[] = {
    0x00000000u, 0x00000001u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x80000001u,
    0x12345678u, 0xFFFF8000u, 0x0000FFFFu, 0xFFFFFFF9u, 0x00000020u, 0x0000001Fu,
};
#define CPU_OPERAND_COUNT (sizeof cpu_operands / sizeof cpu_operands[0])

/* Register-register operations, in result order. ADD and SUB are left out
   here: operands that overflow would trap on the console. */
enum {
  CPU_RR_ADDU, CPU_RR_SUBU, CPU_RR_AND, CPU_RR_OR, CPU_RR_XOR, CPU_RR_NOR,
  CPU_RR_SLT, CPU_RR_SLTU, CPU_RR_SLLV, CPU_RR_SRLV, CPU_RR_SRAV,
  CPU_RR_COUNT
};

/* Multiply and divide: each gives hi, then lo. */
enum { CPU_MD_MULT, CPU_MD_MULTU, CPU_MD_DIV, CPU_MD_DIVU, CPU_MD_COUNT };

/* Immediate forms with the immediate each one uses, in result order. */
enum {
  CPU_IM_ADDIU_NEG,  /* addiu rt, rs, -1 */
  CPU_IM_ADDIU_POS,  /* addiu rt, rs, 0x7FFF */
  CPU_IM_SLTI,       /* slti rt, rs, -1 */
  CPU_IM_SLTI_POS,   /* slti rt, rs, 0x20 */
  CPU_IM_SLTIU,      /* sltiu rt, rs, -0x8000: compares with 0xFFFF8000 */
  CPU_IM_SLTIU_POS,  /* sltiu rt, rs, 0x20 */
  CPU_IM_ANDI,       /* andi rt, rs, 0x8F0F: zero-extended */
  CPU_IM_ORI,        /* ori rt, rs, 0x8001 */
  CPU_IM_XORI,       /* xori rt, rs, 0xFFFF */
  CPU_IM_SLL1,       /* sll rd, rt, 1 */
  CPU_IM_SLL31,      /* sll rd, rt, 31 */
  CPU_IM_SRL1,       /* srl rd, rt, 1 */
  CPU_IM_SRL31,      /* srl rd, rt, 31 */
  CPU_IM_SRA1,       /* sra rd, rt, 1 */
  CPU_IM_SRA31,      /* sra rd, rt, 31 */
  CPU_IM_COUNT
};

/* ADD and SUB of a and b, and ADDI of b and CPU_ADDI_IMM, none of which
   overflows. */
static const u32 cpu_add_pairs[][2] = {
    {0x7FFFFFFEu, 0x00000001u}, {0x80000001u, 0xFFFFFFFFu}, {0x00000005u, 0xFFFFFFF9u},
    {0x40000000u, 0x3FFFFFFFu}, {0xC0000000u, 0xC0000000u},
};
#define CPU_ADD_PAIR_COUNT (sizeof cpu_add_pairs / sizeof cpu_add_pairs[0])
#define CPU_ADDI_IMM (-0x1234)

/* Memory operands of the loads and stores: eight bytes, word aligned. */
static const u32 cpu_mem_words[2] = {0x83828180u, 0x07F6E5D4u};
#define CPU_MEM_REG_INIT 0xAABBCCDDu /* register value merged by LWL/LWR */
#define CPU_STORE_VALUE  0x11223344u /* stored by SWL/SWR/SB/SH */

#endif
