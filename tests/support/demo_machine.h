// The whole machine for end-to-end runs of the demo game: the core with the
// interpreting stand-in, the BIOS built from source, the demo disc in the
// drive, pad 1 connected and (optionally) a memory card in slot 1. A run
// starts at the reset vector and goes through the guest-thread scheduler as
// the start-up hands it over; a watching hook in front of BIOS HLE notes the
// dispatch of the EXE's entry, and the GPU's vblank callback (where the host
// loop runs) counts the frames after it and asks the test, once per vblank,
// whether to go on. Once the entry is seen the watching hook hands the
// dispatch back to BIOS HLE's own hook (unless a test's hook stands in front
// of it): a hook of its own is consulted at every chained branch, which the
// program's runs never pay for; the cycle budget is then checked per vblank.
// The run ends by the return to the lobby. Another
// program with a disc of its own (a guest test program) runs the same way
// (DemoOptions::dir and exe).
//
// Binaries that check the scene's values (expect_scene_values) link
// guest_demo_logic (tests/guest) for the expected GTE probe. Only the console
// is needed (see support/bios_machine.h).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/bios_hle.h"
#include "core/cpu_state.h"
#include "core/fntrace.h"
#include "core/frame_counter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_scheduler.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/memcard.h"
#include "devices/sio.h"
#include "disc/cdrom.h"
#include "disc/spu.h"
#include "generated/psx_standin.h"
#include "gpu/gpu.h"
#include "guest/demo_expected.h"
#include "support/bios_machine.h"

namespace kvtest {

inline const std::string kDemoDir = std::string(KV_BUILD_DIR) + "/guest/demo/";

// Pad words (active low): the buttons as the demo's poll sees them.
constexpr uint16_t kPadNone = 0xFFFF;
constexpr uint16_t kPadStart = 0x0008;
constexpr uint16_t kPadUp = 0x0010;
constexpr uint16_t kPadRight = 0x0020;
constexpr uint16_t kPadDown = 0x0040;
constexpr uint16_t kPadLeft = 0x0080;
constexpr uint16_t kPadCross = 0x4000;
inline uint16_t pad_held(uint16_t buttons) { return uint16_t(~buttons); }

// NTSC vblanks per guest second, near enough for run lengths.
constexpr uint32_t kVblanksPerSecond = 60;

inline std::vector<uint8_t> read_binary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

inline uint32_t le32_at(const std::vector<uint8_t>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

struct DemoOptions {
  const char* image = "demo_disc.cue";  // file in `dir`, or an absolute path
  int boot_skip = 1;
  std::string card_dir;  // card images "<dir>/card<n>.mcd"; empty = no cards
  // Another program on a disc of its own: the directory holding its EXE and
  // image (with the trailing '/'), and the EXE's file name.
  std::string dir = kDemoDir;
  const char* exe = "demo.exe";
};

class DemoMachine {
 public:
  // What the test says after each vblank past the entry.
  using VblankFn = std::function<bool(DemoMachine&)>;  // true = stop

  DemoMachine() = default;
  DemoMachine(const DemoMachine&) = delete;
  DemoMachine& operator=(const DemoMachine&) = delete;
  ~DemoMachine() { stop(); }

  // Powers the machine on with the demo disc in the drive. Call through
  // ASSERT_NO_FATAL_FAILURE.
  void start(const DemoOptions& o = DemoOptions()) {
    stop();
    exe_ = read_binary(o.dir + o.exe);
    ASSERT_GT(exe_.size(), 0x800u);
    ASSERT_EQ(std::memcmp(exe_.data(), "PS-X EXE", 8), 0);
    entry_ = le32_at(exe_, 0x10);
    t_addr_ = le32_at(exe_, 0x18);
    t_size_ = le32_at(exe_, 0x1C);
    ASSERT_LE(size_t(t_size_) + 0x800, exe_.size());

    ASSERT_NO_FATAL_FAILURE(bios_power_on(&ctx_));
    spu_init();
    sio_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_state(kPadNone);
    memcard_init(o.card_dir.empty() ? nullptr : o.card_dir.c_str());
    cdrom_set_game_speed(2);
    // Host frames of an earlier run in this process stay apart from this
    // run's (the drive merges reads less than 30 frames apart into a burst).
    s_frame_count += 64;
    started_ = true;
    const std::string image = o.image[0] == '/' ? std::string(o.image) : o.dir + o.image;
    ASSERT_EQ(cdrom_init(image.c_str()), 1);
    fntrace_set_game_range(entry_, 0);
    psx_standin_set_game_text(t_addr_, t_addr_ + t_size_);
    psx_bios_hle_configure(0, o.boot_skip);
    entry_seen_ = false;
    vblanks_after_entry_ = 0;
  }

  // Puts back what a run leaves behind for the next test.
  void stop() {
    if (!started_) return;
    started_ = false;
    gpu_set_vblank_callback(nullptr);
    psx_clear_return_to_lobby();
    bios_after_run();
    cdrom_shutdown();
    cdrom_set_game_speed(1);
    cdrom_set_speed(1);
    memcard_init(nullptr);
    sio_init();
    psx_standin_set_game_text(0, 0);
    fntrace_set_game_range(0, 0);
    if (s_self == this) s_self = nullptr;
  }

  // Runs from the reset vector until the EXE's entry is dispatched.
  // Returns "entry", or why the run ended before it.
  std::string boot_to_entry(uint64_t max_cycles = 2'000'000'000ull) {
    stop_at_entry_ = true;
    return run_from_reset(nullptr, 0, max_cycles);
  }

  // Runs from the reset vector through the entry, then asks `fn` after
  // every vblank until it answers true ("stopped") or `max_vblanks` passed
  // ("vblanks"). Other answers: "cycles" (the budget ran out), "returned".
  std::string run(const VblankFn& fn, uint32_t max_vblanks, uint64_t max_cycles = 4'000'000'000ull) {
    stop_at_entry_ = false;
    return run_from_reset(&fn, max_vblanks, max_cycles);
  }

  // The status block as it stands.
  demo_status status() const {
    demo_status s;
    std::memcpy(&s, memory_get_ram_ptr() + DEMO_STATUS_PHYS, sizeof s);
    return s;
  }

  // A step for run(): holds Start through `press` while the title shows
  // (the demo leaves the title on the press), releases it in the scene.
  // Returns true once the scene has drawn `scene_frames` frames.
  bool skip_title(const std::function<void(bool)>& press, uint32_t scene_frames) {
    const demo_status s = status();
    if (s.phase == DEMO_PHASE_TITLE) {
      // Released for one poll first so the press is an edge.
      press(s.pad_polls >= 1 && s.magic == DEMO_STATUS_MAGIC);
      return false;
    }
    if (s.phase != DEMO_PHASE_SCENE) return false;
    press(false);
    if (!scene_start_frames_) scene_start_frames_ = s.frames;
    return s.frames - scene_start_frames_ >= scene_frames;
  }
  void reset_scene_mark() { scene_start_frames_ = 0; }

  // The values that depend neither on time nor on input, once the scene
  // runs with a formatted card in slot 1 (card_result and card_counter are
  // the test's: they depend on the card).
  void expect_scene_values() const {
    const demo_status s = status();
    EXPECT_EQ(s.magic, DEMO_STATUS_MAGIC);
    EXPECT_EQ(s.version, DEMO_STATUS_VERSION);
    EXPECT_EQ(s.phase, uint32_t(DEMO_PHASE_SCENE));
    uint32_t facing = 0;
    EXPECT_EQ(s.gte_probe, demo_expected::gte_probe(&facing));
    EXPECT_EQ(s.gte_probe_faces, facing);
    EXPECT_EQ(facing, 3u);
    EXPECT_EQ(s.cd_result, uint32_t(DEMO_CD_OK)) << "drive error " << s.cd_error;
    uint32_t size = 0;
    EXPECT_EQ(s.cd_checksum, demo_expected::data_checksum(&size));
    EXPECT_EQ(s.cd_size, size);
    EXPECT_EQ(s.spu, DEMO_SPU_UPLOADED | DEMO_SPU_TONE_ON | DEMO_SPU_EFFECT_ON);
    EXPECT_EQ(s.dma_timeouts, 0u);
    EXPECT_EQ(s.vblank_timeouts, 0u);
    EXPECT_GT(s.pad_polls, 0u);
    EXPECT_GT(s.rcnt_events, 0u);
    EXPECT_GE(s.gpu_lists, s.frames);
    // Every frame waits for a vblank of its own.
    EXPECT_GE(s.vblanks, s.frames);
  }

  // The BIOS's log ring (its printf output and the demo's), oldest first.
  static std::string log_text() { return bios_log_text(); }

  const std::vector<uint8_t>& exe() const { return exe_; }
  uint32_t entry() const { return entry_; }
  uint32_t text_addr() const { return t_addr_; }
  uint32_t text_size() const { return t_size_; }
  bool entry_seen() const { return entry_seen_; }
  uint32_t vblanks_after_entry() const { return vblanks_after_entry_; }
  CPUState& cpu() { return ctx_; }

  // Run at every vblank from the reset on, before the test's step: the
  // host loop's own per-frame work (pacing, say). Empty = none.
  std::function<void()> host_frame;

 private:
  std::string run_from_reset(const VblankFn* fn, uint32_t max_vblanks, uint64_t max_cycles) {
    s_self = this;
    fn_ = fn;
    max_vblanks_ = max_vblanks;
    max_cycles_ = max_cycles;
    why_ = "returned";
    entry_seen_ = false;
    vblanks_after_entry_ = 0;
    scene_start_frames_ = 0;
    gpu_set_vblank_callback(on_vblank);
    hle_hook_ = g_psx_bios_hle_hook;
    g_psx_bios_hle_hook = watch_hook;
    ctx_.pc = 0xBFC00000;
    const int code = psx_scheduler_run(&ctx_);
    gpu_set_vblank_callback(nullptr);
    g_psx_bios_hle_hook = nullptr;
    psx_clear_return_to_lobby();
    if (code != 4) why_ = "returned";
    fn_ = nullptr;
    return why_;
  }

  // Ends the run from inside guest code: the scheduler takes the long jump.
  // Nothing with a destructor lives in these frames.
  static void end_run(const char* why) {
    s_self->why_ = why;
    psx_request_return_to_lobby();
  }

  static int watch_hook(CPUState* ctx, uint32_t phys) {
    DemoMachine& m = *s_self;
    if (!m.entry_seen_ && phys == (m.entry_ & 0x1FFFFFFFu)) {
      m.entry_seen_ = true;
      if (m.stop_at_entry_) end_run("entry");
      if (g_psx_bios_hle_hook == watch_hook && m.hle_hook_ == bios_hle_dispatch) g_psx_bios_hle_hook = m.hle_hook_;
    }
    // The game start is marked by the entry's own dispatch, not before.
    if (!m.entry_seen_ && fntrace_is_game_started()) end_run("game start before the entry");
    if (psx_cycle_count > m.max_cycles_) end_run("cycles");
    return bios_hle_dispatch(ctx, phys);
  }

  static void on_vblank() {
    ++s_frame_count;  // the host loop's frame number
    DemoMachine& m = *s_self;
    if (m.host_frame) m.host_frame();
    if (psx_cycle_count > m.max_cycles_) end_run("cycles");
    if (!m.entry_seen_ || !m.fn_) return;
    ++m.vblanks_after_entry_;
    if ((*m.fn_)(m)) end_run("stopped");
    if (m.vblanks_after_entry_ >= m.max_vblanks_) end_run("vblanks");
  }

  static inline DemoMachine* s_self = nullptr;

  bool started_ = false;
  std::vector<uint8_t> exe_;
  uint32_t entry_ = 0, t_addr_ = 0, t_size_ = 0;
  CPUState ctx_{};
  bool stop_at_entry_ = false;
  bool entry_seen_ = false;
  const VblankFn* fn_ = nullptr;
  int (*hle_hook_)(CPUState*, uint32_t) = nullptr;  // BIOS HLE's, put back after the entry
  uint32_t max_vblanks_ = 0;
  uint32_t vblanks_after_entry_ = 0;
  uint32_t scene_start_frames_ = 0;
  uint64_t max_cycles_ = 0;
  const char* why_ = "returned";
};

}  // namespace kvtest
