/*
 * Prints Start-button diagnostics to stderr under switches taken from the environment. The public
 * queries and both loggers go through switch_on, which caches its answer in s_switches, so a
 * disabled logger costs little more than a table lookup. Each logger numbers its own lines, and
 * the consumer logger also remembers the last note of each pad slot to find edges and drop
 * repeats. All of this is plain static data without locks, so calls must not overlap between
 * threads.
 */
#include "state/netplay_input_hist.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state/state_hooks.h"

namespace {

// One switch: -1 until read, then 0 or 1.
struct StartSwitch {
  const char* var;
  const char* line;  // printed once when on; null for none
  int state;
};

// These values index s_switches, so a new switch needs its row at the same position in both lists.
enum SwitchId {
  kBisect,
  kNoGcUpdateInAdmit,
  kNoTipholdCapture,
  kNoCatchup,
  kNoReplayProduce,
  kSpin,
  kConsumer,
  kSwitchCount
};

StartSwitch s_switches[kSwitchCount] = {
    {"PSX_START_BISECT",
     "kestrovan: start-bisect ON (PSX_START_BISECT=1 — every SDL/cap/stage/sio Start sample; hold "
     "Start 1s offline + online; compare streams)\n",
     -1},
    {"PSX_START_BISECT_NO_GC_UPDATE_IN_ADMIT",
     "kestrovan: start-bisect NO GameControllerUpdate in admit spin\n", -1},
    {"PSX_START_BISECT_NO_TIPHOLD_CAPTURE", "kestrovan: start-bisect NO TipHold capture refresh\n",
     -1},
    {"PSX_START_BISECT_NO_CATCHUP", "kestrovan: start-bisect NO catch-up budget\n", -1},
    {"PSX_START_BISECT_NO_REPLAY_PRODUCE", "kestrovan: start-bisect NO Replay tip produce\n", -1},
    {"PSX_START_BISECT_SPIN", nullptr, -1},
    {"PSX_START_CONSUMER",
     "kestrovan: start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO apply; hold "
     "Start offline + online; compare game-visible timelines)\n",
     -1},
};

uint32_t s_bisect_lines = 0;
uint32_t s_consumer_lines = 0;
uint32_t s_consumer_frame = 0;

struct SlotNote {
  bool seen;
  uint32_t tick;
  bool start;
};
SlotNote s_slot_notes[2] = {};

// Later changes to the environment go unseen until the reset puts state back to -1. Values such as
// "01" or "true" count as off.
int switch_on(SwitchId id) {
  StartSwitch& s = s_switches[id];
  if (s.state < 0) {
    const char* v = std::getenv(s.var);
    s.state = (v && std::strcmp(v, "1") == 0) ? 1 : 0;
    if (s.state && s.line) {
      std::fputs(s.line, stderr);
      std::fflush(stderr);
    }
  }
  return s.state;
}

const char* stage_text(int v) { return v < 0 ? "na" : (v ? "1" : "0"); }

}  // namespace

int psx_start_bisect_enabled() { return switch_on(kBisect); }
int psx_start_bisect_no_gc_update_in_admit() { return switch_on(kNoGcUpdateInAdmit); }
int psx_start_bisect_no_tiphold_capture() { return switch_on(kNoTipholdCapture); }
int psx_start_bisect_no_catchup() { return switch_on(kNoCatchup); }
int psx_start_bisect_no_replay_produce() { return switch_on(kNoReplayProduce); }
int psx_start_bisect_spin_log() { return switch_on(kSpin); }
int psx_start_consumer_enabled() { return switch_on(kConsumer); }

void psx_start_bisect_log(const char* path, uint32_t sim_tick, int sdl, int cap, int deb, int sio,
                          int latch, int tip_hold, int resimulating) {
  if (!psx_start_bisect_enabled()) return;
  ++s_bisect_lines;
  std::fprintf(stderr,
               "kestrovan: start-bisect n=%u mode=%s path=%s wall_ms=%u sim=%u sdl=%s cap=%s "
               "deb=%s sio=%s latch=%d tip_hold=%d resim=%d\n",
               s_bisect_lines, "offline", path ? path : "?",
               static_cast<uint32_t>(state_hook_mono_ms()), sim_tick, stage_text(sdl),
               stage_text(cap), stage_text(deb), stage_text(sio), latch ? 1 : 0, tip_hold ? 1 : 0,
               resimulating ? 1 : 0);
}

uint32_t psx_start_consumer_offline_frame() {
  if (!psx_start_consumer_enabled()) return 0;
  // Every call advances the number, so it must be called once per frame.
  return ++s_consumer_frame;
}

void psx_start_consumer_note(int slot, uint32_t sim_tick, uint16_t buttons) {
  if (!psx_start_consumer_enabled() || slot < 0 || slot > 1) return;
  SlotNote& note = s_slot_notes[slot];
  // A pressed button is a 0 bit: 0xFFF7 gives start true, 0xFFFF gives false.
  const bool start = (buttons & 0x0008) == 0;
  const char* edge = "-";
  if (note.seen) {
    const bool changed = start != note.start;
    // The same tick with the same state is a repeat, while a new tick is logged even without a
    // change. Two pressed notes in tick 10 give one line; a release still in tick 10 gives a
    // second.
    if (sim_tick == note.tick && !changed) return;
    if (changed) edge = start ? "↓" : "↑";
  }
  note.seen = true;
  note.tick = sim_tick;
  note.start = start;
  ++s_consumer_lines;
  std::fprintf(stderr,
               "kestrovan: start-consumer n=%u mode=%s sim=%u slot=%d start=%d edge=%s "
               "buttons=%04x wall_ms=%u resim=%d\n",
               s_consumer_lines, "offline", sim_tick, slot, start ? 1 : 0, edge,
               static_cast<unsigned>(buttons), static_cast<uint32_t>(state_hook_mono_ms()), 0);
}

void psx_start_diag_reset_for_test() {
  // The next query reads the environment afresh and can print its announcement again.
  for (StartSwitch& s : s_switches) s.state = -1;
  s_bisect_lines = 0;
  s_consumer_lines = 0;
  s_consumer_frame = 0;
  std::memset(s_slot_notes, 0, sizeof(s_slot_notes));
}
