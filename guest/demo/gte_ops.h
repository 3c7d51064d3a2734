/* GTE access for scene_gte.c. On the guest these are the coprocessor
   moves and commands; built for the host (KV_GTE_HOST) they drive the
   reference model in guest/tests/gte/gte_ref.h, so the host computes the
   same results from the same code. Built with KV_GTE_HOOKS they call the
   demo_gte_* functions the host program provides, so a host test can run
   the same code on any GTE. Register numbers must be literals. */
#ifndef DEMO_GTE_OPS_H
#define DEMO_GTE_OPS_H

#include "../lib/types.h"

#define GTE_WORD_RTPS  0x0180001u /* sf = 1 */
#define GTE_WORD_RTPT  0x0280030u /* sf = 1 */
#define GTE_WORD_NCLIP 0x1400006u
#define GTE_WORD_AVSZ4 0x168002Eu
#define GTE_WORD_NCDS  0x0E80413u /* sf = 1, lm = 1 */

#ifdef KV_GTE_HOST
#include "../tests/gte/gte_ref.h"
extern gte_ref *gte_host;
#define GTE_CTC2(r, v) gte_ref_write_ctrl(gte_host, r, (u32)(v))
#define GTE_MTC2(r, v) gte_ref_write_data(gte_host, r, (u32)(v))
#define GTE_MFC2(r) gte_ref_read_data(gte_host, r)
#define GTE_CFC2(r) gte_ref_read_ctrl(gte_host, r)
#define GTE_CMD(word) gte_ref_execute(gte_host, word)
#elif defined(KV_GTE_HOOKS)
void demo_gte_ctc2(u32 r, u32 v);
void demo_gte_mtc2(u32 r, u32 v);
u32 demo_gte_mfc2(u32 r);
u32 demo_gte_cfc2(u32 r);
void demo_gte_cmd(u32 word);
#define GTE_CTC2(r, v) demo_gte_ctc2(r, (u32)(v))
#define GTE_MTC2(r, v) demo_gte_mtc2(r, (u32)(v))
#define GTE_MFC2(r) demo_gte_mfc2(r)
#define GTE_CFC2(r) demo_gte_cfc2(r)
#define GTE_CMD(word) demo_gte_cmd(word)
#else
#define GTE_STR2(x) #x
#define GTE_STR(x) GTE_STR2(x)
#define GTE_CTC2(r, v) __asm__ volatile("ctc2 %0, $" GTE_STR(r) "\n\tnop\n\tnop" ::"r"((u32)(v)))
#define GTE_MTC2(r, v) __asm__ volatile("mtc2 %0, $" GTE_STR(r) "\n\tnop\n\tnop" ::"r"((u32)(v)))
#define GTE_MFC2(r) ({ u32 v_; __asm__ volatile("mfc2 %0, $" GTE_STR(r) "\n\tnop" : "=r"(v_)); v_; })
#define GTE_CFC2(r) ({ u32 v_; __asm__ volatile("cfc2 %0, $" GTE_STR(r) "\n\tnop" : "=r"(v_)); v_; })
#define GTE_CMD(word) __asm__ volatile("nop\n\tnop\n\t.word %0\n\tnop\n\tnop" ::"i"(0x4A000000u | (word)))
#endif

#endif
