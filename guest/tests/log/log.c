/* The kernel's log under load: 10,000 numbered lines written one after
   the other (many times the 4 KiB ring between two vblanks), then the end
   log_end.c or log_break.c gives: the kernel's exit, or a BREAK that stops
   the runtime at once. */
#include "../../lib/kcall.h"
#include "../../lib/result.h"

#define LOG_LINES 10000u

void log_end(void);

int main(void) {
  res_begin(RESULT_ID('L', 'O', 'G', ' '));
  for (u32 i = 0; i < LOG_LINES; i++) printf("test log: line %05u of %u\n", (unsigned)i, (unsigned)LOG_LINES);
  printf("test log: last line\n");
  res_done();
  log_end();
  for (;;) {
  }
}
