// The audio tracer: tap counters, the event ring and its statistics, and the
// WAV dump (frame selection, header, refusals, the confined form), plus a
// dump of a real SPU run whose samples equal the mix.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/interrupts.h"
#include "disc/audio_trace.h"
#include "disc/spu.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Feeds PCM frames and events into the audio tracer and checks what comes back through its
// counters, its event list and the WAV files it writes, which are parsed byte by byte.
// feed_numbered writes each frame's own number into its samples and frame_number reads it back
// from a dump, so a test can tell exactly which frames were selected. The tracer's state is
// global, so the fixture resets it before each test, and a tap must be fed before it can be
// dumped.
std::vector<uint8_t> read_file(const fs::path& p) {
  // The whole file in one read (empty when it cannot be read).
  const std::string text = kvtest::read_text(p);
  return std::vector<uint8_t>(text.begin(), text.end());
}
uint32_t le32(const std::vector<uint8_t>& b, size_t o) {
  // The top byte is widened before the shift because a byte of 0x80 or more shifted by 24 does not
  // fit in a signed int.
  return uint32_t(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24);
}
uint16_t le16(const std::vector<uint8_t>& b, size_t o) { return uint16_t(b[o] | b[o + 1] << 8); }

// Frame i carries (i mod 2^15, i >> 15) so any frame can be recognised.
void feed_numbered(int tap, uint64_t first, uint64_t n) {
  std::vector<int16_t> buf(2 * 65536);
  uint64_t i = first;
  while (i < first + n) {
    // The last run is shorter: 5,000,000 frames go out as 76 runs of 65,536 and one of 19,264.
    const uint64_t run = std::min<uint64_t>(65536, first + n - i);
    for (uint64_t k = 0; k < run; ++k) {
      // The mask keeps the left sample within 0 to 32,767. Frame 100,000 becomes left 1,696 and
      // right 3, as 3 * 32,768 + 1,696 = 100,000.
      buf[2 * k] = int16_t((i + k) & 0x7FFF);
      buf[2 * k + 1] = int16_t((i + k) >> 15);
    }
    audio_trace_pcm(tap, buf.data(), int(run));
    i += run;
  }
}
uint64_t frame_number(const std::vector<uint8_t>& wav, uint64_t k) {
  // Samples start after the 44-byte header and a frame takes four bytes, left before right. Left
  // 19,264 and right 24 give 24 * 32,768 + 19,264 = 805,696.
  return uint64_t(le16(wav, 44 + 4 * k)) | uint64_t(le16(wav, 46 + 4 * k)) << 15;
}

void expect_header(const std::vector<uint8_t>& b, uint32_t frames, uint32_t rate) {
  // The size is checked first because the reads below index the header without a bounds check.
  ASSERT_GE(b.size(), 44u);
  EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own first eight bytes: 10 frames give 76 in a file of 84 bytes.
  EXPECT_EQ(le32(b, 4), 36 + 4 * frames);
  EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 1u) << "PCM";
  EXPECT_EQ(le16(b, 22), 2u) << "channels";
  EXPECT_EQ(le32(b, 24), rate);
  EXPECT_EQ(le32(b, 28), rate * 4);
  EXPECT_EQ(le16(b, 32), 4u);
  EXPECT_EQ(le16(b, 34), 16u);
  EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
  EXPECT_EQ(le32(b, 40), 4 * frames);
  EXPECT_EQ(b.size(), 44u + 4u * frames);
}

class AudioTrace : public ::testing::Test {
 protected:
  void SetUp() override { audio_trace_init(); }
  kvtest::TempDir dir;
};

TEST_F(AudioTrace, DumpOfALongRunTakesTheNewestWindow) {
  feed_numbered(0, 0, 5000000);
  EXPECT_EQ(audio_trace_tap_total(0), 5000000u);
  const fs::path out = dir / "all.wav";
  // The tap keeps 4,194,304 frames, so after 5,000,000 the oldest one left is number 805,696.
  ASSERT_EQ(audio_trace_dump_wav(0, out.c_str(), -1, 0), 4194304);
  const auto b = read_file(out);
  expect_header(b, 4194304, 44100);
  EXPECT_EQ(frame_number(b, 0), 805696u);
  EXPECT_EQ(frame_number(b, 4194303), 4999999u);
}

TEST_F(AudioTrace, DumpFrameSelection) {
  feed_numbered(2, 0, 1000);
  audio_trace_set_tap_rate(2, 48000);
  struct Case {
    int64_t start;
    uint64_t count;
    int64_t frames;
    uint64_t first;
  };
  // A negative start means the oldest frame held, a count of 0 means up to the newest, and a count
  // that runs past the end is cut: {990, 50} yields the 10 frames 990 to 999.
  const Case cases[] = {
      {-1, 0, 1000, 0},   {-5, 10, 10, 0},   {-1, 5000, 1000, 0}, {0, 0, 1000, 0},
      {990, 0, 10, 990},  {990, 4, 4, 990},  {990, 50, 10, 990},  {999, 1, 1, 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.count));
    const fs::path out = dir / "sel.wav";
    ASSERT_EQ(audio_trace_dump_wav(2, out.c_str(), c.start, c.count), c.frames);
    const auto b = read_file(out);
    expect_header(b, uint32_t(c.frames), 48000);
    EXPECT_EQ(frame_number(b, 0), c.first);
  }
  // A start older than the window moves up to its oldest frame.
  audio_trace_init();
  feed_numbered(1, 0, 4194304 + 100);
  const fs::path out = dir / "old.wav";
  // Frames 0 to 99 have dropped out of the window, so start 3 becomes 100. The count is not
  // reduced by the move: two frames are still written.
  ASSERT_EQ(audio_trace_dump_wav(1, out.c_str(), 3, 2), 2);
  EXPECT_EQ(frame_number(read_file(out), 0), 100u);
}

TEST_F(AudioTrace, DumpRefusals) {
  const fs::path ok = dir / "x.wav";
  EXPECT_EQ(audio_trace_dump_wav(0, ok.c_str(), -1, 0), -1) << "empty tap";
  // With ten frames held, each case below fails for its own reason and not because the tap is
  // empty. Valid starts are now 0 to 9, which makes 10 the first refused.
  feed_numbered(0, 0, 10);
  struct Case {
    const char* name;
    int tap;
    std::string path;
    int64_t start;
  };
  const Case cases[] = {
      {"tap above 3", 4, ok.string(), -1},
      {"negative tap", -1, ok.string(), -1},
      {"empty path", 0, "", -1},
      {"start at the total", 0, ok.string(), 10},
      {"start past the total", 0, ok.string(), 11},
      {"unopenable file", 0, (dir / "missing" / "x.wav").string(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audio_trace_dump_wav(c.tap, c.path.c_str(), c.start, 0), -1);
  }
  EXPECT_EQ(audio_trace_dump_wav(0, nullptr, -1, 0), -1);
  // Several refused cases name this path, so the arguments must be checked before the file is
  // created.
  EXPECT_FALSE(fs::exists(ok)) << "a refused dump writes nothing";
}

TEST_F(AudioTrace, ConfinedDumpStaysInItsFolder) {
  feed_numbered(0, 0, 10);
  const fs::path root = dir / "dumps";
  // The dumps folder does not exist yet; the call creates it, and the next one creates sub.
  EXPECT_EQ(audio_trace_dump_wav_confined(0, root.c_str(), "a.wav", -1, 0), 10);
  EXPECT_TRUE(fs::exists(root / "a.wav"));
  EXPECT_EQ(audio_trace_dump_wav_confined(0, root.c_str(), "sub/b.wav", -1, 0), 10);
  EXPECT_TRUE(fs::exists(root / "sub" / "b.wav"));

  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", root / "link");
  // Both links lie inside the root but lead out of it, and the target of t.wav does not exist, so
  // a dump that followed the link would create it.
  fs::create_symlink(dir / "outside" / "t.wav", root / "t.wav");
  // The names climb out at once or after a step down, are absolute or empty, pass through a linked
  // folder, are a link themselves, or end without a file name.
  const char* refused[] = {"../escape.wav", "sub/../../escape.wav", "/tmp/abs.wav", "", "link/c.wav", "link/new/c.wav",
                           "t.wav", "sub/"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(audio_trace_dump_wav_confined(0, root.c_str(), name, -1, 0), -1);
  }
  EXPECT_FALSE(fs::exists(dir / "escape.wav"));
  // This also catches a folder "new" made through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

TEST_F(AudioTrace, TapCounters) {
  // Five stereo frames: (-32768, 0), (0, 0), (0, 1), (200, -257) and (256, 256). Only the second
  // is silent, and one nonzero channel is enough to count a frame.
  const int16_t frames[] = {-32768, 0, 0, 0, 0, 1, 200, -257, 256, 256};
  audio_trace_pcm(0, frames, 5);
  AudioTraceStats st;
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.taps[0].frames, 5u);
  EXPECT_EQ(st.taps[0].nonzero, 4u);
  EXPECT_EQ(st.taps[0].loud, 2u) << "(-32768, 0) and (200, -257); 256 is not above 256";
  // The magnitude of -32768 is one more than int16_t can hold, so the peak needs a wider type.
  EXPECT_EQ(st.taps[0].peak, 32768);
  // Ignored inputs.
  audio_trace_pcm(4, frames, 5);
  audio_trace_pcm(0, nullptr, 5);
  audio_trace_pcm(0, frames, 0);
  audio_trace_pcm(0, frames, -1);
  EXPECT_EQ(audio_trace_tap_total(0), 5u);
  EXPECT_EQ(audio_trace_tap_total(4), 0u);
  EXPECT_EQ(audio_trace_tap_rate(7), 44100);
  audio_trace_set_tap_rate(3, 0);
  EXPECT_EQ(audio_trace_tap_rate(3), 44100) << "a zero rate is ignored";
}

TEST_F(AudioTrace, EventsAndStatistics) {
  AudioTraceStats st;
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.queue_low_water, 0u) << "0 until the first pump call";
  audio_trace_note_frame(77);
  audio_trace_pcm(0, std::vector<int16_t>(20).data(), 10);
  audio_trace_event(kAudioEvPumpCall, 1, 500);
  // The lowest value comes in the middle, so keeping just the first or the last value would not
  // give the right low-water mark.
  audio_trace_event(kAudioEvPumpCall, 2, 300);
  audio_trace_event(kAudioEvPumpCall, 3, 900);
  audio_trace_event(kAudioEvPumpSkip, 0, 0);
  audio_trace_event(kAudioEvUnderrun, 0, 0);
  audio_trace_event(kAudioEvMute, 0, 0);
  audio_trace_event(kAudioEvUnmute, 0, 0);
  audio_trace_event(kAudioEvUnmute, 0, 0);
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.pump_calls, 3u);
  EXPECT_EQ(st.queue_high_water, 900u);
  EXPECT_EQ(st.queue_low_water, 300u);
  EXPECT_EQ(st.pump_skips, 1u);
  EXPECT_EQ(st.underruns, 1u);
  EXPECT_EQ(st.mutes, 1u);
  EXPECT_EQ(st.unmutes, 2u);
  EXPECT_EQ(st.events_total, 8u);
  AudioTraceEvent ev[3];
  // A buffer smaller than the ring gets the newest events, oldest first: of sequence numbers 0 to
  // 7 it receives 5, 6 and 7, starting with the mute.
  ASSERT_EQ(audio_trace_events_get(ev, 3), 3u);
  EXPECT_EQ(ev[0].seq, 5u);
  EXPECT_EQ(ev[0].type, kAudioEvMute);
  EXPECT_EQ(ev[0].frame, 77u);
  EXPECT_EQ(ev[0].tap0_frames, 10u);
  // The ring keeps the newest 524,288.
  for (uint32_t i = 0; i < kAudioTraceEventCapacity + 5; ++i) audio_trace_event(kAudioEvRenderDone, i, 0);
  // Static because half a million entries are too many for the stack.
  static AudioTraceEvent all[kAudioTraceEventCapacity];
  ASSERT_EQ(audio_trace_events_get(all, kAudioTraceEventCapacity + 100), kAudioTraceEventCapacity);
  // Five more events than fit were added, so the eight earlier ones and values 0 to 4 have been
  // overwritten.
  EXPECT_EQ(all[0].value, 5u);
  EXPECT_EQ(all[kAudioTraceEventCapacity - 1].value, kAudioTraceEventCapacity + 4);
  audio_trace_init();
  EXPECT_EQ(audio_trace_events_total(), 0u);
  audio_trace_get_stats(&st);
  EXPECT_EQ(st.queue_low_water, 0u);
  EXPECT_EQ(st.pump_calls, 0u);
}

TEST_F(AudioTrace, DumpOfAnSpuRunEqualsTheMix) {
  interrupts_init();
  spu_init();
  // A looping block of a saw-like ramp on voice 0.
  spu_write(0x1F801DA6, 0x1000 / 8);
  // One ADPCM block: two header bytes, whose flags make it loop, then 14 bytes with two 4-bit
  // samples each.
  uint8_t block[16] = {0x02, 0x07};
  for (int i = 2; i < 16; ++i) block[i] = uint8_t(((i * 3) & 0xF) | ((i * 5) & 0xF) << 4);
  // The data port takes 16-bit words with the low byte first, so the first word is 0x0702.
  for (int i = 0; i < 16; i += 2) spu_write(0x1F801DA8, uint32_t(block[i] | block[i + 1] << 8));
  spu_write(0x1F801C00, 0x3FFF);
  spu_write(0x1F801C02, 0x2000);
  spu_write(0x1F801C04, 0x0C00);
  // The start address is in units of eight bytes and matches the transfer address set above, so
  // the voice plays the block just uploaded.
  spu_write(0x1F801C06, 0x1000 / 8);
  spu_write(0x1F801C08, 0x000F);
  spu_write(0x1F801C0A, 0x1FC0);
  spu_write(0x1F801D80, 0x3FFF);
  spu_write(0x1F801D82, 0x3FFF);
  spu_write(0x1F801DAA, 0x8000);
  // Key-on comes last, once the voice's volume, pitch, address and envelope are in place.
  spu_write(0x1F801D88, 1);
  std::vector<int16_t> mix;
  for (int call = 0; call < 20; ++call) {
    std::vector<int16_t> chunk(2 * 735);
    // Rendering feeds the taps itself; nothing here calls audio_trace_pcm. Twenty calls of 735
    // frames give the 14,700 expected in the dump.
    spu_render(chunk.data(), 735);
    mix.insert(mix.end(), chunk.begin(), chunk.end());
  }
  const fs::path out = dir / "run.wav";
  ASSERT_EQ(audio_trace_dump_wav(0, out.c_str(), -1, 0), 14700);
  const auto b = read_file(out);
  expect_header(b, 14700, 44100);
  size_t nonzero = 0;
  for (size_t k = 0; k < mix.size(); ++k) {
    ASSERT_EQ(int16_t(le16(b, 44 + 2 * k)), mix[k]) << "sample " << k;
    nonzero += mix[k] != 0;
  }
  // Without this check, a silent mix and an equally silent dump would pass the comparison.
  EXPECT_GT(nonzero, mix.size() / 2);
  // Tap 3 holds the dry voice sums, before the main volume.
  EXPECT_EQ(audio_trace_tap_total(3), 14700u);
}

}  // namespace
