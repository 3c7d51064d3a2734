/* LoadExec test: Load of a name not on the disc fails, then LoadExec starts
   CHILD.EXE (the heap test's program) in place of this one; its result
   block shows that it ran. */
#include "../../lib/kcall.h"
#include "../../lib/result.h"

int main(void) {
  res_begin(RESULT_ID('E', 'X', 'E', 'C'));
  u32 hdr[15];
  printf("test exec: load of a missing file: %u\n", (unsigned)Load("cdrom:\\NONE.EXE;1", hdr));
  LoadExec("cdrom:\\CHILD.EXE;1", 0x801FFF00, 0);
  printf("test exec: LoadExec returned\n");
  res_done();
  for (;;) {
  }
}
