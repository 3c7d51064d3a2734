/* The overlay test as a game runs it, for a whole run of the program: it
   reads a sector of its disc first (as a game loads its code), copies the
   routine to RAM and calls it in batches of OVL_CHECKPOINT calls until the
   host sets the word at OVLD_STOP_ADDR (once the routine, captured and
   compiled while it kept running, has run natively) or OVLD_PHASE_VBLANKS
   vblanks have passed. Every batch starts from the same value: the results
   are the sector read's answer, the first batch's value, the number of
   batches whose value differed (0) and whether later batches ran, then
   ovl.c's rewrite and its calls. None depends on how many batches fit in
   the phase, so a run with native code gives the same words. The words are
   printed as well, for runs whose RAM is not read. */
#include "../../lib/hw.h"
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "routine.h"

/* The batch phase's longest guest time, for a host that never sets the
   stop word. A headless run is not paced: interpreted, 1000 vblanks are 16
   to 40 seconds (idle to busy machine); this leaves time for a capture
   taken after the disc read and a compile (1 to 5 seconds, several times
   that on a busy machine, where the compile runs below normal priority)
   even on a slow one. A host that sets the word ends the phase sooner. */
#ifndef OVLD_PHASE_VBLANKS
#define OVLD_PHASE_VBLANKS 3000u
#endif

typedef u32 (*routine_fn)(u32, u32);

static const u32 s_routine[OVL_ROUTINE_WORDS] = OVL_ROUTINE_INIT;
static u32 s_sector[512];

static u32 batch(routine_fn f, u32 value) {
  for (u32 i = 0; i < OVL_CHECKPOINT; i++) value = f(i, value);
  return value;
}

int main(void) {
  volatile u32 *stop = (volatile u32 *)OVLD_STOP_ADDR;
  *stop = 0;
  res_begin(RESULT_ID('O', 'V', 'L', 'D'));
  printf("test ovld: start\n");
  res_put((u32)CdReadSector(1, 16, s_sector));
  printf("test ovld: sector read\n");

  volatile u32 *dst = (volatile u32 *)OVL_ROUTINE_ADDR;
  for (u32 i = 0; i < OVL_ROUTINE_WORDS; i++) dst[i] = s_routine[i];
  icache_flush();
  /* The address goes through an empty asm so the compiler cannot see it:
     knowing the constant, GCC clones batch() for it and, finding no
     function there, turns the calls into unreachable code (main then
     ran on into icache_flush, endlessly). */
  routine_fn f;
  __asm__("" : "=r"(f) : "0"(OVL_ROUTINE_ADDR));

  const u32 first = batch(f, 1);
  /* The vblank line stays masked (nothing here enables it): its status bit
     is polled and acknowledged between batches. */
  I_STAT = ~IRQ_VBLANK;
  u32 differed = 0, batches = 1;
  for (u32 vblanks = 0; vblanks < OVLD_PHASE_VBLANKS && !*stop; batches++) {
    if (batch(f, 1) != first) differed++;
    if (I_STAT & IRQ_VBLANK) {
      I_STAT = ~IRQ_VBLANK;
      vblanks++;
    }
  }
  res_put(first);
  res_put(differed);
  res_put(batches > 1);
  printf("test ovld: %u batches\n", (unsigned)batches);

  dst[OVL_REWRITE_INDEX] = OVL_REWRITTEN_WORD;
  icache_flush();
  u32 value = first;
  for (u32 i = 0; i < OVL_CALLS_AFTER; i++) value = f(i, value);
  res_put(value);

  for (u32 i = 0; i < RESULTS->count; i++) printf("test ovld: word %u = %x\n", (unsigned)i, (unsigned)RESULTS->words[i]);
  printf("test ovld: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
