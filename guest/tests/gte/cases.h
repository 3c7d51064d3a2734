/* Inputs of the GTE test program, shared with the host, which computes
   the expected results with the reference model in gte_ref.h. */
#ifndef KV_GTE_CASES_H
#define KV_GTE_CASES_H

#include "../../lib/types.h"

/* Command words (the low 25 bits of the COP2 instruction). */
#define GTE_CMD(fn, sf, lm, mx, v, cv) \
  ((u32)(fn) | (u32)(sf) << 19 | (u32)(lm) << 10 | (u32)(mx) << 17 | (u32)(v) << 15 | (u32)(cv) << 13)

/* The commands the cases use, as X(name, command word). */
#define GTE_COMMANDS(X)                        \
  X(RTPS, GTE_CMD(0x01, 1, 0, 0, 0, 0))        \
  X(RTPS_SF0_LM, GTE_CMD(0x01, 0, 1, 0, 0, 0)) \
  X(RTPT, GTE_CMD(0x30, 1, 0, 0, 0, 0))        \
  X(NCLIP, GTE_CMD(0x06, 0, 0, 0, 0, 0))       \
  X(AVSZ3, GTE_CMD(0x2D, 0, 0, 0, 0, 0))       \
  X(AVSZ4, GTE_CMD(0x2E, 0, 0, 0, 0, 0))       \
  X(NCDS, GTE_CMD(0x13, 1, 1, 0, 0, 0))        \
  X(NCDT, GTE_CMD(0x16, 1, 1, 0, 0, 0))        \
  X(NCCS, GTE_CMD(0x1B, 1, 1, 0, 0, 0))        \
  X(NCCT, GTE_CMD(0x3F, 1, 1, 0, 0, 0))        \
  X(NCS, GTE_CMD(0x1E, 1, 1, 0, 0, 0))         \
  X(NCT, GTE_CMD(0x20, 1, 1, 0, 0, 0))         \
  X(CC, GTE_CMD(0x1C, 1, 1, 0, 0, 0))          \
  X(CDP, GTE_CMD(0x14, 1, 1, 0, 0, 0))         \
  X(DPCS, GTE_CMD(0x10, 1, 0, 0, 0, 0))        \
  X(DPCT, GTE_CMD(0x2A, 1, 0, 0, 0, 0))        \
  X(INTPL, GTE_CMD(0x11, 1, 0, 0, 0, 0))       \
  X(DCPL, GTE_CMD(0x29, 1, 1, 0, 0, 0))        \
  X(SQR, GTE_CMD(0x28, 1, 0, 0, 0, 0))         \
  X(SQR_SF0, GTE_CMD(0x28, 0, 0, 0, 0, 0))     \
  X(OP, GTE_CMD(0x0C, 1, 0, 0, 0, 0))          \
  X(GPF, GTE_CMD(0x3D, 1, 0, 0, 0, 0))         \
  X(GPL, GTE_CMD(0x3E, 1, 0, 0, 0, 0))         \
  X(MVMVA_RT_V0_TR, GTE_CMD(0x12, 1, 0, 0, 0, 0)) \
  X(MVMVA_L_IR_BK_SF0, GTE_CMD(0x12, 0, 0, 1, 3, 1)) \
  X(MVMVA_LR_V1_FC, GTE_CMD(0x12, 1, 1, 2, 1, 2)) \
  X(MVMVA_ZERO_V2_NONE, GTE_CMD(0x12, 1, 0, 3, 2, 3))

/* Numbers the commands in list order, so GTE_C_RTPS is 0, GTE_C_RTPS_SF0_LM is 1 and GTE_C_RTPT is
   2. The host expands the same list into gte_command_words and indexes it with these numbers,
   while the guest uses them as switch labels, so both follow a reordered or extended list without
   further edits. */
#define GTE_ENUM(name, word) GTE_C_##name,
enum { GTE_COMMANDS(GTE_ENUM) GTE_COMMAND_COUNT };
#undef GTE_ENUM

/* Two sets of control registers (words for CTC2 0-30): ordinary
   transforms and lighting, and one that drives every limit. */
static const u32 gte_ctrl_sets[2][31] = {
    {
        0x01000F80, 0xFF80FD00, 0x02000FC0, 0xFE800300, 0x00000F00, /* RT */
        10, (u32)-20, 1200,                                         /* TR */
        0x04000800, 0x0000FC00, 0x03000900, 0x0100FE00, 0x00000C00, /* L */
        0x200, 0x100, 0x80,                                         /* BK */
        0x02001000, 0x03000100, 0x02000C00, 0x01000100, 0x00000800, /* LR */
        0x900, 0x600, 0x300,                                        /* FC */
        160 << 16, 120 << 16, 300, (u32)-0x200, 0x01000000,         /* OFX OFY H DQA DQB */
        0x555, 0x400,                                               /* ZSF3 ZSF4 */
    },
    {
        0x00001000, 0x00000000, 0x00001000, 0x00000000, 0x00001000, /* RT: identity */
        0, 0, 0,
        0x7FFF7FFF, 0x80007FFF, 0x7FFF7FFF, 0x7FFF8000, 0x00007FFF,
        0x7FFFFFFF, (u32)-0x80000000, 0x40000,
        0x7FFF7FFF, 0x7FFF7FFF, 0x80008000, 0x7FFF7FFF, 0x00007FFF,
        (u32)-0x80000, 0x7FFFF, 0x1000,
        0x7F000000, (u32)-0x7F000000, 0, 0x7FFF, 0x7FFFFFFF,
        0x7FFF, (u32)-0x8000,
    },
};

/* One command case: control set, command and the data registers written
   before it (V0-V2, RGBC, IR0-IR3, SXY0-SXY2, SZ0-SZ3, RGB0-RGB2, MAC0-MAC3). */
typedef struct {
  /* Row of gte_ctrl_sets, 0 or 1. The row's 31 words are written again before each case, so a case
     can't inherit control values from the one before it. */
  u8 ctrl_set;
  /* A GTE_C_ index, not the command word itself; being a u8, it limits the command list to 256
     entries. */
  u8 command;
  /* One row per vector as x, y, z. The loaders pack x and y into one register, x in the low half,
     and give z its own: {100, -50, 300} becomes 0xFFCE0064 and 0x0000012C. Rows left out of an
     initializer are zero. */
  s16 v[3][3];
  /* Red is in the low byte and a code in the top byte, which is copied unchanged into each colour
     a command pushes. 0x20804020 means red 0x20, green 0x40, blue 0x80, code 0x20. */
  u32 rgbc;
  /* IR0 comes first, so a case that needs just the vector IR1-IR3 starts with an explicit 0. IR0
     is the blend or scale factor, with 0x1000 as 1.0. */
  s16 ir[4];
  /* Loaded through registers 12-14, which store in place; going through register 15 would shift
     the queue instead. */
  u32 sxy[3];
  /* Oldest depth first. RTPT pushes three new depths, so from {10, 20, 30, 40} only the 40
     survives, and it ends up in SZ0. */
  u16 sz[4];
  /* Input of DPCT, which takes the oldest entry on each of its three passes and pushes the result
     behind the others. */
  u32 rgb[3];
  /* Starts with MAC0, so the {0x100, 0x200, 0x300} of the GPL case puts 0x200 in MAC1, 0x300 in
     MAC2 and 0 in MAC3. */
  s32 mac[4];
} gte_case;

/* Packs a screen point with x in the low half. The cast to u16 removes the sign extension, without
   which a negative x would set the bits of y: GTE_XY(-32768, 32767) is 0x7FFF8000. */
#define GTE_XY(x, y) ((u32)(u16)(s16)(x) | (u32)(u16)(s16)(y) << 16)

/* Results follow row order, and both sides load the full input set for each row, so rows don't
   depend on each other. The first two NCLIP rows hold one triangle in both windings and give 7000
   and -7000; the third spans the whole 16-bit range, 65535 * 65535, to overflow MAC0. */
static const gte_case gte_cases[] = {
    {0, GTE_C_RTPS, {{100, -50, 300}}, 0, {0}, {0}, {0}, {0}, {0}},
    {0, GTE_C_RTPS_SF0_LM, {{-200, 80, -900}}, 0, {0}, {0}, {0}, {0}, {0}},
    {0, GTE_C_RTPT, {{-100, -100, 100}, {100, -100, 100}, {0, 100, -100}}, 0, {0}, {0}, {0}, {0}, {0}},
    {0, GTE_C_RTPT, {{0, 0, -1200}, {30000, 0, -1100}, {0, -30000, -1199}}, 0, {0}, {0}, {10, 20, 30, 40}, {0}, {0}},
    {1, GTE_C_RTPS, {{0, 0, 0}}, 0, {0}, {0}, {0}, {0}, {0}},       /* at the camera, H = 0 */
    {1, GTE_C_RTPS, {{500, 500, -400}}, 0, {0}, {0}, {0}, {0}, {0}}, /* behind it */
    {1, GTE_C_RTPS, {{-300, 200, 700}}, 0, {0}, {0}, {0}, {0}, {0}}, /* H = 0, depth cue overflows */
    {0, GTE_C_NCLIP, {{0}}, 0, {0}, {GTE_XY(10, 10), GTE_XY(100, 20), GTE_XY(30, 90)}, {0}, {0}, {0}},
    {0, GTE_C_NCLIP, {{0}}, 0, {0}, {GTE_XY(10, 10), GTE_XY(30, 90), GTE_XY(100, 20)}, {0}, {0}, {0}},
    {0, GTE_C_NCLIP, {{0}}, 0, {0}, {GTE_XY(-32768, -32768), GTE_XY(32767, -32768), GTE_XY(-32768, 32767)}, {0}, {0}, {0}},
    {0, GTE_C_AVSZ3, {{0}}, 0, {0}, {0}, {100, 200, 300, 400}, {0}, {0}},
    {0, GTE_C_AVSZ4, {{0}}, 0, {0}, {0}, {100, 200, 300, 400}, {0}, {0}},
    {1, GTE_C_AVSZ3, {{0}}, 0, {0}, {0}, {0, 0xFFFF, 0xFFFF, 0xFFFF}, {0}, {0}},
    {1, GTE_C_AVSZ4, {{0}}, 0, {0}, {0}, {1, 2, 3, 4}, {0}, {0}},
    {0, GTE_C_NCDS, {{0x1000, 0, 0}}, 0x20804020, {0x0800}, {0}, {0}, {0}, {0}},
    {0, GTE_C_NCDT, {{0x1000, 0, 0}, {0, 0x1000, 0}, {-0x800, 0x800, 0x800}}, 0x30C0C0C0, {0x0400}, {0}, {0}, {0}, {0}},
    {1, GTE_C_NCDS, {{0x7FFF, 0x7FFF, -0x8000}}, 0x00FFFFFF, {0x1000}, {0}, {0}, {0}, {0}},
    {0, GTE_C_NCCS, {{0x0800, 0x0400, 0x0C00}}, 0x40808080, {0}, {0}, {0}, {0}, {0}},
    {0, GTE_C_NCCT, {{0x1000, 0, 0}, {0, 0x1000, 0}, {0, 0, 0x1000}}, 0x50FF8040, {0}, {0}, {0}, {0}, {0}},
    {0, GTE_C_NCS, {{0x0800, -0x0400, 0x0C00}}, 0x60808080, {0}, {0}, {0}, {0}, {0}},
    {0, GTE_C_NCT, {{0x1000, 0, 0}, {0, 0x1000, 0}, {0, 0, 0x1000}}, 0x70808080, {0}, {0}, {0}, {0}, {0}},
    {0, GTE_C_CC, {{0}}, 0x80406080, {0, 0x0800, 0x0400, 0x0C00}, {0}, {0}, {0}, {0}},
    {0, GTE_C_CDP, {{0}}, 0x90406080, {0x0800, 0x0800, 0x0400, 0x0C00}, {0}, {0}, {0}, {0}},
    {0, GTE_C_DPCS, {{0}}, 0xA0102030, {0x0600}, {0}, {0}, {0}, {0}},
    {0, GTE_C_DPCT, {{0}}, 0xB0000000, {0x0C00}, {0}, {0}, {0x00102030, 0x00405060, 0x00708090}, {0}},
    {0, GTE_C_INTPL, {{0}}, 0xC0000000, {0x0800, 0x0100, 0x0200, 0x0300}, {0}, {0}, {0}, {0}},
    {0, GTE_C_DCPL, {{0}}, 0xD0804020, {0x0400, 0x0800, -0x0400, 0x0C00}, {0}, {0}, {0}, {0}},
    {0, GTE_C_SQR, {{0}}, 0, {0, 0x0800, -0x1000, 0x7FFF}, {0}, {0}, {0}, {0}},
    {0, GTE_C_SQR_SF0, {{0}}, 0, {0, 0x00B5, -0x0100, 0x0200}, {0}, {0}, {0}, {0}},
    {0, GTE_C_OP, {{0}}, 0, {0, 0x0800, -0x0400, 0x0C00}, {0}, {0}, {0}, {0}},
    {0, GTE_C_GPF, {{0}}, 0xE0000000, {0x0800, 0x1000, 0x0800, 0x0400}, {0}, {0}, {0}, {0}},
    {0, GTE_C_GPL, {{0}}, 0xF0000000, {0x0800, 0x1000, 0x0800, 0x0400}, {0}, {0}, {0}, {0x100, 0x200, 0x300}},
    {0, GTE_C_MVMVA_RT_V0_TR, {{100, 200, 300}}, 0, {0}, {0}, {0}, {0}, {0}},
    {1, GTE_C_MVMVA_L_IR_BK_SF0, {{0}}, 0, {0, 0x7FFF, 0x7FFF, -0x8000}, {0}, {0}, {0}, {0}},
    {0, GTE_C_MVMVA_LR_V1_FC, {{0}, {-300, 400, 500}}, 0, {0}, {0}, {0}, {0}, {0}},
    {0, GTE_C_MVMVA_ZERO_V2_NONE, {{0}, {0}, {1, 2, 3}}, 0, {0}, {0}, {0}, {0}, {0}},
};
/* Taken from the array, so the loops of host and guest follow when a row is added; each row adds
   GTE_CASE_WORDS result words. */
#define GTE_CASE_COUNT (sizeof gte_cases / sizeof gte_cases[0])

/* Register file checks: writes and reads in order; every read gives a
   result word. */
enum { GTE_OP_MTC2, GTE_OP_MFC2, GTE_OP_CTC2, GTE_OP_CFC2 };
/* One step of the register check. Steps run on the state left by earlier steps, unlike the command
   cases. */
typedef struct {
  /* reg is 0-31 and names a data or a control register depending on op. */
  u8 op, reg;
  /* Used by the two write operations; reads ignore it and the table gives 0 there. */
  u32 value;
} gte_reg_op;

/* The order matters. After 1, 2 and 3 go to registers 12-14, the write of 4 to register 15 shifts
   the queue, so 12-15 read back as 2, 3, 4, 4 (in both halves). Later, IR values 0x1000, -5 and
   0x200 read through register 29 as 31, 0 and 4, packed to 0x101F, and the write to 29 between two
   reads must leave that unchanged. */
static const gte_reg_op gte_reg_ops[] = {
    {GTE_OP_MTC2, 1, 0xFFFFFFFF}, {GTE_OP_MFC2, 1, 0},
    {GTE_OP_MTC2, 12, 0x00010001}, {GTE_OP_MTC2, 13, 0x00020002}, {GTE_OP_MTC2, 14, 0x00030003},
    {GTE_OP_MTC2, 15, 0x00040004}, {GTE_OP_MFC2, 12, 0}, {GTE_OP_MFC2, 13, 0},
    {GTE_OP_MFC2, 14, 0}, {GTE_OP_MFC2, 15, 0},
    {GTE_OP_MTC2, 14, 0x00050005}, {GTE_OP_MFC2, 15, 0},
    {GTE_OP_MTC2, 28, 0x7FFF}, {GTE_OP_MFC2, 9, 0}, {GTE_OP_MFC2, 10, 0}, {GTE_OP_MFC2, 11, 0},
    {GTE_OP_MFC2, 28, 0}, {GTE_OP_MFC2, 29, 0},
    {GTE_OP_MTC2, 9, 0x1000}, {GTE_OP_MTC2, 10, 0xFFFFFFFB}, {GTE_OP_MTC2, 11, 0x0200},
    {GTE_OP_MFC2, 29, 0}, {GTE_OP_MTC2, 29, 0x1234}, {GTE_OP_MFC2, 29, 0},
    {GTE_OP_MTC2, 30, 1}, {GTE_OP_MFC2, 31, 0}, {GTE_OP_MTC2, 30, 0}, {GTE_OP_MFC2, 31, 0},
    {GTE_OP_MTC2, 30, 0xFFFFFFFF}, {GTE_OP_MFC2, 31, 0}, {GTE_OP_MTC2, 30, 0x40000000},
    {GTE_OP_MFC2, 31, 0}, {GTE_OP_MTC2, 30, 0xFFFFFFFE}, {GTE_OP_MFC2, 31, 0},
    {GTE_OP_MTC2, 31, 5}, {GTE_OP_MFC2, 31, 0},
    {GTE_OP_MTC2, 8, 0x00018000}, {GTE_OP_MFC2, 8, 0},
    {GTE_OP_MTC2, 7, 0xFFFF1234}, {GTE_OP_MFC2, 7, 0},
    {GTE_OP_MTC2, 23, 0x12345678}, {GTE_OP_MFC2, 23, 0},
    {GTE_OP_CTC2, 31, 0xFFFFFFFF}, {GTE_OP_CFC2, 31, 0},
    {GTE_OP_CTC2, 26, 0x8000}, {GTE_OP_CFC2, 26, 0},
    {GTE_OP_CTC2, 27, 0x8000}, {GTE_OP_CFC2, 27, 0},
    {GTE_OP_CTC2, 4, 0xFFFF}, {GTE_OP_CFC2, 4, 0},
    {GTE_OP_CTC2, 29, 0x12348000}, {GTE_OP_CFC2, 29, 0},
    {GTE_OP_CTC2, 0, 0x8001FFFF}, {GTE_OP_CFC2, 0, 0},
};
/* Counts steps, not result words: the writes among them produce no output. */
#define GTE_REG_OP_COUNT (sizeof gte_reg_ops / sizeof gte_reg_ops[0])

/* Result words: one per read of gte_reg_ops, then for every case the data
   registers 0-31 (MFC2) and FLAG (CFC2 31): 33 words. */
#define GTE_CASE_WORDS 33

#endif
