/* The pads test's result words, in order, and the marks at which the
   end-to-end test changes the pads (shared with the host). */
#ifndef KV_TEST_PADS_EXPECTED_H
#define KV_TEST_PADS_EXPECTED_H

#include "../../lib/types.h"

/* A mark word: the program waits for the host's change after it. */
#define PADS_MARK(n) (0x4D415200u + (n)) /* "\0RAM" + n */
#define PADS_MARK_PRESS   PADS_MARK(1) /* host: pad 1 holds Cross */
#define PADS_MARK_ANALOG  PADS_MARK(2) /* host: pad 1 releases, answers as analog */
#define PADS_MARK_STOPPED PADS_MARK(3) /* host: pad 1 holds Start */

enum {
  PADS_W_OLD_INIT,      /* B0:15h's answer */
  PADS_W_OLD_FIRST,     /* the first non-zero word */
  PADS_W_OLD_GET,       /* B0:16h right after */
  PADS_W_MARK_PRESS,
  PADS_W_OLD_PRESSED,   /* the word once pad 1's half changed */
  PADS_W_INIT,          /* B0:12h's answer */
  PADS_W_BEFORE_START,  /* status and id bytes of both buffers before StartPad */
  PADS_W_BUF1,          /* buffer 1 bytes 0-3 two vblanks after StartPad */
  PADS_W_BUF2,          /* buffer 2 bytes 0-3 */
  PADS_W_MARK_ANALOG,
  PADS_W_BUF1_ANALOG,   /* buffer 1 bytes 0-3 once the pad answers as analog */
  PADS_W_BUF1_STICKS,   /* buffer 1 bytes 4-7 */
  PADS_W_MARK_STOPPED,
  PADS_W_BUF1_STOPPED,  /* buffer 1 bytes 0-3 four vblanks after StopPad */
  PADS_W_VBLANKS_OK,    /* 1: every vblank wait ended by its event */
  PADS_W_UNIMPLEMENTED, /* B0:5Fh, an entry the kernel lacks: 0 */
  PADS_W_COUNT
};

#endif
