// The root counters.
#include "core/timers.h"

#include <algorithm>

#include "core/event_ring.h"
#include "core/interrupts.h"
#include "core/psx_devices.h"

PsxTimer timers[3];
uint32_t timer_frac[3];
uint64_t g_timer_irq_fired[3];
const int timer_irq[3] = {4, 5, 6};

namespace {
constexpr uint32_t kBase = 0x1F801100u;
constexpr uint32_t kEnd = 0x1F801130u;
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr int kRingTimerWrite = 9;
constexpr int kRingTimerIrq = 10;
constexpr int kRingDetailBase = 24;

// Counter i's prescaled source: the mode bit that selects it and the CPU
// cycles per step it counts.
constexpr uint32_t kSourceBit[3] = {PSX_TIMER_MODE_SOURCE0, PSX_TIMER_MODE_SOURCE0, PSX_TIMER_MODE_SOURCE1};
constexpr uint32_t kPrescale[3] = {PSX_TIMER_DOTCLOCK_CYCLES, PSX_TIMER_HBLANK_CYCLES, PSX_TIMER_SYSCLK8_CYCLES};

// CPU cycles per step of counter i's source under mode `m`; 1 when not
// prescaled.
uint32_t divider_for(int i, uint32_t m) { return (m & kSourceBit[i]) ? kPrescale[i] : 1; }

uint32_t to_target(const PsxTimer& t) {
  return t.count == t.target ? 0x10000u : uint32_t(uint16_t(t.target - t.count));
}
uint32_t to_wrap(const PsxTimer& t) { return 0x10000u - t.count; }

void irq_event(int i) {
  PsxTimer& t = timers[i];
  ++g_timer_irq_fired[i];
  if (t.mode & PSX_TIMER_MODE_TOGGLE) {
    t.toggle ^= 1u;
    if (t.toggle) {
      t.mode &= ~PSX_TIMER_MODE_IRQ_LINE;
      psx_irq_raise(timer_irq[i], i);
    } else {
      t.mode |= PSX_TIMER_MODE_IRQ_LINE;
    }
  } else {
    // Pulse: the line goes low for the moment of the event only.
    t.mode &= ~PSX_TIMER_MODE_IRQ_LINE;
    psx_irq_raise(timer_irq[i], i);
    t.mode |= PSX_TIMER_MODE_IRQ_LINE;
  }
  if (!(t.mode & PSX_TIMER_MODE_REPEAT)) t.mode &= ~(PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_WRAP);
  event_ring_record_aux(kRingTimerIrq, kRingDetailBase + i, t.count);
}

// Advances counter i by k steps, split at the target and the wrap so every
// event runs at its own step.
void step_counter(int i, uint32_t k) {
  PsxTimer& t = timers[i];
  while (k > 0) {
    const uint32_t tt = to_target(t);
    const uint32_t tw = to_wrap(t);
    uint32_t step = k < tt ? k : tt;
    if (tw < step) step = tw;
    t.count = uint16_t(t.count + step);
    k -= step;
    if (step == tt) {
      t.mode |= PSX_TIMER_MODE_REACHED_TARGET;
      if (t.mode & PSX_TIMER_MODE_IRQ_ON_TARGET) irq_event(i);
      if (t.mode & PSX_TIMER_MODE_RESET_ON_TARGET) t.count = 0;
    }
    if (step == tw) {
      t.mode |= PSX_TIMER_MODE_REACHED_WRAP;
      if (t.mode & PSX_TIMER_MODE_IRQ_ON_WRAP) irq_event(i);
    }
  }
}

// One step of the step-by-step variant.
void single_step(int i) {
  PsxTimer& t = timers[i];
  const uint16_t before = t.count;
  t.count = uint16_t(t.count + 1);
  if (t.count == t.target) {
    t.mode |= PSX_TIMER_MODE_REACHED_TARGET;
    if (t.mode & PSX_TIMER_MODE_IRQ_ON_TARGET) irq_event(i);
    if (t.mode & PSX_TIMER_MODE_RESET_ON_TARGET) t.count = 0;
  }
  if (before == 0xFFFFu) {
    t.mode |= PSX_TIMER_MODE_REACHED_WRAP;
    if (t.mode & PSX_TIMER_MODE_IRQ_ON_WRAP) irq_event(i);
  }
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int b = 0; b < 4; ++b) p[b] = uint8_t(v >> (8 * b));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

namespace {
// Counter i advanced by n CPU cycles with a divider fixed at compile time
// (so the division is a multiplication). A step count that reaches neither
// the target nor the wrap only moves the count; anything else goes through
// step_counter, which splits at each event.
template <uint32_t D>
inline void advance_by(int i, uint32_t n) {
  PsxTimer& t = timers[i];
  uint32_t steps;
  if constexpr (D == 1) {
    steps = n;
  } else {
    const uint64_t total = uint64_t(timer_frac[i]) + n;
    timer_frac[i] = uint32_t(total % D);
    steps = uint32_t(total / D);  // below 2^32: n fits 32 bits and D >= 5
    if (steps == 0) return;
  }
  if (steps < to_target(t) && steps < to_wrap(t)) {
    t.count = uint16_t(t.count + steps);
    return;
  }
  step_counter(i, steps);
}

// Cycles to counter i's interrupt with divider D (as timers_cycles_to_irq
// describes).
template <uint32_t D>
inline uint32_t irq_distance(int i, uint32_t m) {
  const PsxTimer& t = timers[i];
  uint32_t steps = (m & PSX_TIMER_MODE_IRQ_ON_TARGET) ? to_target(t) : to_wrap(t);
  if ((m & PSX_TIMER_MODE_IRQ_ON_WRAP) && to_wrap(t) < steps) steps = to_wrap(t);
  const uint64_t cycles = uint64_t(steps) * D;
  const uint32_t f = timer_frac[i];
  return cycles > f ? uint32_t(cycles - f) : 0;
}

// Counter I advanced by n CPU cycles with the divider its mode selects.
template <int I>
inline void advance_counter(uint32_t n) {
  if (timers[I].mode & kSourceBit[I])
    advance_by<kPrescale[I]>(I, n);
  else
    advance_by<1>(I, n);
}

// best lowered to the cycles to counter I's interrupt when mask selects it
// and its mode raises one.
template <int I>
inline void irq_term(uint32_t mask, uint32_t& best) {
  const uint32_t m = timers[I].mode;
  if (!(mask & (0x10u << I)) || !(m & (PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_IRQ_ON_WRAP))) return;
  const uint32_t c = (m & kSourceBit[I]) ? irq_distance<kPrescale[I]>(I, m) : irq_distance<1>(I, m);
  if (c < best) best = c;
}

// Cycles until counter I next reaches its target or wraps, whatever its
// mode raises: an advance by fewer only adds to its count and accumulator.
template <int I>
inline uint32_t quiet_cycles() {
  const PsxTimer& t = timers[I];
  const uint32_t tt = to_target(t), tw = to_wrap(t);
  const uint32_t steps = tt < tw ? tt : tw;
  const uint32_t d = (t.mode & kSourceBit[I]) ? kPrescale[I] : 1;
  return uint32_t(uint64_t(steps) * d - timer_frac[I]);
}

void advance_now(uint32_t n) {
  advance_counter<0>(n);
  advance_counter<1>(n);
  advance_counter<2>(n);
}

uint32_t irq_distance_now(uint32_t mask) {
  uint32_t best = kNone;
  irq_term<0>(mask, best);
  irq_term<1>(mask, best);
  irq_term<2>(mask, best);
  return best;
}

// Cycles handed over by timers_advance_held and not yet applied. They are
// held only while below s_quiet, the cycles from the applied state to the
// first target or wrap of any counter: within that window an advance only
// adds to counts and accumulators, and every counter's interrupt distance
// falls by exactly the cycles advanced. s_quiet 0: the window is not known
// (after any change of the counters), nothing is held. s_irq_all is the
// interrupt distance over every counter at the applied state.
uint32_t s_held = 0;
uint32_t s_quiet = 0;
uint32_t s_irq_all = kNone;

// Applies the held cycles; the window and the distance move with them.
inline void apply_held() {
  if (!s_held) return;
  const uint32_t n = s_held;
  s_held = 0;
  advance_now(n);
  s_quiet -= n;
  if (s_irq_all != kNone) s_irq_all -= n;
}

// Counter i's count and accumulator with the held cycles applied, read only:
// the state readers below leave the counters alone (the freeze watchdog
// reads them from its own thread).
inline void held_view(int i, uint16_t& count, uint32_t& frac) {
  count = timers[i].count;
  frac = timer_frac[i];
  const uint32_t h = s_held;
  if (!h) return;
  const uint64_t total = uint64_t(frac) + h;
  const uint32_t d = divider_for(i, timers[i].mode);
  count = uint16_t(count + total / d);
  frac = uint32_t(total % d);
}

// Before any change of the counters but the held advance: the held cycles
// go in first, the window is recomputed at the next held advance and the
// scheduler's kept distances no longer hold.
inline void forget_window() {
  apply_held();
  s_quiet = 0;
  psx_devices_changed();
}
}  // namespace

void timers_advance(uint32_t n) {
  if (n == 0) return;
  forget_window();
  advance_now(n);
}

namespace {
// The held advance and the distance query outside the window: apart from
// their callers, so the callers' in-window paths stay a few instructions.
[[gnu::noinline]] void advance_held_past_window(uint32_t n) {
  apply_held();
  advance_now(n);
  uint32_t q = quiet_cycles<0>();
  q = std::min(q, quiet_cycles<1>());
  q = std::min(q, quiet_cycles<2>());
  s_quiet = q;
  s_irq_all = irq_distance_now(0xFFFFFFFFu);
}

[[gnu::noinline]] uint32_t irq_distance_applied(uint32_t mask) {
  apply_held();
  return irq_distance_now(mask);
}
}  // namespace

void timers_advance_held(uint32_t n) {
  if (n == 0) return;
  if (uint64_t(s_held) + n < s_quiet) {
    s_held += n;
    return;
  }
  advance_held_past_window(n);
}

uint32_t timers_cycles_to_irq(uint32_t mask) {
  if (s_quiet && (mask & 0x70u) == 0x70u) return s_irq_all == kNone ? kNone : s_irq_all - s_held;
  return irq_distance_applied(mask);
}

void timers_init() {
  s_held = 0;
  s_quiet = 0;
  s_irq_all = kNone;
  psx_devices_changed();
  for (int i = 0; i < 3; ++i) {
    timers[i] = PsxTimer{};
    timer_frac[i] = 0;
  }
}

uint32_t timers_read(uint32_t addr) {
  apply_held();
  if (addr < kBase || addr >= kEnd) return 0;
  PsxTimer& t = timers[(addr - kBase) / 16];
  switch (addr & 0xFu) {
    case 0: return t.count;
    case 4: {
      const uint32_t m = t.mode;
      t.mode &= ~(PSX_TIMER_MODE_REACHED_TARGET | PSX_TIMER_MODE_REACHED_WRAP);
      return m;
    }
    case 8: return t.target;
    default: return 0;
  }
}

void timers_write(uint32_t addr, uint32_t value) {
  forget_window();
  if (addr < kBase || addr >= kEnd) return;
  const int i = int((addr - kBase) / 16);
  PsxTimer& t = timers[i];
  switch (addr & 0xFu) {
    case 0: t.count = uint16_t(value); break;
    case 4:
      t.mode = (value & 0x3FFu) | PSX_TIMER_MODE_IRQ_LINE;
      t.count = 0;
      t.toggle = 0;
      timer_frac[i] = 0;
      event_ring_record_aux(kRingTimerWrite, kRingDetailBase + i, t.target);
      break;
    case 8: t.target = uint16_t(value); break;
    default: break;
  }
}

void timers_tick(int32_t n) {
  forget_window();
  if (timers[1].mode & PSX_TIMER_MODE_SOURCE0)
    for (int s = 0; s < 263; ++s) single_step(1);
  if (n <= 0) return;
  if (!(timers[0].mode & PSX_TIMER_MODE_SOURCE0))
    for (int32_t s = 0; s < n; ++s) single_step(0);
  if (!(timers[1].mode & PSX_TIMER_MODE_SOURCE0))
    for (int32_t s = 0; s < n; ++s) single_step(1);
  if (timers[2].mode & PSX_TIMER_MODE_SOURCE1) {
    if (n >= 8)
      for (int32_t s = 0; s < n / 8; ++s) single_step(2);
  } else {
    for (int32_t s = 0; s < n; ++s) single_step(2);
  }
}

void timers_get_snapshot(uint16_t count[3], uint32_t mode[3], uint16_t target[3], uint32_t toggle[3],
                         uint32_t frac[3]) {
  for (int i = 0; i < 3; ++i) {
    held_view(i, count[i], frac[i]);
    mode[i] = timers[i].mode;
    target[i] = timers[i].target;
    toggle[i] = timers[i].toggle;
  }
}

void timers_set_snapshot(const uint16_t count[3], const uint32_t mode[3], const uint16_t target[3],
                         const uint32_t toggle[3], const uint32_t frac[3]) {
  forget_window();
  for (int i = 0; i < 3; ++i) {
    timers[i].count = count[i];
    timers[i].mode = mode[i];
    timers[i].target = target[i];
    timers[i].toggle = toggle[i];
    timer_frac[i] = frac[i];
  }
}

void timers_get_debug(uint32_t index, uint16_t* count, uint16_t* target, uint32_t* mode, uint64_t* fired) {
  if (index > 2) return;
  uint16_t c;
  uint32_t f;
  held_view(int(index), c, f);
  if (count) *count = c;
  if (target) *target = timers[index].target;
  if (mode) *mode = timers[index].mode;
  if (fired) *fired = g_timer_irq_fired[index];
}

int timers_snapshot_write(uint8_t* buf, uint32_t size) {
  if (!buf) return 1;
  if (size < PSX_TIMERS_SNAPSHOT_BYTES) return 0;
  for (int i = 0; i < 3; ++i) {
    uint16_t count;
    uint32_t frac;
    held_view(i, count, frac);
    put16(buf + 0 + 2 * i, count);
    put32(buf + 6 + 4 * i, timers[i].mode);
    put16(buf + 18 + 2 * i, timers[i].target);
    put32(buf + 24 + 4 * i, timers[i].toggle);
    put32(buf + 36 + 4 * i, frac);
  }
  return 1;
}

int timers_snapshot_read(const uint8_t* buf, uint32_t size) {
  forget_window();
  if (!buf || size != PSX_TIMERS_SNAPSHOT_BYTES) return 0;
  // Every counter is checked before any is taken: mode bits 0-12 only (a
  // write keeps bits 0-9, the line is bit 10, the reached flags bits 11-12),
  // the toggle a single bit, and the leftover cycles below the divider the
  // mode selects (it is the cycles modulo the divider, and a mode write
  // clears it; a larger one would make one advance step for seconds).
  for (int i = 0; i < 3; ++i) {
    const uint32_t mode = get32(buf + 6 + 4 * i);
    if (mode > 0x1FFFu || get32(buf + 24 + 4 * i) > 1) return 0;
    const uint32_t d = divider_for(i, mode);
    const uint32_t frac = get32(buf + 36 + 4 * i);
    if (d == 1 ? frac != 0 : frac >= d) return 0;
  }
  for (int i = 0; i < 3; ++i) {
    timers[i].count = get16(buf + 0 + 2 * i);
    timers[i].mode = get32(buf + 6 + 4 * i);
    timers[i].target = get16(buf + 18 + 2 * i);
    timers[i].toggle = get32(buf + 24 + 4 * i);
    timer_frac[i] = get32(buf + 36 + 4 * i);
  }
  return 1;
}
