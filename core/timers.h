// The three root counters, registers at 0x1F801100-0x1F80112F (16 bytes per
// counter: count at +0, mode at +4, target at +8). The memory bus forwards
// guest accesses to timers_read/timers_write; the device scheduler advances
// them by elapsed CPU cycles and asks how far their next interrupt is, so a
// chunk of time never jumps over a counter interrupt. Counter i raises
// interrupt 4 + i.
//
// Counters count whole steps of their clock source; CPU cycles that do not
// yet make a whole step wait in a per-counter accumulator:
//   counter 0, mode bit 8: dot clock, one step per 5 CPU cycles
//   counter 1, mode bit 8: horizontal blank, one step per 2146 CPU cycles
//   counter 2, mode bit 9: system clock / 8
//   otherwise one step per CPU cycle.
#pragma once
#include <cstdint>

// Mode register bits.
enum : uint32_t {
  PSX_TIMER_MODE_RESET_ON_TARGET = 1u << 3,
  PSX_TIMER_MODE_IRQ_ON_TARGET = 1u << 4,
  PSX_TIMER_MODE_IRQ_ON_WRAP = 1u << 5,
  PSX_TIMER_MODE_REPEAT = 1u << 6,
  PSX_TIMER_MODE_TOGGLE = 1u << 7,
  PSX_TIMER_MODE_SOURCE0 = 1u << 8,
  PSX_TIMER_MODE_SOURCE1 = 1u << 9,
  PSX_TIMER_MODE_IRQ_LINE = 1u << 10,  // active low: 1 = no interrupt pending
  PSX_TIMER_MODE_REACHED_TARGET = 1u << 11,
  PSX_TIMER_MODE_REACHED_WRAP = 1u << 12,
};

constexpr uint32_t PSX_TIMER_DOTCLOCK_CYCLES = 5;
constexpr uint32_t PSX_TIMER_HBLANK_CYCLES = 2146;
constexpr uint32_t PSX_TIMER_SYSCLK8_CYCLES = 8;

struct PsxTimer {
  uint16_t count;
  uint32_t mode;
  uint16_t target;
  uint32_t toggle;  // toggle mode: flips at every interrupt event
};

extern PsxTimer timers[3];
extern uint32_t timer_frac[3];         // cycles accumulated towards the next prescaled step
extern uint64_t g_timer_irq_fired[3];  // interrupt events per counter
extern const int timer_irq[3];         // 4, 5, 6

// All counters, modes, targets, toggle states and accumulators to 0.
void timers_init();
// Register read at the physical address addr; 0 outside the counters'
// registers. Reading a mode returns it as it was, then clears bits 11-12.
uint32_t timers_read(uint32_t addr);
// Register write at the physical address addr. A mode write stores
// (value & 0x3FF) | 0x400 and restarts the counter (count, accumulator and
// toggle state 0).
void timers_write(uint32_t addr, uint32_t value);
// Cycles to the nearest counter interrupt among the counters whose I_STAT
// bit (0x10 << i) is in mask; 0xFFFFFFFF when none.
uint32_t timers_cycles_to_irq(uint32_t mask);
// Advances the counters by the given elapsed CPU cycles.
void timers_advance(uint32_t cycles);
// The same advance as the device scheduler makes it: cycles that reach no
// counter's target or wrap are held and applied by the next function here
// that reads or changes the counters (and the interrupt distance for every
// counter is answered from the held count), so the result seen through these
// functions is timers_advance's. The counters and accumulators above are
// current only after such a call.
void timers_advance_held(uint32_t cycles);
// Step-by-step variant of the advance: a counter 1 counting horizontal
// blanks first takes 263 single steps (one NTSC frame of lines), then the
// counters not in dot-clock / blank mode take n steps, counter 2 n / 8 in
// its divided mode. Kept for tools; the scheduler uses timers_advance_held.
void timers_tick(int32_t cycles);

// The whole state out / in.
void timers_get_snapshot(uint16_t count[3], uint32_t mode[3], uint16_t target[3], uint32_t toggle[3],
                         uint32_t frac[3]);
void timers_set_snapshot(const uint16_t count[3], const uint32_t mode[3], const uint16_t target[3],
                         const uint32_t toggle[3], const uint32_t frac[3]);
// One counter's state; an index above 2 does nothing, null pointers are
// skipped.
void timers_get_debug(uint32_t index, uint16_t* count, uint16_t* target, uint32_t* mode, uint64_t* fired);

// The counters' snapshot section: 48 bytes, little-endian, packed: count
// 0-2 (u16 at 0, 2, 4), mode 0-2 (u32 at 6, 10, 14), target 0-2 (u16 at 18,
// 20, 22), toggle 0-2 (u32 at 24, 28, 32), accumulator 0-2 (u32 at 36, 40,
// 44).
constexpr uint32_t PSX_TIMERS_SNAPSHOT_BYTES = 48;
// Writes the section into buf (size bytes); a null buf only measures.
// 1 when complete, 0 when buf is too small (nothing written).
int timers_snapshot_write(uint8_t* buf, uint32_t size);
// Loads a section of exactly 48 bytes; any other size, or a null buf, is
// refused (0) and changes nothing.
int timers_snapshot_read(const uint8_t* buf, uint32_t size);
