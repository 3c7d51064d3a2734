/* The overlay test's routine: four MIPS words the program copies to RAM and
   calls, and the one word it stores over the last of them. Shared with the
   host, which builds a native module for the routine as first copied and
   computes the expected results. */
#ifndef KV_OVL_ROUTINE_H
#define KV_OVL_ROUTINE_H

#define OVL_ROUTINE_ADDR 0x80120000u /* above the 64 KiB result block */
#define OVL_ROUTINE_WORDS 4
#define OVL_REWRITE_INDEX 3
#ifndef OVL_CALLS
#define OVL_CALLS 10000u       /* calls of the routine as first copied */
#endif
#define OVL_CALLS_AFTER 100u   /* calls after the rewrite */
#define OVL_CHECKPOINT 1000u   /* a result word every this many calls */
/* The long variant (ovl_long.c): calls spanning many vblanks, time for a
   module to be compiled while the routine runs. */
#define OVL_LONG_CALLS 300000u
/* The whole-program variant (ovl_disc.c) ends its batch phase early once
   this word is not zero: the host sets it when the routine has run
   natively. In a page of its own, away from the routine and the results. */
#define OVLD_STOP_ADDR 0x80118000u

/* v0 = a0 * 2 + a1 + 7:  sll v0,a0,1; addu v0,v0,a1; jr ra; addiu v0,v0,7 */
#define OVL_ROUTINE_INIT {0x00041040u, 0x00451021u, 0x03E00008u, 0x24420007u}
/* The delay slot's addition made 9: addiu v0,v0,9 */
#define OVL_REWRITTEN_WORD 0x24420009u
#define OVL_ADD_BEFORE 7u
#define OVL_ADD_AFTER 9u

#endif
