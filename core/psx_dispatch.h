// The dispatch loop: turns a guest address into a call of the translated
// function or resume point that owns it, again and again, until the code it
// runs returns where its caller expects.
//
// A translated BIOS module supplies a PsxBiosModule (its sorted table and its
// address model) and binds its backend entry points to it:
//
//   void Mod_psx_dispatch(CPUState* c, uint32_t a) { psx_dispatch_impl(k_mod, c, a, 0); }
//   void Mod_psx_dispatch_call(CPUState* c, uint32_t a, uint32_t r) { psx_dispatch_impl(k_mod, c, a, r); }
//
// The game module supplies a PsxGameModule through psx_game_module. Table
// sizes, the text range and the address model are data of those records, so
// any module (translated, or a stand-in that interprets) plugs in unchanged.
#pragma once
#include <cstdint>

struct CPUState;

using PsxTranslatedFn = void (*)(CPUState* ctx);

// A row of a BIOS module's dispatch table. Sorted by ascending key, keys
// unique. `fn` is a translated function or a resume wrapper that enters its
// parent at a resume point.
struct DispatchEntry {
  uint32_t key;
  PsxTranslatedFn fn;
};

// Where a BIOS module's code runs from RAM. All values are physical; "hi"
// bounds are exclusive.
//  - The kernel's ROM bytes at kernel_rom_lo are copied to RAM
//    [kernel_ram_lo, kernel_ram_hi); their translations are keyed by the RAM
//    address, and that RAM range is the kernel window of kernel bless.
//  - The shell's ROM bytes at shell_rom_lo are copied to RAM
//    [shell_ram_lo, shell_ram_hi); their translations are keyed by the ROM
//    address.
struct PsxBiosAddressModel {
  uint32_t kernel_ram_lo;
  uint32_t kernel_ram_hi;
  uint32_t kernel_rom_lo;
  uint32_t shell_ram_lo;
  uint32_t shell_ram_hi;
  uint32_t shell_rom_lo;
};

// The dispatch data of one BIOS module. The table holds dispatch_count rows
// (a terminating all-zero row, if present, is not counted).
struct PsxBiosModule {
  const DispatchEntry* dispatch_table;
  uint32_t dispatch_count;
  PsxBiosAddressModel model;
  // A module that interprets instead of translating runs the code at addr
  // (dispatch key `key`) here when its table has no row; 1 when it ran, 0
  // leaves the address to the mixed dispatcher. Null for translated modules.
  int (*run_untranslated)(CPUState* ctx, uint32_t addr, uint32_t key) = nullptr;
};

// A row of the game module's dispatch table, sorted by (addr AND 0x1FFFFFFF).
struct GameDispatchEntry {
  uint32_t addr;         // KSEG0 address of a function entry or a resume point
  uint32_t resume_pc;    // 0 for a function entry; else the address itself
  uint32_t first_range;  // index of the function's first code range
  uint32_t range_count;  // number of code ranges; 0 = never entered natively
  PsxTranslatedFn fn;    // the translated function that owns the address
};

// A range of translated game code: KSEG0 start and length in bytes. Laid out
// as the {start, len} pairs the code-modification guard reads.
struct GameCodeRange {
  uint32_t start;
  uint32_t length;
};
static_assert(sizeof(GameCodeRange) == 8, "code ranges are u32 pairs");

// The dispatch data of the game module. The game's text is physical
// [text_lo, text_hi).
struct PsxGameModule {
  const GameDispatchEntry* dispatch;
  uint32_t dispatch_count;
  const GameCodeRange* code_ranges;
  uint32_t code_range_count;
  uint32_t text_lo;
  uint32_t text_hi;
};

// The linked game module; null when there is none (every lookup answers 0).
extern const PsxGameModule* psx_game_module;

// Dispatch state.
extern int32_t g_psx_dispatch_depth;        // dispatch loops currently running
extern int32_t g_psx_call_bail;             // set while unwinding a call that went astray
extern uint64_t g_psx_bail_first;           // unwinds started
extern uint64_t g_psx_bail_resolved;        // unwinds ended at the level that expected the address
extern uint64_t g_psx_bail_flattened;       // unwinds that reached the outermost level
extern uint64_t g_dispatch_static_hits;     // calls made from a BIOS dispatch table
extern uint32_t g_debug_current_func_addr;  // dispatch key of the function being entered
// Nonzero while something may read the records only diagnostics use (the
// kernel-call ring once the game has started): the debug server sets it
// when it starts, and so may a tool or test that reads them. Off, that work
// is skipped.
extern int32_t g_psx_diag_armed;
// Installed by BIOS HLE; nonzero result = the call at phys was performed.
extern int (*g_psx_bios_hle_hook)(CPUState* ctx, uint32_t phys);

// Runs guest code from addr with no expected return, through the active
// backend; does nothing without one.
void psx_dispatch(CPUState* ctx, uint32_t addr);
// Runs guest code from addr until it returns to ret, through the active
// backend; does nothing without one.
void psx_dispatch_call(CPUState* ctx, uint32_t addr, uint32_t ret);
// The dispatch loop over one BIOS module's table and address model. ret = 0
// means no expected return.
void psx_dispatch_impl(const PsxBiosModule& module, CPUState* ctx, uint32_t addr, uint32_t ret);

// The loop level calling a module's run_untranslated: its module and the
// address that completes its call (0 for none).
struct PsxDispatchLevel {
  const PsxBiosModule* module;
  uint32_t ret;
};
// Taken by run_untranslated on entry, before it runs guest code: the level
// that called it, or a null module when it was called from outside the loop.
PsxDispatchLevel psx_dispatch_take_level();
// Lets run_untranslated go on at target itself, as a translated function
// continues at a branch target inside it, where the level's loop, given pc
// = target after the module's code, would only run the module again at
// target with nothing else the guest or a diagnostic sees. The test comes in
// two halves. psx_dispatch_continue_now (core/psx_dispatch_chain.h, inline):
// what may change between two calls at the same target (no unwind or
// exception return pending, target not the level's return address, the
// function trace's stack and unwind watch). psx_dispatch_continue_here: what
// depends on target and on switches and tables that raise
// g_dispatch_inputs_gen when they change (a module, no diagnostic, parity
// trace or text translation armed, the function trace's address checks,
// trampolines, mixed dispatch, table rows, the BIOS HLE hook); 0 = the loop
// must run target, 1 = it would only call the module again (*key set to
// target's dispatch key), 2 = the same but the hook must be called first, as
// the loop calls it. *lasting is set to 0 when the answer depended on RAM
// contents too (then it holds for this call only), else 1.
int psx_dispatch_continue_here(const PsxDispatchLevel& level, uint32_t target, uint32_t* key, int* lasting);

// Game-module lookups.
// Enters the translated game code at addr (function entry or resume point)
// when its code in RAM still matches the translation; 1 when it did.
int psx_dispatch_game_compiled(CPUState* ctx, uint32_t addr);
// 1 when addr is a row with code ranges and the RAM under them still equals
// the translated image.
int psx_game_text_native_ok(uint32_t addr);
// The same through the full-range comparison.
int psx_game_text_native_ok_full(uint32_t addr);
// 1 when addr is a function entry or resume point of the game module.
int psx_game_is_function_entry(uint32_t addr);
// 1 when addr lies in the game's text.
inline int psx_game_address_in_text(uint32_t addr) {
  const PsxGameModule* g = psx_game_module;
  if (!g) return 0;
  const uint32_t p = addr & 0x1FFFFFFFu;
  return p >= g->text_lo && p < g->text_hi ? 1 : 0;
}
