// SPU, audio, timer, interrupt and EvCB commands, and the GTE, precision and
// widescreen commands, run through the server's request path.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "debug/debug_server.h"
#include "debug/debug_client.h"
#include "debug/debug_sound.h"
#include "devices/pgxp.h"
#include "disc/audio_trace.h"
#include "debug_test_util.h"
#include "platform/exe_path.h"

namespace {

// Sends one request and returns the reply that the tests search. Server, audio, interrupt and CPU
// state live in globals, so a test sets them up first and puts them back before it ends.
std::string run(const std::string& req) { return kvtest::run_joined(req); }

// Each byte goes through uint8_t because plain char may be signed. The size 4036 is stored as C4
// 0F 00 00, and a sign-extended C4 would set all the higher bits. The caller must make sure that
// at + 3 is inside the buffer.
uint32_t le32(const std::vector<char>& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

// Sound RAM is 512 KiB, so 524287 is its last byte and a request for 16 bytes there is cut to 1.
// An address one past the end still gets a reply, with length 0 and empty hex.
TEST(DebugSound, SpuRamClipsAtTheEndOfSoundRam) {
  EXPECT_NE(run(R"({"id":1,"cmd":"spu_ram","addr":524287,"len":16})").find("\"len\":1,"), std::string::npos);
  const std::string r = run(R"({"id":2,"cmd":"spu_ram","addr":524288})");
  EXPECT_NE(r.find("\"len\":0,\"hex\":\"\""), std::string::npos) << r;
}

// The WAV commands write into debug_out/ beside an executable the fixture
// stands in a temporary folder.
using DebugSoundFiles = kvtest::DebugOutTest;

TEST_F(DebugSoundFiles, AudioWavWritesHeaderAndFramesInsideDebugOut) {
  audio_trace_init();
  audio_trace_set_tap_rate(0, 44100);
  // 2000 samples make 1000 frames, since a frame holds a left and a right sample. The next call
  // therefore passes 1000, not the vector's size.
  std::vector<int16_t> frames(2000, 7);
  audio_trace_pcm(0, frames.data(), 1000);
  const std::string r = run(R"({"id":3,"cmd":"audio_wav","path":"t_unit.wav","count":1000})");
  EXPECT_NE(r.find("\"frames\":1000,\"rate\":44100"), std::string::npos) << r;
  const auto file = out("t_unit.wav");
  std::ifstream in(file, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 1000 frames of two 16-bit samples are 4000 bytes, plus a 44-byte header. This is an ASSERT
  // because the reads below go up to offset 43 and must not run on a short file. The RIFF size at
  // offset 4 leaves out the first 8 bytes, hence 4036, and offset 40 holds the data size alone.
  ASSERT_EQ(b.size(), 4044u);
  EXPECT_EQ(std::string(b.data(), 4), "RIFF");
  EXPECT_EQ(le32(b, 4), 4036u);
  EXPECT_EQ(le32(b, 40), 4000u);
  std::filesystem::remove(file);
}

TEST_F(DebugSoundFiles, AudioWavErrors) {
  audio_trace_init();
  EXPECT_NE(run(R"({"id":4,"cmd":"audio_wav"})").find("\"err\":\"missing path\""), std::string::npos);
  // Tap 4 is refused with the same message as the next request, which uses the default tap after
  // an init with no samples pushed.
  EXPECT_NE(run(R"({"id":5,"cmd":"audio_wav","path":"x.wav","tap":4})").find("dump failed"), std::string::npos);
  EXPECT_NE(run(R"({"id":6,"cmd":"audio_wav","path":"x.wav"})").find("dump failed"), std::string::npos);
  const std::string r = run(R"({"id":7,"cmd":"audio_wav","path":"../x\"y.wav"})");
  EXPECT_NE(r.find("path outside debug_out"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("path":"../x\\")"), std::string::npos) << r;  // the backslash echoed escaped
}

// With every interrupt masked, no device can have one due, and each reports 4294967295, the
// largest 32-bit value, in place of a cycle count.
TEST(DebugSound, NoMaskedDeviceHasAnInterruptDue) {
  const uint32_t saved = i_mask;
  i_mask = 0;
  const std::string r = run(R"({"id":8,"cmd":"cycles_to_next_event"})");
  // The mask is shared with other tests, so it goes back as soon as the reply is in hand.
  i_mask = saved;
  for (const char* dev : {"timers", "cdrom", "dma", "sio"})
    EXPECT_NE(r.find(std::string("\"") + dev + "\":4294967295"), std::string::npos) << dev << ": " << r;
}

TEST(DebugSound, IrqStateReadsTheStatusBits) {
  CPUState cpu{};
  // Register 12 of coprocessor 0 is the status register. Bits 0, 10 and 22 give 0x00400401, one
  // bit for each of the three flags in the reply.
  cpu.cop0[12] = 1u | 1u << 10 | 1u << 22;
  debug_server_set_cpu(&cpu);
  const std::string r = run(R"({"id":9,"cmd":"irq_state"})");
  EXPECT_NE(r.find("\"IEc\":1,\"IM2\":1,\"BEV\":1"), std::string::npos) << r;
  // The server keeps a pointer to a local variable, so it must be cleared before the test returns.
  // Without a CPU the command still answers, with every field zero.
  debug_server_set_cpu(nullptr);
  EXPECT_NE(run(R"({"id":9,"cmd":"irq_state"})").find("\"cop0_sr\":\"0x00000000\",\"IEc\":0,\"IM2\":0,\"BEV\":0"),
            std::string::npos);
}

TEST(DebugSound, EvcbSnapshotCapsTheBlockCount) {
  CPUState cpu{};
  // This holds only while no CPU is set, so it relies on earlier tests having cleared their
  // pointer.
  EXPECT_NE(run(R"({"id":10,"cmd":"evcb_snapshot"})").find("no cpu ptr"), std::string::npos);
  debug_server_set_cpu(&cpu);
  struct Case {
    uint32_t size;
    // The table size is in bytes and a block takes 28, so 56 gives 2 entries. 5000 would give 178
    // and is capped at 32.
    uint32_t entries;
  } cases[] = {{5000, 32}, {0, 0}, {56, 2}};
  for (const Case& c : cases) {
    psx_write_word(0x120, 0x801FFFE0);  // near the end of RAM: the walk stops there
    psx_write_word(0x124, c.size);
    const std::string r = run(R"({"id":11,"cmd":"evcb_snapshot"})");
    EXPECT_NE(r.find("\"entry_count\":" + std::to_string(c.entries) + ","), std::string::npos) << r;
    size_t n = 0;
    // Counts the block objects in the reply, so that entry_count cannot differ from what is really
    // listed.
    for (size_t p = r.find("{\"i\":"); p != std::string::npos; p = r.find("{\"i\":", p + 1)) ++n;
    EXPECT_EQ(n, c.entries);
  }
  debug_server_set_cpu(nullptr);
}

TEST(DebugSound, EvcbRingIsEmpty) {
  // The start hook runs first, and with no walk recorded after it the dump has to be empty.
  debug_sound_on_server_start();
  EXPECT_NE(run(R"({"id":12,"cmd":"evcb_walk_stats"})").find("\"ring_cap\":4096,\"max_entries\":32"),
            std::string::npos);
  EXPECT_NE(run(R"({"id":13,"cmd":"evcb_walk_dump"})").find("\"shown\":0,\"snapshots\":[]"), std::string::npos);
}

// Each row leaves out or fails one requirement, and the whole error text is compared up to its
// closing quote. The gte_state row needs the CPU pointer to be null.
TEST(DebugGeometry, RequiredFieldsAnswerErrors) {
  struct Case {
    const char* req;
    const char* reply;
  } cases[] = {
      {R"({"id":1,"cmd":"ws_aspect","num":16})", "need num>0 den>0 (4 3 = squash off)"},
      {R"({"id":1,"cmd":"ws_margin"})", "missing value (>=0 to force, -1 to clear)"},
      {R"({"id":1,"cmd":"ws_hud_mode"})", "missing tag_rects (0|1)"},
      {R"({"id":1,"cmd":"ws_aspect_cone_site"})", "missing address"},
      {R"({"id":1,"cmd":"ws_aspect_cone_site","address":"0x80012340"})", "aspect-cone site not configured"},
      {R"({"id":1,"cmd":"ws_census","start":10})", "missing start/end (or action on|off)"},
      {R"({"id":1,"cmd":"gte_state"})", "no cpu"},
  };
  for (const Case& c : cases)
    EXPECT_NE(run(c.req).find(std::string("\"ok\":false,\"error\":\"") + c.reply + "\""), std::string::npos)
        << c.req;
}

TEST(DebugGeometry, SettingsReplies) {
  EXPECT_NE(run(R"({"id":1,"cmd":"ws_aspect","num":16,"den":9})").find("\"num\":16,\"den\":9"), std::string::npos);
  EXPECT_NE(run(R"({"id":1,"cmd":"ws_dome"})").find("\"on\":1,\"num\":16,\"den\":9"), std::string::npos);
  EXPECT_NE(run(R"({"id":1,"cmd":"dovra_freshfix"})").find("\"validate_total\":0,\"validate_bad\":-1"),
            std::string::npos);
  // A margin of -1 selects the whole-row mode. The request after it has no m and must only report
  // the value, and the third sets 0 so that -1 does not stay in force.
  EXPECT_NE(run(R"({"id":1,"cmd":"ws_backdrop_margin","m":-1})").find("\"margin\":-1,\"mode\":\"whole-row\""),
            std::string::npos);
  EXPECT_NE(run(R"({"id":1,"cmd":"ws_backdrop_margin"})").find("\"margin\":-1,"), std::string::npos);
  run(R"({"id":1,"cmd":"ws_backdrop_margin","m":0})");
  // Both bounds are read as hex, with or without the 0x prefix, and the reply shows them without
  // the segment bits: 0x80010000 becomes 00010000.
  const std::string d = run(R"({"id":1,"cmd":"ws_dbg_stretch","mode":1,"lo":"0x80010000","hi":"80020000"})");
  EXPECT_NE(d.find("\"mode\":1,\"on\":1,"), std::string::npos) << d;
  EXPECT_NE(d.find("\"lo\":\"00010000\",\"hi\":\"00020000\""), std::string::npos) << d;
  run(R"({"id":1,"cmd":"ws_dbg_stretch","mode":0})");
  // No GTE work has run, so each dump is empty. The array has a different name in each reply, so
  // only its empty end is matched.
  for (const char* c : {"gte_ring_dump", "gte_intpl_dump", "gte_frame_stats", "gte_latch_dump"}) {
    const std::string r = run(std::string(R"({"id":1,"cmd":")") + c + "\"}");
    EXPECT_NE(r.find("\"emitted\":0,"), std::string::npos) << r;
    EXPECT_NE(r.find(":[]}"), std::string::npos) << r;
  }
}

TEST(DebugGeometry, PgxpToleranceScan) {
  const float saved = pgxp_tolerance();
  // The three requests build on each other. The number sets 0.25, the text "abc" cannot be read
  // and leaves 0.25 in place, and a quoted 0.5 after a space is accepted.
  EXPECT_NE(run(R"({"id":1,"cmd":"pgxp","tolerance":0.25})").find("\"tolerance\":0.250,"), std::string::npos);
  EXPECT_NE(run(R"({"id":1,"cmd":"pgxp","tolerance":"abc"})").find("\"tolerance\":0.250,"), std::string::npos);
  EXPECT_NE(run(R"({"id":1,"cmd":"pgxp","tolerance": "0.5"})").find("\"tolerance\":0.500,"), std::string::npos);
  pgxp_set_tolerance(saved);
}

TEST(DebugGeometry, GteStateListsTheRegisters) {
  CPUState cpu{};
  cpu.gte_ctrl[0] = 0x00001000;
  // Data register 31 is the last one printed, so its value must stand right before the end of the
  // reply, while control register 0 must open its list.
  cpu.gte_data[31] = 0xABCD;
  debug_server_set_cpu(&cpu);
  const std::string r = run(R"({"id":1,"cmd":"gte_state"})");
  debug_server_set_cpu(nullptr);
  EXPECT_NE(r.find("\"gte_ctrl\":[\"0x00001000\","), std::string::npos) << r;
  EXPECT_NE(r.find("\"0x0000ABCD\"]}"), std::string::npos) << r;
}

}  // namespace
