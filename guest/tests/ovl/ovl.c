/* Overlay dispatch test: a small routine (routine.h) copied to RAM and
   called OVL_CALLS times through a pointer, each call feeding the last
   answer back in; then one of its instructions is rewritten and it is
   called OVL_CALLS_AFTER times more. The running value goes to the result
   block every OVL_CHECKPOINT calls and after the last call of each phase. */
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "routine.h"

typedef u32 (*routine_fn)(u32, u32);

static const u32 s_routine[OVL_ROUTINE_WORDS] = OVL_ROUTINE_INIT;

static u32 run(routine_fn f, u32 calls, u32 value) {
  for (u32 i = 0; i < calls; i++) {
    value = f(i, value);
    if ((i + 1) % OVL_CHECKPOINT == 0) res_put(value);
  }
  return value;
}

int main(void) {
  res_begin(RESULT_ID('O', 'V', 'L', ' '));
  printf("test ovl: start\n");
  volatile u32 *dst = (volatile u32 *)OVL_ROUTINE_ADDR;
  for (u32 i = 0; i < OVL_ROUTINE_WORDS; i++) dst[i] = s_routine[i];
  icache_flush();
  routine_fn f = (routine_fn)OVL_ROUTINE_ADDR;

  u32 value = run(f, OVL_CALLS, 1);
  res_put(value);
  dst[OVL_REWRITE_INDEX] = OVL_REWRITTEN_WORD;
  icache_flush();
  value = run(f, OVL_CALLS_AFTER, value);
  res_put(value);

  printf("test ovl: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
