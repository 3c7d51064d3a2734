/* The root counter test's result words and its counter set-up (shared
   with the host). */
#ifndef KV_TEST_RCNT_EXPECTED_H
#define KV_TEST_RCNT_EXPECTED_H

/* Counter 2 on the system clock / 8 with this target: 8 * (target + 1)
   cycles per event, 20 a frame at 564,480 cycles. */
#define RCNT_TEST_TARGET 3527u
#define RCNT_TEST_VBLANKS 60u

enum {
  RCNT_W_SET,          /* SetRCnt(counter 2): 1 */
  RCNT_W_SET_BAD,      /* SetRCnt(vblank): 0 */
  RCNT_W_COUNTS_BELOW, /* 1: two counts read apart differ and stay at or below the target */
  RCNT_W_RESET,        /* 1: right after ResetRCnt the count is small */
  RCNT_W_START,        /* StartRCnt: 1 */
  RCNT_W_MASK,         /* I_MASK & (vblank | counter 2) after the starts */
  RCNT_W_EVENTS,       /* counter 2 events in RCNT_TEST_VBLANKS vblanks */
  RCNT_W_STOP,         /* StopRCnt: 1 */
  RCNT_W_MASK_STOPPED, /* I_MASK & counter 2 after the stop: 0 */
  RCNT_W_AFTER_STOP,   /* events in 4 more vblanks: 0 */
  RCNT_W_CLEAR_OLD,    /* ChangeClearRCnt(2, 1): the old setting, 1 */
  RCNT_W_VBLANKS_OK,   /* 1: every vblank wait ended by its event */
  RCNT_W_COUNT
};

#endif
