/* The result block of the guest test programs, at a fixed RAM address
   (physical 0x100000): a header, then the result words in the order the
   program produces them. End-to-end tests read it after the program has
   set the state to RESULT_DONE. The layout is shared with the host. */
#ifndef KV_RESULT_H
#define KV_RESULT_H

#include "types.h"

#define RESULT_BLOCK_PHYS   0x00100000u
#define RESULT_BLOCK_ADDR   0x80100000u
#define RESULT_MAGIC        0x5254564Bu /* "KVTR" */
#define RESULT_RUNNING      1u
#define RESULT_DONE         2u
#define RESULT_MAX_WORDS    16380u      /* the block is 64 KiB */
/* A four-character program id as a little-endian word: RESULT_ID('C','P','U',' '). */
#define RESULT_ID(a, b, c, d) ((u32)(a) | (u32)(b) << 8 | (u32)(c) << 16 | (u32)(d) << 24)

typedef struct {
  u32 magic;   /* RESULT_MAGIC once the program has started */
  u32 program; /* RESULT_ID of the program */
  u32 state;   /* RESULT_RUNNING, then RESULT_DONE */
  u32 count;   /* result words written so far */
  u32 words[RESULT_MAX_WORDS];
} result_block;

#ifdef __mips__
#define RESULTS ((volatile result_block *)RESULT_BLOCK_ADDR)

static inline void res_begin(u32 program) {
  RESULTS->state = RESULT_RUNNING;
  RESULTS->count = 0;
  RESULTS->program = program;
  RESULTS->magic = RESULT_MAGIC;
}
static inline void res_put(u32 value) {
  u32 n = RESULTS->count;
  if (n < RESULT_MAX_WORDS) {
    RESULTS->words[n] = value;
    RESULTS->count = n + 1;
  }
}
static inline void res_done(void) { RESULTS->state = RESULT_DONE; }
#endif

#endif
