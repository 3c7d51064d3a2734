/* The overlay test with a first phase of OVL_LONG_CALLS calls: long enough,
   in guest time, for the routine to be captured and compiled while it runs. */
#define OVL_CALLS OVL_LONG_CALLS
#include "ovl.c"
