// End to end on the demo booted through the stand-in: a state saved in the
// scene and loaded after the machine ran on restores every digest part;
// damaged files are refused and change nothing; and a machine put back from
// a snapshot runs on exactly as the machine the snapshot was taken from.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
#include "state/boot_state.h"
#include "state/netplay_digest.h"
#include "support/demo_machine.h"
#include "support/temp_dir.h"

namespace {

using namespace kvtest;

std::vector<uint8_t> file_bytes(const std::string& path) { return read_binary(path); }

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Offset of a section's payload in a container.
size_t payload_offset(const std::vector<uint8_t>& b, uint32_t type) {
  const EditContainer c = split_container(b.data(), b.size());
  size_t pos = BOOT_STATE_HEADER_BYTES;
  for (const auto& s : c.sections) {
    if (s.type == type) return pos + 16;
    pos += 16 + s.payload.size();
  }
  return 0;
}

bool press_start(DemoMachine& d) {
  return d.skip_title([](bool on) { sio_set_pad_state(on ? uint16_t(~kPadStart) : kPadNone); }, 1);
}

TEST(DemoStateE2e, LoadAfter120FramesRestoresEveryDigestAndDamagedFilesChangeNothing) {
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  TempDir dir;
  const std::string path = (dir / "scene.pst").string();
  const uint32_t bios = memory_get_bios_checksum();
  DigestSet at_save;
  uint32_t saved_at = 0;
  const std::string why = m.run(
      [&](DemoMachine& d) {
        if (!saved_at) {
          if (!press_start(d)) return false;
          EXPECT_EQ(boot_state_save(&d.cpu(), bios, d.entry(), path.c_str()), 1);
          at_save = all_digests(d.cpu());
          saved_at = d.vblanks_after_entry();
          return false;
        }
        return d.vblanks_after_entry() >= saved_at + 120;
      },
      20 * kVblanksPerSecond);
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  ASSERT_FALSE(at_save.empty());
  const DigestSet ran_on = all_digests(m.cpu());
  EXPECT_NE(digest_diff(at_save, ran_on), "") << "120 frames change the machine";

  const std::vector<uint8_t> good = file_bytes(path);
  ASSERT_GT(good.size(), 36u);
  struct Damage {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Damage> damaged;
  damaged.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 5000)});
  {
    std::vector<uint8_t> b = good;
    const size_t ram = payload_offset(b, BS_SECTION_RAM);
    EXPECT_EQ(split_container(b.data(), b.size()).find(BS_SECTION_RAM)->encoding, 1u);
    b[ram + 4 + (b.size() > ram + 4000 ? 3000 : 10)] ^= 0x10;
    damaged.push_back({"a byte flipped in the compressed RAM section", b});
  }
  {
    std::vector<uint8_t> b = good;
    b[payload_offset(b, BS_SECTION_INTERRUPTS) + 9] ^= 0x01;
    damaged.push_back({"a byte flipped in the raw interrupts section", b});
  }
  for (const auto& d : damaged) {
    const std::string p = (dir / "damaged.pst").string();
    write_bytes(p, d.bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(boot_state_load(p.c_str(), bios, m.entry(), &m.cpu()), 0) << d.name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("boot_state: reject — "), std::string::npos) << d.name << ": " << err;
    EXPECT_EQ(digest_diff(all_digests(m.cpu()), ran_on), "") << d.name;
  }

  testing::internal::CaptureStderr();
  ASSERT_EQ(boot_state_load(path.c_str(), bios, m.entry(), &m.cpu()), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(digest_diff(all_digests(m.cpu()), at_save), "");
}

// ---- Resuming from a snapshot ---------------------------------------------------

// The run's hook in front of BIOS HLE's, there only while armed (a hook of
// a test's own is consulted at every chained branch): at the first dispatch
// of game code at the top level once armed, it takes or loads the snapshot
// and resumes there, or takes the digests and ends the run.
struct ResumeRun {
  int (*next)(CPUState*, uint32_t) = nullptr;
  uint32_t text_lo = 0, text_hi = 0;
  uint32_t bios = 0, entry = 0;
  enum Action { kNone, kSnapshot, kLoad, kDigest } armed = kNone;
  uint64_t digest_at = 0;  // kDigest: the first safe point at or after this cycle
  std::vector<uint8_t>* snapshot = nullptr;
  // Results.
  uint64_t snapshot_cycle = 0;
  uint64_t digest_cycle = 0;
  uint32_t master = 0;
  DigestSet digests;
  bool done = false;
};
ResumeRun* s_run = nullptr;

int resume_hook(CPUState* ctx, uint32_t phys);

// Arms the run and puts its hook in front.
void arm(ResumeRun& r, ResumeRun::Action a) {
  r.armed = a;
  if (g_psx_bios_hle_hook != resume_hook) g_psx_bios_hle_hook = resume_hook;
}

int resume_hook(CPUState* ctx, uint32_t phys) {
  ResumeRun& r = *s_run;
  const bool safe = r.armed != ResumeRun::kNone && g_psx_dispatch_depth == 1 && !psx_get_in_exception() &&
                    phys >= r.text_lo && phys < r.text_hi;
  if (safe) {
    const uint32_t pc = 0x80000000u | phys;
    switch (r.armed) {
      case ResumeRun::kSnapshot:
      case ResumeRun::kLoad: {
        if (r.armed == ResumeRun::kSnapshot) {
          psx_cyc_batch_flush();
          uint8_t* p = nullptr;
          size_t n = 0;
          if (!boot_state_save_buffer_raw(ctx, r.bios, r.entry, &p, &n)) std::abort();
          r.snapshot->assign(p, p + n);
          std::free(p);
          r.snapshot_cycle = psx_cycle_count;
        }
        r.armed = ResumeRun::kNone;
        g_psx_bios_hle_hook = r.next;
        // Both runs go on from the same load, so what a load resets (the
        // load-delay and multiplier timing, the poll state) is the same.
        if (!boot_state_load_buffer(r.snapshot->data(), r.snapshot->size(), r.bios, r.entry, ctx)) std::abort();
        interrupts_resync_after_restore();
        psx_cycles_resync_after_restore(ctx);
        psx_scheduler_resume_at(pc);
      }
      case ResumeRun::kDigest:
        if (psx_cycle_count >= r.digest_at) {
          psx_cyc_batch_flush();
          r.armed = ResumeRun::kNone;
          r.digest_cycle = psx_cycle_count;
          CPUState copy = *ctx;
          copy.pc = 0;
          r.master = netplay_master_digest(&copy);
          r.digests = all_digests(copy);
          r.done = true;
          g_psx_bios_hle_hook = r.next;
          psx_request_return_to_lobby();
        }
        break;
      case ResumeRun::kNone: break;
    }
  }
  return r.next(ctx, phys);
}

void install(ResumeRun& r, DemoMachine& d) {
  if (r.next) return;
  r.next = g_psx_bios_hle_hook;
  r.text_lo = d.text_addr() & 0x1FFFFFFFu;
  r.text_hi = r.text_lo + d.text_size();
  r.bios = memory_get_bios_checksum();
  r.entry = d.entry();
  s_run = &r;
}

TEST(DemoStateE2e, MachinePutBackFromASnapshotRunsOnIdentically) {
  std::vector<uint8_t> snapshot;
  ResumeRun first;
  first.snapshot = &snapshot;
  {
    DemoMachine m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    bool in_scene = false;
    m.run(
        [&](DemoMachine& d) {
          install(first, d);
          if (!in_scene) in_scene = press_start(d);
          const uint32_t v = d.vblanks_after_entry();
          if (v == 300) arm(first, ResumeRun::kSnapshot);
          // A hundred scene frames on from the snapshot.
          if (v == 400) {
            EXPECT_FALSE(snapshot.empty()) << "taken between vblanks 300 and 400";
            arm(first, ResumeRun::kDigest);
          }
          return false;
        },
        2000);
    s_run = nullptr;
  }
  ASSERT_TRUE(first.done) << "digests taken at vblank 400";

  ResumeRun second;
  second.snapshot = &snapshot;
  second.digest_at = first.digest_cycle;
  {
    DemoMachine m;
    ASSERT_NO_FATAL_FAILURE(m.start());
    uint64_t last_vblank_cycle = 0;
    m.run(
        [&](DemoMachine& d) {
          install(second, d);
          press_start(d);
          // Loaded from a later point than it was taken: the run goes back
          // in time to the snapshot. Twenty frames on is later, still in the
          // scene with the drive idle as at the snapshot (the scene's audio
          // track has ended by vblank 200).
          if (d.vblanks_after_entry() == 320) arm(second, ResumeRun::kLoad);
          // The digests are armed two frames before the first run's cycle
          // at the latest (frames measured as they pass).
          const uint64_t now = psx_cycle_count;
          if (second.armed == ResumeRun::kNone && !second.done && d.vblanks_after_entry() > 320 &&
              now > last_vblank_cycle && now + 2 * (now - last_vblank_cycle) >= second.digest_at)
            arm(second, ResumeRun::kDigest);
          last_vblank_cycle = now;
          return false;
        },
        2000);
    s_run = nullptr;
  }
  ASSERT_TRUE(second.done);
  EXPECT_EQ(second.digest_cycle, first.digest_cycle) << "the same cycle";
  EXPECT_EQ(second.master, first.master);
  EXPECT_EQ(digest_diff(second.digests, first.digests), "");
}

}  // namespace
