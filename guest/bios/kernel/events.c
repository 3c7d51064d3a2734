/* Event and thread table operations. */
#include "events.h"

/* Linear scans over caller-supplied tables keep the state of events and threads, with the status
   word deciding what each operation may do. An event goes from free to disabled on opening, to
   enabled, and to ready when a delivery matches it; a test or wait step consumes that and re-arms
   it. Handles are reduced to their low 16 bits and bounded by the table length, so the upper half
   is not compared. */
#define HANDLE_INDEX(h) ((h) & 0xFFFF)

static vevcb_t *ev_block(vevcb_t *t, u32 n, u32 handle) {
  u32 i = HANDLE_INDEX(handle);
  return i < n ? &t[i] : 0;
}

void ev_reset(vevcb_t *t, u32 n) {
  for (u32 i = 0; i < n; i++) {
    t[i].ev_class = 0;
    t[i].status = EV_STATUS_FREE;
    t[i].spec = 0;
    t[i].mode = 0;
    t[i].handler = 0;
    t[i].unused[0] = 0;
    t[i].unused[1] = 0;
  }
}

u32 ev_open(vevcb_t *t, u32 n, u32 ev_class, u32 spec, u32 mode, u32 handler) {
  for (u32 i = 0; i < n; i++) {
    if (t[i].status != EV_STATUS_FREE) continue;
    t[i].ev_class = ev_class;
    t[i].spec = spec;
    t[i].mode = mode;
    t[i].handler = handler;
    /* A new block ignores deliveries until ev_enable is called on it. */
    t[i].status = EV_STATUS_DISABLED;
    return EV_HANDLE_BASE | i;
  }
  return 0xFFFFFFFF;
}

u32 ev_close(vevcb_t *t, u32 n, u32 handle) {
  vevcb_t *e = ev_block(t, n, handle);
  if (!e) return 0;
  e->status = EV_STATUS_FREE;
  return 1;
}

u32 ev_enable(vevcb_t *t, u32 n, u32 handle) {
  vevcb_t *e = ev_block(t, n, handle);
  if (!e) return 0;
  /* Enabling a ready block also drops its unconsumed delivery; a free block stays free, yet the
     call still returns 1. */
  if (e->status != EV_STATUS_FREE) e->status = EV_STATUS_ENABLED;
  return 1;
}

u32 ev_disable(vevcb_t *t, u32 n, u32 handle) {
  vevcb_t *e = ev_block(t, n, handle);
  if (!e) return 0;
  if (e->status != EV_STATUS_FREE) e->status = EV_STATUS_DISABLED;
  return 1;
}

u32 ev_test(vevcb_t *t, u32 n, u32 handle) {
  vevcb_t *e = ev_block(t, n, handle);
  if (!e || e->status != EV_STATUS_READY) return 0;
  e->status = EV_STATUS_ENABLED;
  return 1;
}

int ev_wait_step(vevcb_t *t, u32 n, u32 handle) {
  vevcb_t *e = ev_block(t, n, handle);
  if (!e) return 0;
  u32 s = e->status;
  if (s == EV_STATUS_READY) {
    e->status = EV_STATUS_ENABLED;
    return 1;
  }
  /* Only an enabled block can still become ready, so -1 keeps k_wait_event looping, while 0 ends
     the wait. */
  return s == EV_STATUS_ENABLED ? -1 : 0;
}

void ev_deliver(vevcb_t *t, u32 n, u32 ev_class, u32 spec, ev_call_fn call, void *ctx) {
  for (u32 i = 0; i < n; i++) {
    vevcb_t *e = &t[i];
    /* A ready block fails this check, so repeated deliveries before a test count as one. */
    if (e->status != EV_STATUS_ENABLED || e->ev_class != ev_class || e->spec != spec) continue;
    if (e->mode == EV_MODE_READY) {
      e->status = EV_STATUS_READY;
    } else if (e->mode == EV_MODE_CALL && e->handler) {
      /* The status stays enabled here, so the handler runs again on the next delivery. */
      call(ctx, e->handler);
    }
  }
}

void ev_undeliver(vevcb_t *t, u32 n, u32 ev_class, u32 spec) {
  for (u32 i = 0; i < n; i++) {
    vevcb_t *e = &t[i];
    if (e->status == EV_STATUS_READY && e->mode == EV_MODE_READY && e->ev_class == ev_class && e->spec == spec)
      e->status = EV_STATUS_ENABLED;
  }
}

void th_reset(vtcb_t *t, u32 n) {
  for (u32 i = 0; i < n; i++) {
    volatile u32 *w = (volatile u32 *)&t[i];
    for (u32 k = 0; k < sizeof(tcb_t) / 4; k++) w[k] = 0;
    t[i].status = i == 0 ? TH_STATUS_USED : TH_STATUS_FREE;
  }
}

u32 th_open(vtcb_t *t, u32 n, u32 pc, u32 sp, u32 gp, u32 sr) {
  for (u32 i = 0; i < n; i++) {
    if (t[i].status == TH_STATUS_USED) continue;
    volatile u32 *w = (volatile u32 *)&t[i];
    for (u32 k = 0; k < sizeof(tcb_t) / 4; k++) w[k] = 0;
    t[i].reg[28] = gp;
    t[i].reg[29] = sp;
    /* Register 30, the frame pointer, starts equal to the stack pointer. */
    t[i].reg[30] = sp;
    t[i].pc = pc;
    t[i].sr = sr;
    /* Must follow the clearing loop, which also zeroes the status word. */
    t[i].status = TH_STATUS_USED;
    return TH_HANDLE_BASE | i;
  }
  return 0xFFFFFFFF;
}

u32 th_close(vtcb_t *t, u32 n, u32 handle) {
  u32 i = HANDLE_INDEX(handle);
  if (i >= n) return 0;
  t[i].status = TH_STATUS_FREE;
  return 1;
}

vtcb_t *th_lookup(vtcb_t *t, u32 n, u32 handle) {
  u32 i = HANDLE_INDEX(handle);
  if (i >= n || t[i].status != TH_STATUS_USED) return 0;
  return &t[i];
}

int th_valid_address(u32 base, u32 n, u32 addr) {
  /* An address below base wraps to a huge offset and fails the range check. With 192-byte blocks,
     offset 384 is block 2, while 400 is rejected by the remainder. */
  u32 off = addr - base;
  return base != 0 && off < n * TCB_SIZE && off % TCB_SIZE == 0;
}
