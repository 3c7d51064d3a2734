// The determinism self-check: while the user plays, every few hundred frames
// it takes a raw in-memory snapshot, records the pads and the state digests
// of the following frames, then rewinds to the snapshot and replays those
// frames with the recorded pads several times, comparing the digests of
// every replayed frame. Each window ends with one PASS or FAIL line on
// stderr. Switched on by PSX_RB_SELFCHECK; off during netplay.
//
// Phases: 0 off, 1 armed, 2 snapshot pending, 3 recording, 4 reload pending,
// 5 replaying. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "state/netplay_digest.h"
#include "state/psx_netplay.h"

struct CPUState;

// One recorded or replayed frame: the pad samples of the eight ports, then
// the digests.
struct SelfCheckFrame {
  PsxNetPad pads[8];
  CoreDigestParts core;
  uint32_t av, aux, cd, spad, dma;
  SioDigestParts sio;
};

// Values of the core and the overlay loader for the diagnostic lines.
struct SelfCheckAmbient {
  uint32_t dirty_resume, irq_resume, irq_chk_pc;
  uint64_t irq_chk_cyc, tot_chk;
  uint32_t fast_m, code_gen;
  uint64_t stores, irqctx;
  int ls_sup, ls_mode, idle_skip, ovl;
  uint32_t txt_div;
  uint64_t kb_clean, kb_mism;
  int freeze;
};

// What the self-check needs of the machine. The program's own is used
// unless a test installs another (a small deterministic fake).
struct SelfCheckMachine {
  int (*hle_scheduler)();
  int (*netplay_active)();
  int (*game_started)();
  int (*movie_playing)();  // a 24-bit display
  int (*save_pending)();   // a user save-state request waits
  int (*dispatchable)(uint32_t pc);
  uint32_t (*last_check_pc)();
  uint32_t (*compiled_resume_pc)();
  // A raw snapshot (heap buffer, freed with free()); 1 on success.
  int (*snapshot)(const CPUState* ctx, uint8_t** out, size_t* out_len);
  // Loads a snapshot into ctx and resynchronises clock and interrupts; 1 on
  // success, 0 leaves the machine as it was.
  int (*restore)(const uint8_t* blob, size_t len, CPUState* ctx);
  // The digest fields of *out (not the pads); ctx has pc 0.
  void (*digests)(const CPUState* ctx, SelfCheckFrame* out);
  void (*apply_pad)(int port, const PsxNetPad& pad);
  uint32_t (*get_csv)();
  void (*set_csv)(uint32_t csv);
  uint64_t (*get_host_frame)();
  void (*set_host_frame)(uint64_t frame);
  uint64_t (*guest_clock)();
  void (*load_freeze)(int on);
  // The rest of the resync after a reload (overlays, CD audio, the host
  // loop, the GPU's present guards).
  void (*after_reload)();
  // Resumes the guest at pc; the program's never returns.
  void (*resume)(uint32_t pc);
  void (*top_level_resume_clear)();
  void (*log_vblank_ctx)(const char* tag);
  int (*idle_skip)();
  void (*idle_skip_off)();
  void (*ambient)(SelfCheckAmbient* out);
};

// Installs the machine (null: the program's own). For tests.
void psx_selfcheck_set_machine(const SelfCheckMachine* machine);
// The program's own machine.
const SelfCheckMachine& psx_selfcheck_program_machine();

// Start-up: the guest context, the BIOS checksum and the entry pc; reads
// the PSX_RB_SELFCHECK* switches and resets every window state.
void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc);
// Once per presented frame; `hold` is 1 while more local pads are
// configured than can be replayed without the multitap.
void psx_selfcheck_finish_frame(int hold);
// The interrupt poll point: takes the snapshot, may reload.
void psx_selfcheck_poll(CPUState* ctx, uint32_t pc);
// The present path: performs a reload armed for the present.
void psx_selfcheck_flush_load();
// The pad sample just written for `slot` (kept while a window records).
void psx_selfcheck_note_pad(int slot, uint16_t buttons, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry,
                            int analog);
// 1 when the self-check mashed pad 1's word (written to *pad_word).
int psx_selfcheck_mash_override(uint16_t* pad_word);

int psx_selfcheck_enabled();        // phase not 0
int psx_selfcheck_defer_present();  // phases 2 to 5
int psx_selfcheck_resim_active();   // phases 3 to 5: the host frame counter may go back
int psx_selfcheck_replay_input();   // phases 4 and 5: live pads must not be sampled
int psx_selfcheck_input_locked();   // phases 3 to 5
int psx_selfcheck_phase();

// PSX_FRAME_DIGESTS (on unless empty or starting with "0"): one stderr line
// per frame with the digests a window records, "kestrovan: frame-digests
// frame=<frame> cpu=<hex> ...", whether or not the self-check is on.
void psx_selfcheck_print_frame_digests(uint64_t frame);

// The mash generator's step (xorshift32; a result of 0 becomes 0xA5A5A5A5).
uint32_t psx_selfcheck_xorshift(uint32_t* state);
