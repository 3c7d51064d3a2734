/* The whole-program overlay test with a batch phase of a few vblanks: the
   reference run without overlays. Its words do not depend on the phase's
   length, so they equal those of the long run that gets the routine
   compiled. */
#define OVLD_PHASE_VBLANKS 10u
#include "ovl_disc.c"
