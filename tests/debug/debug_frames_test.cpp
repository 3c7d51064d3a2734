// The frame recorder and the frame, GPU and renderer command families, run
// through the server's request path with the rings of a started server.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/event_ring.h"
#include "core/memory.h"
#include "debug/debug_dispatch.h"
#include "debug/debug_frames.h"
#include "debug/debug_server.h"
#include "debug/debug_client.h"
#include "frontend/frontend_control.h"
#include "frontend/startup.h"
#include "gpu/gpu.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "platform/exe_path.h"
#include "render/gpu_gl_renderer.h"
#include "render/gpu_render.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

// Requests go in as raw JSON text and the reply comes back as one string, so each test sees just
// what a client would send and read.
std::string run(const std::string& req) { return kvtest::run_joined(req); }

// Replies are matched as raw text and not parsed, so key order and spacing count. A part that ends
// in "})" also pins that nothing follows it in that object.
bool has(const std::string& reply, const std::string& part) { return reply.find(part) != std::string::npos; }

// The folder is worked out anew on each call from the current executable path, so call this only
// after SetUp has set that path.
std::filesystem::path debug_out() { return platform::executable_path().parent_path() / "debug_out"; }

// The server's debug_out/ lies beside the executable: the test stands one
// in a temporary folder, so the files it writes never land beside the test
// binary in the build tree.
const std::filesystem::path& program_dir() {
  // Created on first use and then shared by every test in the process. Files of one test are still
  // there for the next, which is why the tests remove their targets before and after use.
  static const kvtest::TempDir dir;
  return dir.path();
}

// Fixture that gives each test freshly started rings, an initialised GPU and a zeroed CPU context.
// A test changes cpu_, memory or VRAM, calls frames() to record that state, then asks for it back
// through run(). The recorder's state is global and outlives the fixture, so both SetUp and
// TearDown reset it.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_executable_path_for_test(program_dir() / "kestrovan");
    debug_frames_reset_for_test();
    debug_dispatch_reset_for_test();
    // Must follow the resets: debug_frames_reset_for_test() drops the rings that this call
    // provides, and without them no frame is recorded.
    debug_frames_on_server_start();
    // The display ring stays off unless a test turns it on with 1, so the other tests record no
    // pictures.
    debug_frames_set_display_ring_for_test(0);
    gpu_init();
    cpu_ = {};
    // The server keeps the address, not a copy: values a test writes to cpu_ later still appear in
    // the next recorded frame.
    debug_server_set_cpu(&cpu_);
    s_frame_count = 0;
  }
  void TearDown() override {
    platform::reset_executable_path();
    // cpu_ dies with the fixture, so the server must let go of its address here. TearDown also
    // runs when an ASSERT ends a test early.
    debug_server_set_cpu(nullptr);
    debug_server_fmv_quiet_reset_for_test();
    debug_frames_reset_for_test();
    debug_dispatch_reset_for_test();
    s_frame_count = 0;
  }
  // Starting from a counter of 0, frames(n) records frames 0 to n-1 and leaves s_frame_count at n.
  // Frame n is therefore the first one that is not in the buffer.
  void frames(int n) {
    for (int i = 0; i < n; ++i) debug_server_record_frame();
  }
  CPUState cpu_{};
};

TEST_F(Frames, RecorderAdvancesTheCounterOncePerFrame) {
  cpu_.gpr[4] = 0x1234;
  frames(5);
  EXPECT_EQ(s_frame_count, 5u);
  EXPECT_EQ(s_history_count, 5u);
  EXPECT_EQ(s_fp_total, 5u);
  // The two rings number the same call differently: the fifth call is frame 4 in the history but
  // carries 5 in the fingerprint ring, the counter's value after the advance.
  EXPECT_EQ(s_fp_ring[4].frame, 5u);
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"history"})"), R"("count":5,"oldest":0,"newest":4})"));
  const std::string r = run(R"({"id":2,"cmd":"get_frame","frame":4})");
  EXPECT_TRUE(has(r, R"("frame":4,"verify_pass":-1,"diff_count":0)")) << r;
  // gpr[4] was set before recording, so it is the fifth value in the list. The j delimiter is
  // needed because the text itself contains )" after "no tracking", which would end a plain raw
  // string.
  EXPECT_TRUE(has(r, R"j("last_func":"(no tracking)","gpr":["0x00000000","0x00000000","0x00000000","0x00000000","0x00001234")j"))
      << r;
  // Frame 5 equals the counter and has not been recorded yet; the newest stored frame is 4.
  EXPECT_TRUE(has(run(R"({"id":3,"cmd":"get_frame","frame":5})"), "frame not in buffer"));
  EXPECT_TRUE(has(run(R"({"id":3,"cmd":"get_frame"})"), "missing frame"));
}

TEST_F(Frames, WithoutRingsOrContextNothingIsRecorded) {
  // With no CPU context the recorder returns without even advancing the counter.
  debug_server_set_cpu(nullptr);
  frames(3);
  EXPECT_EQ(s_frame_count, 0u);
  debug_server_set_cpu(&cpu_);
  // Now the context is back but the rings that SetUp started are gone. That alone also stops the
  // counter, and read_frame_ram reports the absent ring before it looks at the frame number.
  debug_frames_reset_for_test();
  frames(3);
  EXPECT_EQ(s_frame_count, 0u);
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"read_frame_ram","frame":0,"addr":"0x80000000"})"), "ring buffer not allocated"));
}

TEST_F(Frames, ReadFrameRamReadsTheSnapshotOfThatFrame) {
  psx_write_byte(0x80010010, 0xAB);
  psx_write_byte(0x80010011, 0xCD);
  // The slot must be set before frames(), because the region's bytes are copied while a frame is
  // being recorded.
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"set_snapshot","slot":1,"addr":"0x80010000"})"), R"("slot":1,"addr":"0x80010000")"));
  frames(2);
  psx_write_byte(0x80010010, 0x11);  // after the recording: not seen
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"read_frame_ram","frame":1,"addr":"0x80010010","len":2})"), R"("hex":"abcd")"));
  // A length above 128 is cut to 128 rather than refused, so asking for 200 bytes from the
  // region's start still succeeds.
  const std::string full = run(R"({"id":1,"cmd":"read_frame_ram","frame":1,"addr":"0x80010000","len":200})");
  EXPECT_TRUE(has(full, R"("len":128,)")) << full;
  // The frame 2 row asks for the counter's value, one past the newest frame. In the last row the
  // read starts at offset 0x70 = 112 and ends at 112 + 17 = 129, one byte past the 128-byte
  // region, and is refused as a whole instead of being shortened.
  const struct {
    const char* req;
    const char* error;
  } cases[] = {
      {R"({"cmd":"read_frame_ram","addr":"0x80010000"})", "missing frame"},
      {R"({"cmd":"read_frame_ram","frame":0})", "missing addr"},
      {R"({"cmd":"read_frame_ram","frame":2,"addr":"0x80010000"})", "frame not in buffer"},
      {R"({"cmd":"read_frame_ram","frame":1,"addr":"0x80010070","len":17})",
       "address not in any snapshot region for this frame"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has(run(c.req), c.error)) << c.req;
}

// Frames counted in FMV-quiet mode are not recorded; their slots still hold
// the frame of 36,000 frames earlier, which must not answer for them.
TEST_F(Frames, ReadFrameRamRefusesASlotOfAnotherFrame) {
  run(R"({"cmd":"set_snapshot","slot":0,"addr":"0x80010000"})");
  frames(1);
  {
    kvtest::ScopedEnv allowed{"PSX_DEBUG_FMV_QUIET", "1"};
    debug_server_fmv_quiet_reset_for_test();
    // Quiet mode must really be on, or the next frame would be recorded into slot 0 and the checks
    // below would find a matching record.
    ASSERT_EQ(debug_server_set_fmv_quiet(1), 1);
  }
  // Both counters are moved together to the ring's length instead of recording 36,000 frames:
  // 36000 modulo 36000 is slot 0, which still holds frame 0.
  s_frame_count = s_history_count = kFrameHistorySize;  // the next frame reuses slot 0
  frames(1);
  debug_server_fmv_quiet_reset_for_test();
  // The quiet frame is still counted, so 36000 lies within the history's range and only the frame
  // number stored in the slot can tell that the record is another frame's.
  EXPECT_EQ(s_history_count, uint64_t(kFrameHistorySize) + 1);
  EXPECT_TRUE(has(run(R"({"cmd":"read_frame_ram","frame":36000,"addr":"0x80010000"})"), "frame not in buffer"));
  EXPECT_TRUE(has(run(R"({"cmd":"get_frame","frame":36000})"), "frame record mismatch"));
}

TEST_F(Frames, RecordFrameArmsAndDisarms) {
  s_frame_count = 3;
  // A negative frame number disarms and is reported as -1, whatever its value.
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"record_frame","frame":-7})"), R"("armed_frame":-1,"cur_frame":3})"));
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"record_frame","frame":3})"), R"("armed_frame":3,)"));
  // The first argument is the kind: 4 is listed as "ramr" and 3 as "mmior". The address and value
  // follow, then the pc that the reads dump shows.
  debug_frames_record_access(4, 0x100, 1, 0, 0, 10);
  debug_frames_record_access(3, 0x1F801040, 2, 0x80001000, 0, 11);
  debug_frames_record_access(4, 0x104, 3, 0, 0, 12);
  s_frame_count = 4;
  debug_frames_record_access(4, 0x108, 4, 0, 0, 13);  // another frame: not taken
  EXPECT_EQ(s_rec_count, 3u);
  // The kind filter affects only the entries: total still counts all 3, and "i" is the position in
  // the whole recording, so the ramr entries are numbered 0 and 2.
  const std::string ramr = run(R"({"id":2,"cmd":"record_frame_dump","kind":4})");
  EXPECT_TRUE(has(ramr, R"("total":3,"overflow":0,"offset":0,"entries":[{"i":0,"kind":"ramr")")) << ramr;
  EXPECT_TRUE(has(ramr, R"({"i":2,"kind":"ramr","addr":"0x00000104")")) << ramr;
  EXPECT_FALSE(has(ramr, "mmior"));
  // This dump picks out the kind 3 entry alone and keeps its index 1 from the shared recording.
  const std::string reads = run(R"({"id":3,"cmd":"record_reads_dump"})");
  EXPECT_TRUE(has(reads, R"("entries":[{"i":1,"addr":"0x1F801040","val":"0x00000002","pc":"0x80001000"}]})")) << reads;
  // Arming a frame again discards the entries taken so far.
  run(R"({"cmd":"record_frame","frame":4})");
  EXPECT_EQ(s_rec_count, 0u);
}

TEST_F(Frames, EventRingTailOfZeroIsTheLastEvent) {
  event_ring_clear();
  event_ring_record(EVENT_RING_DMA_KICK, 1);
  event_ring_record(EVENT_RING_DMA_DONE, 2);
  // An n of 0 is raised to one event, not read as "none" or "all". The ring's total still counts
  // both events.
  const std::string r = run(R"({"id":4,"cmd":"event_ring_tail","n":0})");
  EXPECT_TRUE(has(r, R"({"id":4,"ok":true,"ring":{"total":2)")) << r;
  EXPECT_TRUE(has(r, "DMA_DONE")) << r;
  EXPECT_FALSE(has(r, "DMA_KICK")) << r;
  EXPECT_TRUE(has(run(R"({"cmd":"event_ring_clear"})"), R"("cleared":true)"));
}

TEST_F(Frames, EventRingDumpIsConfinedToDebugOut) {
  event_ring_clear();
  event_ring_record(EVENT_RING_DMA_KICK, 1);
  const auto file = debug_out() / "ev_unit.json";
  // Removed first so that the exists check below proves this run wrote the file. No .tmp file may
  // be left beside it either.
  std::filesystem::remove(file);
  EXPECT_TRUE(has(run(R"({"cmd":"event_ring_dump","path":"ev_unit.json"})"), R"("file":"ev_unit.json","entries":1)"));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(debug_out() / "ev_unit.json.tmp"));
  EXPECT_TRUE(has(run(R"({"cmd":"event_ring_dump","path":"../ev.json"})"), "path outside debug_out"));
  std::filesystem::remove(file);
}

TEST_F(Frames, FreezeCheckHistogram) {
  // With no entries the minimum and maximum are both reported as zero and the histogram is an
  // empty list.
  std::string r = run(R"({"id":1,"cmd":"freeze_check"})");
  EXPECT_TRUE(has(r, R"("recent_func_min":"0x00000000","recent_func_max":"0x00000000","recent_total":0,)")) << r;
  EXPECT_TRUE(has(r, R"("hist":[]})")) << r;
  // Seventeen distinct addresses, from 0x80010000 to 0x80010000 + 16 * 4 = 0x80010040, each
  // entered once.
  for (uint32_t i = 0; i < 17; ++i) {
    DebugFnEntryRecord e{};
    e.func = 0x80010000 + i * 4;
    ASSERT_TRUE(debug_fn_entry_append_for_test(e));
  }
  r = run(R"({"id":1,"cmd":"freeze_check"})");
  // The list opens with the last address entered and goes on with the second, so its order is
  // neither by address nor by entry. The minimum and maximum below still span all 17 records.
  EXPECT_TRUE(has(r, R"("hist":[{"func":"0x80010040","count":1},{"func":"0x80010004","count":1})")) << r;
  EXPECT_TRUE(has(r, R"("recent_func_min":"0x80010000","recent_func_max":"0x80010040","recent_total":17)")) << r;
  // The window limits how many of the newest records are looked at: 2 of the 17.
  EXPECT_TRUE(has(run(R"({"cmd":"freeze_check","window":2})"), R"("recent_total":2,)"));
}

TEST_F(Frames, StarvRingIsEmpty) {
  // The whole reply is compared, so a count of 5000 must neither be refused nor add anything to
  // the empty answer.
  EXPECT_EQ(run(R"({"id":9,"cmd":"starv_ring","count":5000})"),
            R"({"id":9,"ok":true,"total":0,"returned":0,"entries":[]})");
}

TEST_F(Frames, FrameRangeAndTimeseries) {
  frames(12);
  // Frames 0 to 11 exist. The first two rows lie on either side of the size limit: 10 to 209 is
  // refused, 10 to 208 is answered. A frame that was not recorded yields a placeholder,
  // "available":false in frame_range and null in frame_timeseries, and an end below the start
  // yields an empty list, not an error.
  const struct {
    const char* req;
    const char* want;
  } cases[] = {
      {R"({"id":1,"cmd":"frame_range","start":10,"end":209})", "max 200 frames per request"},
      {R"({"id":1,"cmd":"frame_range","start":10,"end":208})", R"({"frame":208,"available":false}]})"},
      {R"({"id":1,"cmd":"frame_range","start":10,"end":5})", R"({"id":1,"ok":true,"frames":[]})"},
      {R"({"id":1,"cmd":"frame_range","end":5})", "missing start/end"},
      {R"({"id":1,"cmd":"frame_range","start":11,"end":12})",
       R"("frames":[{"frame":11,"verify":-1,"sr":"0x00000000","i_stat":"0x00000000","pad":"0xFFFF"},{"frame":12,"available":false}]})"},
      {R"({"id":1,"cmd":"frame_timeseries","start":11,"end":12})", R"("ts":[{"f":11,"v":-1,)"},
      {R"({"id":1,"cmd":"frame_timeseries","start":12,"end":12})", R"("ts":[null]})"},
      {R"({"id":1,"cmd":"first_failure"})", R"("frame":-1,"message":"no failures found")"},
  };
  // The message sends the request again, but gtest evaluates it only when the check fails.
  for (const auto& c : cases) EXPECT_TRUE(has(run(c.req), c.want)) << c.req << "\n" << run(c.req);
}

TEST_F(Frames, SnapshotSlots) {
  EXPECT_TRUE(has(run(R"({"cmd":"set_snapshot","slot":4,"addr":"0x80000000"})"), "invalid slot (0-3)"));
  EXPECT_TRUE(has(run(R"({"cmd":"set_snapshot","slot":0})"), "missing addr"));
  run(R"({"cmd":"set_snapshot","slot":2,"addr":"0x80001000"})");
  EXPECT_TRUE(has(run(R"({"cmd":"get_snapshots"})"), R"({"slot":2,"addr":"0x80001000","active":1})"));
  // Address zero switches a slot off; the slot stays in the listing with "active":0.
  run(R"({"cmd":"set_snapshot","slot":2,"addr":"0"})");
  EXPECT_TRUE(has(run(R"({"cmd":"get_snapshots"})"), R"({"slot":2,"addr":"0x00000000","active":0})"));
}

TEST_F(Frames, VramPeekClampsAndReadsZeroOutside) {
  // VRAM is addressed in 16-bit words, 1024 to a row, so this is x 3, y 5. The reply writes each
  // word high digits first, giving 7c1f and then 0000 for the untouched neighbour; h defaults to
  // 1.
  gpu_get_vram()[5 * 1024 + 3] = 0x7C1F;
  EXPECT_TRUE(has(run(R"({"cmd":"vram_peek","x":3,"y":5,"w":2})"), R"("w":2,"h":1,"hex":"7c1f0000"})"));
  EXPECT_TRUE(has(run(R"({"cmd":"vram_peek","w":500})"), R"("w":128,)"));
  // A column beyond the 1024 of a row reads as zero and does not wrap into other rows.
  EXPECT_TRUE(has(run(R"({"cmd":"vram_peek","x":2000,"w":2})"), R"("hex":"00000000")"));
}

TEST_F(Frames, ScanlineOutOfRangePercentKeepsTheStrength) {
  psx_video_set_scanlines(1, 0.4f);
  // A percentage of 150 is ignored without an error, and the reply shows the 40 set above. A valid
  // one is stored even when the same request turns scanlines off.
  EXPECT_TRUE(has(run(R"({"cmd":"scanline","pct":150})"), R"("scanlines":1,"strength_pct":40})"));
  EXPECT_TRUE(has(run(R"({"cmd":"scanline","on":0,"pct":25})"), R"("scanlines":0,"strength_pct":25})"));
  // The scanline setting is global and TearDown does not reset it.
  psx_video_set_scanlines(0, 0.0f);
}

TEST_F(Frames, DisplayRingKeepsTheShownPicture) {
  debug_frames_set_display_ring_for_test(1);
  gpu_write_gp1(0x03000000);  // display on
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  ASSERT_GT(d.width, 0);
  // The word at the display's origin becomes pixels[0], the top left of the captured picture.
  gpu_get_vram()[d.display_y * 1024 + d.display_x] = 0x001F;
  frames(1);
  EXPECT_TRUE(has(run(R"({"cmd":"display_ring_stats"})"), R"("capacity":64,"valid":1,"oldest_frame":0,"newest_frame":0})"));
  EXPECT_EQ(s_disp_ring[0].pixels[0], 0x001F);
  const auto png = debug_out() / "ring_unit.png";
  std::filesystem::remove(png);
  const std::string r = run(R"({"cmd":"display_ring_get","frame":0,"path":"ring_unit.png"})");
  EXPECT_TRUE(has(r, R"("frame":0,"path":"ring_unit.png")")) << r;
  EXPECT_TRUE(std::filesystem::exists(png));
  std::filesystem::remove(png);
  const auto raw = debug_out() / "ring_unit.raw";
  EXPECT_TRUE(has(run(R"({"cmd":"display_ring_aux","frame":0,"path":"ring_unit.raw"})"), R"("vram_words":524288)"));
  // The raw file holds all of VRAM: 1024 * 512 = 524288 words of two bytes, 1048576 bytes.
  EXPECT_EQ(std::filesystem::file_size(raw), 1048576u);
  std::filesystem::remove(raw);
  EXPECT_TRUE(has(run(R"({"cmd":"display_ring_get","frame":1,"path":"x.png"})"), "frame not in display ring"));
  EXPECT_TRUE(has(run(R"({"cmd":"display_ring_get","frame":0,"path":"/tmp/x.png"})"), "path outside debug_out"));
  gpu_write_gp1(0x03000001);  // display off: the entry stays invalid
  frames(1);
  EXPECT_EQ(s_disp_ring[1].valid, 0);
  // The second frame took an entry, but only the first one counts as valid.
  EXPECT_TRUE(has(run(R"({"cmd":"display_ring_stats"})"), R"("valid":1,)"));
}

TEST_F(Frames, DisplayRingCommandsBeforeTheRingStarted) {
  EXPECT_TRUE(has(run(R"({"cmd":"display_ring_get","frame":0,"path":"x.png"})"), "display ring not started"));
  // The ring is not started here either, so this answer shows that the path argument is checked
  // before the ring's state.
  EXPECT_TRUE(has(run(R"({"cmd":"display_ring_get","frame":0})"), "missing path"));
  EXPECT_TRUE(has(run(R"({"cmd":"display_ring_stats"})"), R"("valid":0,"oldest_frame":0,"newest_frame":0})"));
}

TEST_F(Frames, ScreenshotFileWritesTheDisplayedPicture) {
  gpu_write_gp1(0x03000000);
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  const auto png = debug_out() / "shot_unit.png";
  std::filesystem::remove(png);
  const std::string r = run(R"({"cmd":"screenshot_file","path":"shot_unit.png"})");
  // The picture is limited to 640 by 512, whatever size the display reports.
  EXPECT_TRUE(has(r, "\"width\":" + std::to_string(std::min(d.width, 640)) + ",\"height\":" +
                         std::to_string(std::min(d.height, 512)))) << r;
  std::ifstream f(png, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
  // A PNG starts with an 8-byte signature, whose bytes 1 to 3 read "PNG", and the width and height
  // end at byte 24. The ASSERT also keeps the iterators below within the buffer.
  ASSERT_GT(b.size(), 24u);
  EXPECT_EQ(std::string(b.begin() + 1, b.begin() + 4), "PNG");
  std::filesystem::remove(png);
  // Both ways out of debug_out are tried: climbing with ".." and an absolute path.
  for (const char* bad : {"../s.png", "/tmp/s.png"}) {
    const std::string e = run(std::string(R"({"cmd":"screenshot_file","path":")") + bad + "\"}");
    EXPECT_TRUE(has(e, "path outside debug_out")) << e;
  }

  // Folders inside debug_out are made as needed; a target under a file
  // cannot be opened, which is no encoding failure.
  const auto sub = debug_out() / "shot_unit_sub";
  std::filesystem::remove_all(sub);
  EXPECT_TRUE(has(run(R"({"cmd":"screenshot_file","path":"shot_unit_sub/a/b.png"})"), R"("ok":true)"));
  EXPECT_TRUE(std::filesystem::is_regular_file(sub / "a/b.png"));
  const std::string e = run(R"({"cmd":"screenshot_file","path":"shot_unit_sub/a/b.png/c.png"})");
  EXPECT_TRUE(has(e, R"("ok":false,"error":"cannot open file")")) << e;
  EXPECT_TRUE(has(run(R"({"cmd":"dump_buffer","path":"shot_unit_sub/d/e.png"})"), R"("ok":true)"));
  EXPECT_TRUE(std::filesystem::is_regular_file(sub / "d/e.png"));
  EXPECT_TRUE(has(run(R"({"cmd":"dump_buffer","path":"shot_unit_sub/a/b.png/x/e.png"})"), "cannot open file"));
  std::filesystem::remove_all(sub);
  gpu_write_gp1(0x03000001);
  EXPECT_TRUE(has(run(R"({"cmd":"screenshot_file"})"), "display disabled"));
  EXPECT_TRUE(has(run(R"({"cmd":"screenshot_hires"})"), "display disabled"));
}

// present_shot stages a shot that the presenter takes at its next present,
// where it only opens the file: the command makes the file's folders inside
// debug_out/ first. A folder that cannot be made is said at once and
// nothing is staged; headless, the command is refused and makes nothing.
TEST_F(Frames, PresentShotMakesItsFolderBeforeStaging) {
  const auto sub = debug_out() / "present_unit";
  std::filesystem::remove_all(sub);
  // g_headless is global, so the value found is saved and put back at the end for later tests.
  const int headless = g_headless;
  g_headless = 1;
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"present_shot","path":"present_unit/a/p.png"})"), "present_shot unavailable"));
  EXPECT_FALSE(std::filesystem::exists(sub));
  g_headless = 0;
  const std::string r = run(R"({"id":2,"cmd":"present_shot","path":"present_unit/a/p.png"})");
  EXPECT_TRUE(has(r, R"({"id":2,"ok":true,"path":"present_unit/a/p.png","staged":true,"seq":)")) << r;
  EXPECT_TRUE(std::filesystem::is_directory(sub / "a"));
  char staged[512];
  // Taking a shot consumes it: 1 means a path was copied out, 0 that nothing is staged. The 0
  // expected further down thus shows that the failed command staged nothing new.
  ASSERT_EQ(present_shot_take(staged, sizeof staged), 1);
  EXPECT_EQ(std::filesystem::path(staged), std::filesystem::absolute(sub / "a" / "p.png").lexically_normal());
  // A regular file named f stands where the command needs a folder, so creating present_unit/f
  // must fail.
  kvtest::write_text(sub / "f", "x");
  EXPECT_TRUE(has(run(R"({"id":3,"cmd":"present_shot","path":"present_unit/f/p.png"})"),
                  R"({"id":3,"ok":false,"error":"cannot open file"})"));
  EXPECT_EQ(present_shot_take(staged, sizeof staged), 0);
  g_headless = headless;
  std::filesystem::remove_all(sub);
}

// debug_out itself may be a link: the shot is staged under debug_out as
// named and lands where the link leads. A path that resolves to more than
// the presenter's 511 characters is refused for that reason, and leaves no
// folder behind.
TEST_F(Frames, PresentShotThroughALinkedDebugOutAndPathsPastTheLimit) {
  namespace fs = std::filesystem;
  const int headless = g_headless;
  g_headless = 0;
  const fs::path saved = program_dir() / "debug_out_saved", target = program_dir() / "linked_out";
  fs::remove_all(saved);
  fs::remove_all(target);
  // An earlier test may have left a real debug_out, and a link cannot be created over an existing
  // name. It is moved aside within the same temporary folder and moved back at the end.
  if (fs::exists(debug_out())) fs::rename(debug_out(), saved);
  fs::create_directories(target);
  fs::create_symlink(target, debug_out());

  const std::string r = run(R"({"id":2,"cmd":"present_shot","path":"l/p.png"})");
  EXPECT_TRUE(has(r, R"({"id":2,"ok":true,"path":"l/p.png","staged":true,"seq":)")) << r;
  char staged[512];
  ASSERT_EQ(present_shot_take(staged, sizeof staged), 1);
  // Only the parent folders are compared, because p.png is not written until a presenter takes the
  // shot. Resolving both sides follows the link.
  EXPECT_EQ(fs::canonical(fs::path(staged).parent_path()), fs::canonical(target / "l"));

  // A client path whose resolved form has `len` characters.
  const std::string base = fs::absolute(debug_out()).lexically_normal().string() + "/";
  const auto rel_of = [&](size_t len) {
    // What remains for the file name after "long/" (5), the 200-letter folder, its slash (1) and
    // ".png" (4). With a base of 60 characters and len 512, b is 512 - 60 - 210 = 242.
    const size_t b = len - base.size() - 5 - 200 - 1 - 4;
    return "long/" + std::string(200, 'd') + "/" + std::string(b, 'e') + ".png";
  };
  // The fixed parts and at least one "e" take 211 characters, which must fit after the base for
  // the 511 case.
  ASSERT_GE(511 - base.size(), 5u + 200 + 1 + 4 + 1) << "the temporary folder's name is too long for this test";
  // 512 is the first length refused: a 512-byte buffer holds 511 characters and the terminator.
  const std::string over = rel_of(512);
  EXPECT_EQ(run(R"({"id":3,"cmd":"present_shot","path":")" + over + "\"}"),
            "{\"id\":3,\"ok\":false,\"error\":\"resolved path longer than 511 characters\",\"path\":\"" + over + "\"}");
  EXPECT_FALSE(fs::exists(target / "long")) << "a refused shot left its folders";
  EXPECT_EQ(present_shot_take(staged, sizeof staged), 0);
  const std::string longest = rel_of(511);
  EXPECT_TRUE(has(run(R"({"id":4,"cmd":"present_shot","path":")" + longest + "\"}"), R"({"id":4,"ok":true,)"));
  ASSERT_EQ(present_shot_take(staged, sizeof staged), 1);
  // The staged path keeps debug_out's own name, not the link's target, so its length is the one
  // the limit is measured on.
  EXPECT_EQ(std::string(staged), base + longest);

  // Removing a symbolic link removes the link alone, not the folder it leads to. The name must be
  // free again before the saved folder can take it back.
  fs::remove(debug_out());
  fs::remove_all(target);
  if (fs::exists(saved)) fs::rename(saved, debug_out());
  g_headless = headless;
}

TEST_F(Frames, FingerprintAndFreezeDump) {
  frames(3);
  // frame_lo drops entries with a lower frame number, while total and available still count all
  // three.
  const std::string r = run(R"({"cmd":"frame_fingerprint","frame_lo":2})");
  EXPECT_TRUE(has(r, R"("total":3,"available":3,"entries":[{"frame":2,"wr":"0x14650fb0739d0383")")) << r;
  EXPECT_FALSE(has(r, R"({"frame":1,)")) << r;
  char buf[4096] = {};
  // The dump writes to a FILE*, so an in-memory stream catches it. The text in buf is complete
  // only after fclose, which flushes it.
  FILE* f = fmemopen(buf, sizeof buf, "w");
  // A count of 2 picks the newest two of frames 0 to 2, written oldest first.
  debug_server_freeze_dump_frame_history_json(f, 2);
  std::fclose(f);
  EXPECT_TRUE(has(buf, R"([{"frame":1,"verify":-1,)")) << buf;
  EXPECT_TRUE(has(buf, R"(,{"frame":2,)")) << buf;
  debug_frames_reset_for_test();
  f = fmemopen(buf, sizeof buf, "w");
  debug_server_freeze_dump_frame_history_json(f, 2);
  std::fclose(f);
  // buf still held the earlier dump; closing the stream ends the new text with a terminator, so
  // only the empty list is compared.
  EXPECT_STREQ(buf, "[]");
}

TEST_F(Frames, GpuCommandsAnswer) {
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"gpu_state"})"), R"({"id":1,"ok":true,"display_x":)"));
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"gp1_dump"})"), R"("total":0,"available":0,"entries":[],"emitted":0})"));
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"gpu_ring_stats"})"), R"("capacity":1048576,"max_words":12,)"));
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"gpu_frame_dump"})"), "missing frame"));
  const int headless = g_headless;
  // Forced on so that the refusal does not depend on how the test was started.
  g_headless = 1;
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"present_shot"})"), "present_shot unavailable"));
  g_headless = headless;
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"present_shot","path":"../p.png"})"), "path outside debug_out"));
  // Both outcomes are refusals; which one is due depends on whether the active backend supports
  // the wide picture.
  EXPECT_TRUE(has(run(R"({"id":1,"cmd":"wide_shot"})"), gr_wide_supported() ? "native-wide not engaged"
                                                                              : "active backend has no wide compositor"));
}

TEST_F(Frames, RendererCommandsWithoutAPipeline) {
  // With no pipeline the GL reads are refused, while vk_perf and gl_coh_ring answer with empty
  // lists. An ablate mode of 7 falls back to 0, and 2 is accepted.
  const struct {
    const char* req;
    const char* want;
  } cases[] = {
      {R"({"id":1,"cmd":"gl_fbo_peek","x":1020,"w":8})", "GL pipeline inactive or rect out of range"},
      {R"({"id":1,"cmd":"gl_vram_diff"})", "GL pipeline inactive"},
      {R"({"id":1,"cmd":"gl_ws_ablate","mode":7})", R"({"id":1,"ok":true,"mode":0})"},
      {R"({"id":1,"cmd":"gl_ws_ablate","mode":2})", R"({"id":1,"ok":true,"mode":2})"},
      {R"({"id":1,"cmd":"frame_perf"})",
       R"j({"id":1,"ok":false,"error":"no frame_perf samples (GL timer queries unavailable, or no GL frames yet)"})j"},
      {R"({"id":1,"cmd":"vk_perf"})", R"({"id":1,"ok":true,"vk_perf":[]})"},
      {R"({"id":1,"cmd":"gl_coh_ring","frame_min":99})", R"("events":[]})"},
      {R"({"id":1,"cmd":"present_ring","n":2})", R"({"id":1,"ok":true,"total":)"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has(run(c.req), c.want)) << c.req << "\n" << run(c.req);
  // The table's mode 2 row leaves the renderer's global setting changed, so it is put back to 0.
  gl_renderer_set_ws_ablate(0);
}

}  // namespace
