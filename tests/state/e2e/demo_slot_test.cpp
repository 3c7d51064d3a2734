// End to end on the demo through the stand-in, with the host loop's vblank
// body running every frame: a save requested from the vblank path is taken
// by the poll at the next safe point, and a fresh machine that loads the
// slot reaches the uninterrupted run's state at the same cycle. Damaged slot
// files are refused without moving the machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../container_edit.h"
#include "../digest_set.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_scheduler.h"
#include "host/host_loop.h"
#include "frontend/startup.h"
#include "host/host_present.h"
#include "state/boot_state.h"
#include "state/savestate.h"
#include "support/demo_machine.h"
#include "support/temp_dir.h"

namespace {

using namespace kvtest;
namespace fs = std::filesystem;

constexpr int kSlot = 3;

bool press_start(DemoMachine& d) {
  return d.skip_title([](bool on) { sio_set_pad_state(on ? uint16_t(~kPadStart) : kPadNone); }, 1);
}

// A hook in front of BIOS HLE's, there only while it has work (a hook of a
// test's own is consulted at every chained branch): at a top-level dispatch
// of game code, once the clock reaches `digest_at`, takes every digest and
// ends the run; with `poll_damaged` set it instead stages a load of the
// slot, polls, and notes the digests on both sides of the poll.
struct Watch {
  int (*next)(CPUState*, uint32_t) = nullptr;
  uint32_t text_lo = 0, text_hi = 0;
  uint64_t digest_at = UINT64_MAX;
  bool poll_damaged = false;
  // Results.
  bool done = false;
  uint64_t digest_cycle = 0;
  DigestSet digests;
  DigestSet before_poll, after_poll;
  std::string poll_err;
};
Watch* s_watch = nullptr;

int watch_hook(CPUState* ctx, uint32_t phys);

// Puts the hook in front for work just given to it.
void arm() {
  if (g_psx_bios_hle_hook != watch_hook) g_psx_bios_hle_hook = watch_hook;
}

int watch_hook(CPUState* ctx, uint32_t phys) {
  Watch& w = *s_watch;
  const bool top = g_psx_dispatch_depth == 1 && !psx_get_in_exception() && phys >= w.text_lo && phys < w.text_hi;
  if (top && w.poll_damaged) {
    w.poll_damaged = false;
    psx_cyc_batch_flush();
    w.before_poll = all_digests(*ctx);
    testing::internal::CaptureStderr();
    if (savestate_request_load(kSlot)) savestate_poll(ctx, 0x80000000u | phys);
    w.poll_err = testing::internal::GetCapturedStderr();
    w.after_poll = all_digests(*ctx);
    if (w.digest_at == UINT64_MAX) g_psx_bios_hle_hook = w.next;
  }
  if (top && !w.done && psx_cycle_count >= w.digest_at) {
    psx_cyc_batch_flush();
    w.done = true;
    w.digest_cycle = psx_cycle_count;
    CPUState copy = *ctx;
    copy.pc = 0;
    w.digests = all_digests(copy);
    g_psx_bios_hle_hook = w.next;
    psx_request_return_to_lobby();
  }
  return w.next(ctx, phys);
}

void install(Watch& w, DemoMachine& d) {
  if (w.next) return;
  w.next = g_psx_bios_hle_hook;
  w.text_lo = d.text_addr() & 0x1FFFFFFFu;
  w.text_hi = w.text_lo + d.text_size();
  s_watch = &w;
}

class DemoSlotE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_headless_ = g_headless;
    g_headless = 1;
    savestate_reset();
  }
  void TearDown() override {
    g_headless = saved_headless_;
    savestate_reset();
    s_watch = nullptr;
  }
  void configure(DemoMachine& m) {
    testing::internal::CaptureStdout();
    savestate_configure(dir_.path().c_str(), memory_get_bios_checksum(), m.entry(), "scph1001", 0);
    testing::internal::GetCapturedStdout();
    m.host_frame = [] { sdl_vblank_present(); };
  }
  std::string slot_file() {
    char buf[600];
    EXPECT_EQ(savestate_slot_path(kSlot, buf, sizeof buf), 1);
    return buf;
  }
  TempDir dir_;
  int saved_headless_ = 0;
};

TEST_F(DemoSlotE2e, ASlotSavedAtVblank300AndLoadedFreshReachesTheSameState) {
  // Run A: a save requested from the vblank path at vblank 300, taken by the
  // poll at the next safe point and loaded straight back (a load resets the
  // multiplier and load-delay timing, which no container holds, so both runs
  // go on from a load); the digests at the first safe point after vblank 400,
  // a hundred scene frames on.
  Watch a;
  std::string err;
  {
    DemoMachine m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    configure(m);
    bool requested = false, reloaded = false;
    testing::internal::CaptureStderr();
    m.run(
        [&](DemoMachine& d) {
          install(a, d);
          press_start(d);
          const uint32_t v = d.vblanks_after_entry();
          if (v == 300) requested = savestate_request_save(kSlot) == 1;
          if (requested && !reloaded && !savestate_pending()) reloaded = savestate_request_load(kSlot) == 1;
          if (v == 400) {
            a.digest_at = psx_cycle_count;
            arm();
          }
          return false;
        },
        2000);
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reloaded);
  }
  EXPECT_NE(err.find("savestate: SAVED slot 3 @ pc=0x"), std::string::npos) << err;
  EXPECT_NE(err.find("savestate: LOADED slot 3 -> resuming pc=0x"), std::string::npos) << err;
  ASSERT_TRUE(a.done);
  ASSERT_EQ(savestate_slot_exists(kSlot), 1);
  const uint32_t save_pc = savestate_last_save_pc();
  EXPECT_NE(save_pc, 0u);
  EXPECT_EQ(savestate_take_load_completed(), 1);

  // A fresh machine, never loaded before, loads slot 3 and runs to run A's
  // cycle.
  Watch b;
  b.digest_at = a.digest_cycle;
  {
    DemoMachine m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    configure(m);
    bool requested = false;
    uint64_t last_vblank_cycle = 0;
    testing::internal::CaptureStderr();
    m.run(
        [&](DemoMachine& d) {
          install(b, d);
          press_start(d);
          // Loaded in the scene, twenty frames later than it was saved, with
          // the drive idle as it was at the save (the scene's audio track has
          // ended by vblank 200).
          if (!requested && d.vblanks_after_entry() == 320) requested = savestate_request_load(kSlot) == 1;
          // The hook goes in front once the load is done, two frames before
          // run A's cycle at the latest (frames measured as they pass).
          const uint64_t now = psx_cycle_count;
          if (requested && !savestate_pending() && !b.done && now > last_vblank_cycle &&
              now + 2 * (now - last_vblank_cycle) >= b.digest_at)
            arm();
          last_vblank_cycle = now;
          return false;
        },
        2000);
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(requested);
  }
  char line[64];
  std::snprintf(line, sizeof line, "savestate: LOADED slot 3 -> resuming pc=0x%08X", save_pc);
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(savestate_take_load_completed(), 1);
  ASSERT_TRUE(b.done);
  EXPECT_EQ(b.digest_cycle, a.digest_cycle);
  EXPECT_EQ(digest_diff(b.digests, a.digests), "");
}

TEST_F(DemoSlotE2e, DamagedSlotFilesAreRefusedAndTheDemoRunsOn) {
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  configure(m);
  Watch w;
  bool requested = false;
  std::vector<uint8_t> good;
  struct Damage {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Damage> damaged;
  size_t next = 0;
  uint32_t frames_at_last = 0;
  uint32_t polled_at = 0;
  const std::string why = m.run(
      [&](DemoMachine& d) {
        install(w, d);
        press_start(d);
        const uint32_t v = d.vblanks_after_entry();
        // Saved once the scene draws (from about vblank 62 on).
        if (v == 80) requested = savestate_request_save(kSlot) == 1;
        if (!requested || savestate_pending()) return false;
        if (good.empty()) {
          good = read_binary(slot_file());
          damaged.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 5000)});
          // Inside the RAM section's zlib stream (after its length word).
          std::vector<uint8_t> flip = good;
          EditContainer c = split_container(good.data(), good.size());
          size_t pos = BOOT_STATE_HEADER_BYTES;
          for (const auto& s : c.sections) {
            if (s.type == BS_SECTION_RAM) break;
            pos += 16 + s.payload.size();
          }
          EXPECT_EQ(c.find(BS_SECTION_RAM)->encoding, 1u);
          flip[pos + 16 + 4 + 3000] ^= 0x10;
          damaged.push_back({"a byte flipped in the compressed RAM section", flip});
        }
        if (w.poll_damaged) return false;  // the hook has not polled yet
        if (polled_at && v < polled_at + 30) return false;
        if (next > 0) {
          const Damage& done = damaged[next - 1];
          EXPECT_NE(w.poll_err.find("savestate: LOAD FAILED slot 3 "), std::string::npos) << done.name << w.poll_err;
          EXPECT_EQ(digest_diff(w.after_poll, w.before_poll), "") << done.name;
          EXPECT_EQ(read_binary(slot_file()), done.bytes) << done.name << ": the file stays";
          EXPECT_GT(d.status().frames, frames_at_last) << done.name << ": the demo runs on";
        }
        if (next == damaged.size()) return true;
        std::ofstream(slot_file(), std::ios::binary)
            .write(reinterpret_cast<const char*>(damaged[next].bytes.data()),
                   std::streamsize(damaged[next].bytes.size()));
        frames_at_last = d.status().frames;
        polled_at = v;
        w.poll_damaged = true;
        arm();
        ++next;
        return false;
      },
      2000);
  EXPECT_EQ(why, "stopped");
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(savestate_take_load_completed(), 0);
}

}  // namespace
