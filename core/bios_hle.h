// BIOS HLE: two optional shortcuts the dispatch loop consults through
// g_psx_bios_hle_hook before it dispatches an address, and the ring of every
// kernel call made through the A0, B0 and C0 vectors.
//
//  - The boot skip returns from the BIOS shell (the boot intro) at once, the
//    first time its entry is dispatched before the game has started.
//  - The kernel-call tier performs six B0 event calls natively on the
//    kernel's own event control blocks.
//
// Both depend on anchors of the active image record (psx_bios_image): the
// shell entry, and the DeliverEvent return anchor of the kernel-call tier.
#pragma once
#include <cstdint>

#include "core/psx_bios_backend.h"

struct CPUState;

// One kernel call seen at a vector (or the skipped shell entry).
struct PsxHleRingRecord {
  uint64_t seq;          // sequence number
  uint64_t first_cycle;  // cycle of first sight
  uint64_t last_cycle;   // cycle of last sight
  uint32_t vector;       // 0xA0, 0xB0, 0xC0 or the shell entry
  uint32_t function;     // t1
  uint32_t args[4];      // a0-a3
  uint32_t ra;
  uint32_t result;       // v0 of a performed call, else 0
  uint32_t count;        // consecutive identical calls folded into this record
  uint32_t tcb;          // current thread control block, 0 when none
  uint8_t tag;           // PSX_HLE_TAG_*
  uint8_t in_handler;    // made inside an interrupt handler
};

enum : uint8_t {
  PSX_HLE_TAG_RECORDED = 0,  // recorded only; the guest's code ran
  PSX_HLE_TAG_NATIVE = 1,    // performed natively
  PSX_HLE_TAG_SHELL_SKIPPED = 2,
};

constexpr uint32_t PSX_HLE_RING_SIZE = 16384;

// The hook: key is the target's physical address. 1 = the call was performed
// here and the dispatcher returns to ra; 0 = dispatch as usual.
int bios_hle_dispatch(CPUState* ctx, uint32_t key);
// 1 when bios_hle_dispatch would return 0 at key without recording
// anything: not a kernel-call vector, not the shell's entry.
inline int bios_hle_dispatch_quiet_at(uint32_t key) {
  if (key == 0xA0 || key == 0xB0 || key == 0xC0) return 0;
  const uint32_t shell = psx_bios_image.shell_entry_phys;
  return shell != 0 && key == shell ? 0 : 1;
}

// The switches and the shell skip's state, for the test below.
extern int32_t g_bios_hle_call_tier_on;
extern int32_t g_bios_hle_boot_skip_on;
extern int32_t g_bios_hle_shell_skipped;
// 1 when bios_hle_dispatch(ctx, key) would return 0 without recording
// anything now: a quiet address, a vector while the ring is not kept (no
// diagnostic armed, and the shell skipped or the game started) unless it is
// B0 with the kernel-call tier on, the shell's entry while the boot skip
// would not act.
inline int bios_hle_dispatch_quiet_now(uint32_t key, int32_t diag_armed, int game_started) {
  if (key == 0xA0 || key == 0xB0 || key == 0xC0) {
    const bool ring_kept = diag_armed || !(g_bios_hle_shell_skipped || game_started);
    return !ring_kept && !(key == 0xB0 && g_bios_hle_call_tier_on);
  }
  const uint32_t shell = psx_bios_image.shell_entry_phys;
  if (shell == 0 || key != shell) return 1;
  return !(g_bios_hle_boot_skip_on && !g_bios_hle_shell_skipped && !game_started);
}

// Switches the shortcuts. The kernel-call tier needs the image's DeliverEvent
// anchor, the boot skip its shell entry; the hook is installed when either is
// on. Resets the once-per-configuration shell skip.
void psx_bios_hle_configure(int call_tier, int boot_skip);

// Start-up flags given to the plan.
enum : int {
  PSX_HLE_PLAN_IN_TIER_WANTED = 0,  // kernel-call tier wanted
  PSX_HLE_PLAN_IN_KEEP_INTRO = 1,   // keep the intro
  PSX_HLE_PLAN_IN_BOOT_SKIP = 2,    // the start-up's boot-skip flag
  PSX_HLE_PLAN_IN_HAS_DELIVER = 3,  // the image has a DeliverEvent anchor
  PSX_HLE_PLAN_IN_HAS_SHELL = 4,    // the image has a shell entry
  PSX_HLE_PLAN_IN_GAME_ENTRY = 5,   // the start-up's game-entry flag
};
// The plan's answer.
enum : int {
  PSX_HLE_PLAN_OUT_TIER_ON = 0,
  PSX_HLE_PLAN_OUT_TIER_MISSING = 1,
  PSX_HLE_PLAN_OUT_SKIP_ON = 2,
  PSX_HLE_PLAN_OUT_SKIP_MISSING = 3,
};
// Decides the two switches and the two warnings from the six start-up flags.
void psx_bios_hle_plan(int out[4], const int in[6]);
// The rule of PSX_BIOS_HLE and PSX_BIOS_HLE_KEEP_INTRO: unset gives
// fallback; set, wanted unless empty or starting with "0".
int psx_bios_hle_env_wanted(const char* value, int fallback);
// The warnings the start-up prints when a wanted shortcut is missing; %s is
// the image's id.
extern const char* const PSX_HLE_TIER_MISSING_FMT;
extern const char* const PSX_HLE_SKIP_MISSING_FMT;

int psx_bios_hle_enabled();
int psx_bios_hle_boot_skip_enabled();
// 1 while the boot skip is on and the game has not started.
int psx_bios_hle_boot_turbo_active();
const char* psx_bios_hle_backend_name();

// Records made so far, and the record with sequence number seq (null when
// not made yet or overwritten).
uint64_t psx_hle_ring_seq();
const PsxHleRingRecord* psx_hle_ring_entry(uint64_t seq);
