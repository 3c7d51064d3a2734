/* CPU test: the R3000's integer instructions over a table of operands,
   loads and stores at every alignment, branches and links (cpu_asm.S), and
   the load delay slot in kernel-area code. Each result word goes to the
   result block in a fixed order; expected.h computes the same sequence on
   the host. */
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "cases.h"

/* cpu_asm.S */
void cpu_branch_tests(u32 *out);
u32 cpu_branch_result_count(void);
extern const u32 cpu_delay_routine[], cpu_delay_routine_end[];

#define RR(insn, a, b) ({ u32 r_; __asm__(insn " %0, %1, %2" : "=r"(r_) : "r"(a), "r"(b)); r_; })
#define IM(insn, a, imm) ({ u32 r_; __asm__(insn " %0, %1, %2" : "=r"(r_) : "r"(a), "i"(imm)); r_; })

static u32 rr(int op, u32 a, u32 b) {
  switch (op) {
    case CPU_RR_ADDU: return RR("addu", a, b);
    case CPU_RR_SUBU: return RR("subu", a, b);
    case CPU_RR_AND: return RR("and", a, b);
    case CPU_RR_OR: return RR("or", a, b);
    case CPU_RR_XOR: return RR("xor", a, b);
    case CPU_RR_NOR: return RR("nor", a, b);
    case CPU_RR_SLT: return RR("slt", a, b);
    case CPU_RR_SLTU: return RR("sltu", a, b);
    /* The variable shifts take the amount from the second operand. */
    case CPU_RR_SLLV: { u32 r; __asm__("sllv %0, %1, %2" : "=r"(r) : "r"(a), "r"(b)); return r; }
    case CPU_RR_SRLV: { u32 r; __asm__("srlv %0, %1, %2" : "=r"(r) : "r"(a), "r"(b)); return r; }
    case CPU_RR_SRAV: { u32 r; __asm__("srav %0, %1, %2" : "=r"(r) : "r"(a), "r"(b)); return r; }
  }
  return 0;
}

static void md(int op, u32 a, u32 b, u32 *hi, u32 *lo) {
  u32 h, l;
  switch (op) {
    case CPU_MD_MULT: __asm__("mult %2, %3\n\tmfhi %0\n\tmflo %1" : "=r"(h), "=r"(l) : "r"(a), "r"(b)); break;
    case CPU_MD_MULTU: __asm__("multu %2, %3\n\tmfhi %0\n\tmflo %1" : "=r"(h), "=r"(l) : "r"(a), "r"(b)); break;
    /* "div $0, ..." is the bare instruction, without the assembler's
       divide-by-zero check. */
    case CPU_MD_DIV: __asm__("div $0, %2, %3\n\tmfhi %0\n\tmflo %1" : "=r"(h), "=r"(l) : "r"(a), "r"(b)); break;
    default: __asm__("divu $0, %2, %3\n\tmfhi %0\n\tmflo %1" : "=r"(h), "=r"(l) : "r"(a), "r"(b)); break;
  }
  *hi = h;
  *lo = l;
}

static u32 im(int op, u32 a) {
  switch (op) {
    case CPU_IM_ADDIU_NEG: return IM("addiu", a, -1);
    case CPU_IM_ADDIU_POS: return IM("addiu", a, 0x7FFF);
    case CPU_IM_SLTI: return IM("slti", a, -1);
    case CPU_IM_SLTI_POS: return IM("slti", a, 0x20);
    case CPU_IM_SLTIU: return IM("sltiu", a, -0x8000);
    case CPU_IM_SLTIU_POS: return IM("sltiu", a, 0x20);
    case CPU_IM_ANDI: return IM("andi", a, 0x8F0F);
    case CPU_IM_ORI: return IM("ori", a, 0x8001);
    case CPU_IM_XORI: return IM("xori", a, 0xFFFF);
    case CPU_IM_SLL1: return IM("sll", a, 1);
    case CPU_IM_SLL31: return IM("sll", a, 31);
    case CPU_IM_SRL1: return IM("srl", a, 1);
    case CPU_IM_SRL31: return IM("srl", a, 31);
    case CPU_IM_SRA1: return IM("sra", a, 1);
    case CPU_IM_SRA31: return IM("sra", a, 31);
  }
  return 0;
}

static u32 s_mem[2] __attribute__((aligned(8)));

static void load_store_tests(void) {
  volatile u8 *m = (volatile u8 *)s_mem;
  s_mem[0] = cpu_mem_words[0];
  s_mem[1] = cpu_mem_words[1];
  /* Sign- and zero-extending byte and halfword loads at every offset. */
  for (u32 k = 0; k < 8; k++) {
    u32 b, bu;
    __asm__ volatile("lb %0, 0(%2)\n\tlbu %1, 0(%2)" : "=&r"(b), "=r"(bu) : "r"(m + k));
    res_put(b);
    res_put(bu);
  }
  for (u32 k = 0; k < 8; k += 2) {
    u32 h, hu;
    __asm__ volatile("lh %0, 0(%2)\n\tlhu %1, 0(%2)" : "=&r"(h), "=r"(hu) : "r"(m + k));
    res_put(h);
    res_put(hu);
  }
  /* LWL and LWR alone at every offset, merging into a known register. */
  for (u32 k = 0; k < 4; k++) {
    u32 l = CPU_MEM_REG_INIT, r = CPU_MEM_REG_INIT;
    __asm__ volatile("lwl %0, 0(%2)\n\tlwr %1, 0(%2)" : "+&r"(l), "+r"(r) : "r"(m + k));
    res_put(l);
    res_put(r);
  }
  /* The unaligned word at offsets 1-3: LWL at +3, then LWR at +0. */
  for (u32 k = 1; k < 4; k++) {
    u32 w = CPU_MEM_REG_INIT;
    __asm__ volatile("lwl %0, 3(%1)\n\tlwr %0, 0(%1)" : "+r"(w) : "r"(m + k));
    res_put(w);
  }
  /* SWL and SWR at every offset into the first word. */
  for (u32 k = 0; k < 4; k++) {
    s_mem[0] = cpu_mem_words[0];
    __asm__ volatile("swl %0, 0(%1)" ::"r"(CPU_STORE_VALUE), "r"(m + k) : "memory");
    res_put(s_mem[0]);
    s_mem[0] = cpu_mem_words[0];
    __asm__ volatile("swr %0, 0(%1)" ::"r"(CPU_STORE_VALUE), "r"(m + k) : "memory");
    res_put(s_mem[0]);
  }
  /* SB at every offset, SH at both. */
  for (u32 k = 0; k < 4; k++) {
    s_mem[0] = cpu_mem_words[0];
    __asm__ volatile("sb %0, 0(%1)" ::"r"(CPU_STORE_VALUE), "r"(m + k) : "memory");
    res_put(s_mem[0]);
  }
  for (u32 k = 0; k < 4; k += 2) {
    s_mem[0] = cpu_mem_words[0];
    __asm__ volatile("sh %0, 0(%1)" ::"r"(CPU_STORE_VALUE), "r"(m + k) : "memory");
    res_put(s_mem[0]);
  }
}

/* The load delay, shown by a routine copied into the kernel's first 64 KiB
   (the boot loader's area, free once a program runs) and run uncached
   through KSEG1, so that no instruction-cache flush is needed. */
#define DELAY_ROUTINE_RAM 0x8000F000u
#define DELAY_ROUTINE_RUN 0xA000F000u

static void delay_tests(void) {
  static u32 data[4] = {0x11111111u, 0x33221100u, 0x77665544u, 0};
  u32 out[8];
  volatile u32 *dst = (volatile u32 *)DELAY_ROUTINE_RAM;
  u32 n = (u32)(cpu_delay_routine_end - cpu_delay_routine);
  for (u32 i = 0; i < n; i++) dst[i] = cpu_delay_routine[i];
  void (*routine)(const u32 *, u32 *) = (void (*)(const u32 *, u32 *))DELAY_ROUTINE_RUN;
  routine(data, out);
  for (u32 i = 0; i < 6; i++) res_put(out[i]);
}

int main(void) {
  res_begin(RESULT_ID('C', 'P', 'U', ' '));
  printf("test cpu: start\n");

  for (u32 i = 0; i < CPU_OPERAND_COUNT; i++)
    for (u32 j = 0; j < CPU_OPERAND_COUNT; j++)
      for (int op = 0; op < CPU_RR_COUNT; op++) res_put(rr(op, cpu_operands[i], cpu_operands[j]));

  for (u32 i = 0; i < CPU_OPERAND_COUNT; i++)
    for (u32 j = 0; j < CPU_OPERAND_COUNT; j++)
      for (int op = 0; op < CPU_MD_COUNT; op++) {
        u32 hi, lo;
        md(op, cpu_operands[i], cpu_operands[j], &hi, &lo);
        res_put(hi);
        res_put(lo);
      }

  for (u32 i = 0; i < CPU_OPERAND_COUNT; i++)
    for (int op = 0; op < CPU_IM_COUNT; op++) res_put(im(op, cpu_operands[i]));

  for (u32 i = 0; i < CPU_ADD_PAIR_COUNT; i++) {
    u32 a = cpu_add_pairs[i][0], b = cpu_add_pairs[i][1];
    res_put(RR("add", a, b));
    res_put(RR("sub", a, b));
    res_put(IM("addi", b, CPU_ADDI_IMM));
  }

  load_store_tests();

  u32 branch[64];
  u32 nb = cpu_branch_result_count();
  cpu_branch_tests(branch);
  for (u32 i = 0; i < nb; i++) res_put(branch[i]);

  delay_tests();

  printf("test cpu: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
