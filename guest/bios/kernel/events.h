/* Event and thread control blocks and the operations on their tables. The
   functions take the table and its length, so the host tests run them on
   plain arrays; the kernel passes the tables named by its system table. */
#ifndef BIOS_EVENTS_H
#define BIOS_EVENTS_H

#include "../common/layout.h"
#include "../common/types.h"

/* Event control block, 28 bytes. */
typedef struct {
  u32 ev_class;
  u32 status;
  u32 spec;
  u32 mode;
  u32 handler;
  u32 unused[2];
} evcb_t;

/* Thread control block, 192 bytes: reg[n] holds general register n. */
typedef struct {
  u32 status;
  u32 unused;
  u32 reg[32];
  u32 pc;
  u32 hi;
  u32 lo;
  u32 sr;
  u32 cause;
  u32 pad[9];
} tcb_t;

typedef volatile evcb_t vevcb_t;
typedef volatile tcb_t vtcb_t;

/* Calls an event handler (a guest function address). */
typedef void (*ev_call_fn)(void *ctx, u32 handler);

void ev_reset(vevcb_t *t, u32 n);
/* Returns the handle (EV_HANDLE_BASE | index), or 0xFFFFFFFF when full. */
u32 ev_open(vevcb_t *t, u32 n, u32 ev_class, u32 spec, u32 mode, u32 handler);
/* Each returns 1 when the handle names a block of the table, else 0. */
u32 ev_close(vevcb_t *t, u32 n, u32 handle);
u32 ev_enable(vevcb_t *t, u32 n, u32 handle);
u32 ev_disable(vevcb_t *t, u32 n, u32 handle);
/* 1 when the event was delivered (it is then waiting again), else 0. */
u32 ev_test(vevcb_t *t, u32 n, u32 handle);
/* WaitEvent's step: 1 delivered (consumed), 0 cannot be waited for
   (free, disabled or a bad handle), -1 still waiting. */
int ev_wait_step(vevcb_t *t, u32 n, u32 handle);
/* Takes a delivery back: every matching ready block in mark-ready mode is
   waiting again. */
void ev_undeliver(vevcb_t *t, u32 n, u32 ev_class, u32 spec);
/* Delivers (class, spec) to every enabled block that matches. */
void ev_deliver(vevcb_t *t, u32 n, u32 ev_class, u32 spec, ev_call_fn call, void *ctx);

/* Block 0 in use (the boot thread), the others free. */
void th_reset(vtcb_t *t, u32 n);
/* Returns the handle (TH_HANDLE_BASE | index), or 0xFFFFFFFF when full. */
u32 th_open(vtcb_t *t, u32 n, u32 pc, u32 sp, u32 gp, u32 sr);
u32 th_close(vtcb_t *t, u32 n, u32 handle);
/* The block of an in-use thread, or null. */
vtcb_t *th_lookup(vtcb_t *t, u32 n, u32 handle);
/* 1 when addr is a block boundary inside a table of n blocks at base. */
int th_valid_address(u32 base, u32 n, u32 addr);

#endif
