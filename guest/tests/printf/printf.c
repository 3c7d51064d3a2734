/* The kernel's printf over the cases of cases.h: each case prints one log
   line "pf <kind><index>[<output>]" and its length goes to the result
   block (i0.., then s0..), for the host to compare with C's printf. */
#include "../../lib/kcall.h"
#include "../../lib/result.h"
#include "cases.h"

int main(void) {
  res_begin(RESULT_ID('P', 'R', 'N', 'T'));
  printf("test printf: start\n");
  for (u32 i = 0; i < PRINTF_INT_COUNT; i++) {
    const printf_int_case *c = &printf_int_cases[i];
    printf("pf i%u[", (unsigned)i);
    res_put((u32)printf(c->fmt, c->a, c->b));
    printf("]\n");
  }
  for (u32 i = 0; i < PRINTF_STR_COUNT; i++) {
    const printf_str_case *c = &printf_str_cases[i];
    printf("pf s%u[", (unsigned)i);
    res_put((u32)printf(c->fmt, c->s, c->n));
    printf("]\n");
  }
  printf("test printf: done, %u words\n", (unsigned)RESULTS->count);
  res_done();
  for (;;) {
  }
}
