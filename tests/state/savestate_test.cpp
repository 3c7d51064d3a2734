// Save-state slots: names and directories, the one-time move of old saves,
// requests and refusals, the poll's choice of resume pc and its deferral,
// slot and thumbnail files, loads through the scheduler's long jump.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <csignal>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_scheduler.h"
#include "devices/gte.h"
#include "digest_set.h"
#include "disc/cdrom_speed.h"
#include "gpu/gpu.h"
#include "state/boot_state.h"
#include "state/savestate.h"
#include "state_machine.h"
#include "support/demo_machine.h"
#include "support/device_extremes.h"
#include "support/flush_record.h"
#include "support/temp_dir.h"

namespace {

using namespace kvtest;
namespace fs = std::filesystem;

// The entry goes into the slot file names as eight hex digits, which is why the names below read
// state_80012345.
constexpr uint32_t kEntry = 0x80012345u;
constexpr uint32_t kBios = 0x1234ABCDu;

// Fake time in milliseconds, read through fake_now. It moves only when a test assigns it, so time
// limits are checked without waiting.
double s_now = 0.0;
double fake_now() { return s_now; }

std::vector<uint8_t> bytes_of(const fs::path& p) { return read_binary(p.string()); }

// The stream is a temporary, so the file is flushed and closed before the function returns. Its
// folder must already exist: a failed open is not reported here.
void write_file(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A file that looks like a container header of the given BIOS checksum.
std::vector<uint8_t> header_of(uint32_t bios) {
  // Three 32-bit words in host byte order, then zeros up to 64 bytes. That is enough for the move
  // of old saves to read the checksum, but there is no state behind it.
  std::vector<uint8_t> b(64, 0);
  const uint32_t w[3] = {BOOT_STATE_MAGIC, BOOT_STATE_VERSION, bios};
  std::memcpy(b.data(), w, sizeof w);
  return b;
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// The size passed to the call is the buffer's own.
std::string slot_path(int slot) {
  char buf[600];
  EXPECT_EQ(savestate_slot_path(slot, buf, sizeof buf), 1);
  return buf;
}

// Tests that need no machine. SetUp only resets, so each test starts unconfigured and calls
// configure() itself, which lets one of them check the refusals that come before configuration.
class Slots : public ::testing::Test {
 protected:
  void SetUp() override { savestate_reset(); }
  void TearDown() override { savestate_reset(); }
  void configure(int disc = 0, const char* token = "scph1001") {
    // The scope has to be set before savestate_configure, whose note about saves without a disc
    // token depends on it.
    savestate_set_disc_scope(disc);
    testing::internal::CaptureStdout();
    // The last argument is the word sum of the shipped BIOS. An old save whose header carries this
    // value is sorted into the openbios folder instead of the folder of the token given here.
    savestate_configure(dir_.path().c_str(), kBios, kEntry, token, 0x0BADF00Du);
    out_ = testing::internal::GetCapturedStdout();
  }
  TempDir dir_;
  std::string out_;
};

TEST_F(Slots, NamesCarryTheEntryTheDiscTokenAndTheSlot) {
  configure();
  EXPECT_EQ(slot_path(3), (dir_.path() / "scph1001" / "state_80012345_slot03.pst").string());
  EXPECT_TRUE(fs::is_directory(dir_.path() / "scph1001"));
  // A reset between two configurations makes the second one start afresh, with its own token and
  // disc number.
  savestate_reset();
  configure(2, "openbios");
  // Disc 2 puts _disc2 between entry and slot, while scope 0 above left that part out. The slot is
  // padded to two digits in both forms.
  EXPECT_EQ(slot_path(11), (dir_.path() / "openbios" / "state_80012345_disc2_slot11.pst").string());
  EXPECT_STREQ(savestate_bios_token(), "openbios");
  EXPECT_EQ(savestate_openbios_wordsum(), 0x0BADF00Du);
  uint32_t bios = 0, entry = 0;
  // Returns the pair given to configure, in the order checksum, then entry.
  savestate_get_integrity(&bios, &entry);
  EXPECT_EQ(bios, kBios);
  EXPECT_EQ(entry, kEntry);

  // An empty root names files relative to the working directory; trailing
  // separators of a root are dropped.
  savestate_reset();
  savestate_configure("", kBios, kEntry, "scph1001", 0);
  EXPECT_EQ(slot_path(0), "state_80012345_slot00.pst");
  savestate_reset();
  const std::string with_sep = dir_.path().string() + "//";
  testing::internal::CaptureStdout();
  savestate_configure(with_sep.c_str(), kBios, kEntry, "scph1001", 0);
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(savestate_root_dir(), dir_.path().c_str());
}

TEST_F(Slots, SlotTwelveIsRefusedEverywhereAndElevenWorks) {
  configure();
  char buf[600];
  uint8_t* data = nullptr;
  size_t len = 0;
  time_t t = 0;
  // Exactly one thumbnail, 128 by 96 pixels of 32 bits, so that a refused read is refused for its
  // slot number and not for its size.
  uint32_t px[128 * 96];
  const uint8_t some[4] = {1, 2, 3, 4};
  testing::internal::CaptureStderr();
  // Valid slots are 0 to 11, so 12 is the first number past the end and -1 the last before the
  // start.
  for (int slot : {12, -1}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(savestate_slot_path(slot, buf, sizeof buf), 0);
    EXPECT_EQ(savestate_slot_exists(slot), 0);
    EXPECT_EQ(savestate_slot_mtime(slot, &t), 0);
    EXPECT_EQ(savestate_read_slot(slot, &data, &len), 0);
    EXPECT_EQ(savestate_write_slot(slot, some, sizeof some), 0);
    EXPECT_EQ(savestate_slot_compatible(slot, buf, sizeof buf), 0);
    EXPECT_EQ(savestate_capture_thumb(slot), 0);
    EXPECT_EQ(savestate_read_thumb(slot, px, 128, 96), 0);
    EXPECT_EQ(savestate_request_save(slot), 0);
    EXPECT_EQ(savestate_request_load(slot), 0);
    EXPECT_EQ(savestate_request_save_protocol(slot), 0);
    EXPECT_EQ(savestate_request_load_protocol(slot), 0);
    // A refused request must leave nothing queued, otherwise a later poll would act on a slot that
    // does not exist.
    EXPECT_EQ(savestate_pending(), 0);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("savestate: write_slot=12 failed (not configured / bad slot)"), std::string::npos) << err;

  EXPECT_EQ(savestate_write_slot(11, some, sizeof some), 1);
  EXPECT_EQ(savestate_slot_exists(11), 1);
  EXPECT_EQ(savestate_slot_mtime(11, &t), 1);
  EXPECT_GT(t, 0);
  ASSERT_EQ(savestate_read_slot(11, &data, &len), 1);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(std::memcmp(data, some, 4), 0);
  // A successful read hands over a heap buffer that the caller must release with free.
  std::free(data);
  EXPECT_EQ(savestate_request_save(11), 1);
  EXPECT_EQ(savestate_pending(), 1);
  // A load is accepted while a save is still waiting. The two are held side by side and the poll
  // takes the save first.
  EXPECT_EQ(savestate_request_load(11), 1);
  // A header this short is not a container.
  EXPECT_EQ(savestate_slot_compatible(11, buf, sizeof buf), 0);
  // Slot 10 was not written in this test, so the reason is the absent file. Slot 11 above has a
  // file of four bytes and fails on its content.
  EXPECT_EQ(savestate_slot_compatible(10, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "missing");
}

TEST_F(Slots, UnconfiguredRequestsAreRefusedWithAMessage) {
  struct Case {
    const char* name;
    int (*call)();
    const char* message;
  };
  // Static, so the lambda below can use it without a capture. A lambda with a capture would not
  // convert to the plain function pointer in Case.
  static const uint8_t blob[8] = {};
  const Case cases[] = {
      {"save", [] { return savestate_request_save(1); }, "savestate: not configured\n"},
      {"load", [] { return savestate_request_load(1); }, "savestate: not configured\n"},
      {"save protocol", [] { return savestate_request_save_protocol(1); }, "savestate: not configured\n"},
      {"load protocol", [] { return savestate_request_load_protocol(1); }, "savestate: not configured\n"},
      {"blob", [] { return savestate_request_load_blob_protocol(blob, sizeof blob); },
       "savestate: load_blob — not configured\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.call(), 0) << c.name;
    // Compares the whole of stderr, so a second line or a changed ending fails as well.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.name;
  }
  char buf[64];
  EXPECT_EQ(savestate_slot_compatible(0, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "not_configured");
  EXPECT_EQ(savestate_pending(), 0);
}

// The move picks the folder from the header. Slot 0 carries the shipped BIOS's sum and goes to
// openbios. Slots 1 and 2, one with another checksum and one with no readable header, belong to
// the configured token's folder. The destination for slot 1 is already taken, so it stays in the
// root, which gives moved=2 and skipped=1. Names that are not of the old form are not counted at
// all.
TEST_F(Slots, OldRootSavesMoveIntoTheirBiosFolderOnce) {
  const fs::path root = dir_.path();
  write_file(root / "state_80012345_slot00.pst", header_of(0x0BADF00Du));  // the shipped BIOS
  write_file(root / "state_80012345_slot01.pst", header_of(0x11111111u));
  // One hex digit is enough for the entry part of an old name, whereas the nine digits below are
  // too many. Two bytes are too few to hold a checksum, so the configured token decides the
  // folder.
  write_file(root / "state_1_slot02.pst", std::vector<uint8_t>{1, 2});  // unreadable header
  write_file(root / "state_80012345_disc2_slot00.pst", header_of(0x11111111u));  // not the old form
  write_file(root / "state_123456789_slot00.pst", header_of(0x11111111u));       // nine digits
  // Made by hand because the file below has to be in place before configure() runs.
  fs::create_directories(root / "scph1001");
  write_file(root / "scph1001" / "state_80012345_slot01.pst", {9});  // already there: skipped
  configure();
  EXPECT_TRUE(fs::exists(root / "openbios" / "state_80012345_slot00.pst"));
  EXPECT_TRUE(fs::exists(root / "scph1001" / "state_1_slot02.pst"));
  EXPECT_TRUE(fs::exists(root / "state_80012345_slot01.pst")) << "skipped, kept in place";
  // The file already there keeps its single byte, so a skipped move does not overwrite the newer
  // save.
  EXPECT_EQ(bytes_of(root / "scph1001" / "state_80012345_slot01.pst"), std::vector<uint8_t>{9});
  EXPECT_TRUE(fs::exists(root / "state_80012345_disc2_slot00.pst"));
  EXPECT_TRUE(fs::exists(root / "state_123456789_slot00.pst"));
  std::ifstream in(root / ".pst_bios_isolated");
  const std::string marker((std::istreambuf_iterator<char>(in)), {});
  // The marker records the counts of the move, and its presence is what stops the move from
  // running again.
  EXPECT_EQ(marker, "kestrovan-pst-bios-isolated-v1\nmoved=2\nskipped=1\n");
  EXPECT_NE(out_.find("kestrovan: savestate BIOS isolate — migrated 2 legacy .pst (skipped 1) under " +
                      root.string() + "\n"),
            std::string::npos)
      << out_;

  // A second start moves nothing, new root files included.
  write_file(root / "state_80012345_slot05.pst", header_of(0x11111111u));
  // Stands for a new start of the program: the module forgets its state, but the marker stays on
  // disk.
  savestate_reset();
  configure();
  EXPECT_TRUE(fs::exists(root / "state_80012345_slot05.pst"));
  EXPECT_EQ(out_.find("migrated"), std::string::npos) << out_;
}

TEST_F(Slots, AnEmptyRootGetsAMarkerWithZeroCounts) {
  configure();
  std::ifstream in(dir_.path() / ".pst_bios_isolated");
  const std::string marker((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(marker, "kestrovan-pst-bios-isolated-v1\nmoved=0\nskipped=0\n");
  // With nothing moved or skipped there is no message, although the marker is written.
  EXPECT_EQ(out_, "");
}

TEST_F(Slots, MultiDiscGamesCountSavesWithoutADiscToken) {
  fs::create_directories(dir_.path() / "scph1001");
  write_file(dir_.path() / ".pst_bios_isolated", {'x'});
  write_file(dir_.path() / "scph1001" / "state_80012345_slot00.pst", {1});
  write_file(dir_.path() / "scph1001" / "state_80012345_slot04.pst", {1});
  write_file(dir_.path() / "scph1001" / "state_80012345_disc1_slot00.pst", {1});
  configure(2);
  // The count is 2, from slots 0 and 4. The disc1 file already has a disc token, so it is left out
  // even though the scope is disc 2.
  EXPECT_NE(out_.find("kestrovan: 2 savestate(s) in " + (dir_.path() / "scph1001").string() +
                      " predate per-disc naming and are not listed;"),
            std::string::npos)
      << out_;
  savestate_reset();
  configure(0);
  EXPECT_EQ(out_, "") << "a one-disc game has nothing to note";
}

TEST_F(Slots, StatusJsonAndTakeOnceFlags) {
  configure();
  char buf[160];
  savestate_status_json(buf, sizeof buf);
  // The text is a run of members without braces, for the caller to place inside an object. Before
  // the first request the operation reads save and the slot is -1.
  EXPECT_STREQ(buf, "\"generation\":0,\"pending\":0,\"last_ok\":0,\"last_op\":\"save\",\"last_slot\":-1");
  ASSERT_EQ(savestate_request_load(7), 1);
  savestate_status_json(buf, sizeof buf);
  // A request sets the operation, the slot and the pending flag at once. The generation stays at 0
  // because it counts finished operations.
  EXPECT_STREQ(buf, "\"generation\":0,\"pending\":1,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":7");
  // Nothing has finished yet, so none of the flags is raised. A queued load counts neither as
  // failed nor as completed.
  EXPECT_EQ(savestate_take_load_failed(), 0);
  EXPECT_EQ(savestate_take_load_completed(), 0);
  EXPECT_EQ(savestate_take_save_failed(), 0);
}

// ---- Against the machine ------------------------------------------------------

class SlotMachine : public StateMachineTest {
 protected:
  // Puts the machine through one save and load before the test begins. Without that, the first
  // load in a test could change fields merely by normalising them, and the digest comparisons
  // would report a difference that is not a fault of the load.
  void SetUp() override {
    StateMachineTest::SetUp();
    // A load stores every device in its canonical form (the GTE registers,
    // decoder state a power-on leaves unset): start from one.
    gte_canonicalize_cpu_state(&ctx_);
    uint8_t* raw = nullptr;
    size_t raw_len = 0;
    ASSERT_EQ(boot_state_save_buffer_raw(&ctx_, memory_get_bios_checksum(), kEntry, &raw, &raw_len), 1);
    testing::internal::CaptureStderr();
    // Loads into the very machine that was saved, with the same checksum and entry, since a buffer
    // made for another BIOS is refused.
    const int loaded = boot_state_load_buffer(raw, raw_len, memory_get_bios_checksum(), kEntry, &ctx_);
    testing::internal::GetCapturedStderr();
    std::free(raw);
    ASSERT_EQ(loaded, 1);
    savestate_reset();
    // Installed after the reset, here and in the table of resume pcs, so that the deferral limit
    // runs on s_now.
    savestate_set_clock(fake_now);
    s_now = 0;
    psx_irq_clear_resume_latches();
    testing::internal::CaptureStdout();
    // Uses the machine's real checksum rather than kBios, because the slots written here are
    // loaded back and the two must agree.
    savestate_configure(dir_.path().c_str(), memory_get_bios_checksum(), kEntry, "scph1001", 0);
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    savestate_reset();
    // One test turns the scheduler off by default. Restoring it here, outside the test body, also
    // covers that test's early skip.
    psx_hle_scheduler_set_default(1);
    StateMachineTest::TearDown();
  }
  // One poll; the text it printed on stderr.
  std::string poll(uint32_t hint) {
    // For polls that return to the caller. A load that succeeds leaves by a long jump instead and
    // needs poll_expecting_resume, which sets up the landing point.
    testing::internal::CaptureStderr();
    savestate_poll(&ctx_, hint);
    return testing::internal::GetCapturedStderr();
  }
  // One poll that must load: the pc the scheduler was asked to resume at,
  // 0 when the poll returned instead.
  uint32_t poll_expecting_resume(std::string* err) {
    // Takes the scheduler's place as the target of the jump. setjmp gives 0 at first and the poll
    // runs. A successful load jumps back with a nonzero value, and the pc is read from
    // g_sched_escape. A refused load simply returns, leaving resumed at 0. Both paths end the
    // capture.
    testing::internal::CaptureStderr();
    uint32_t resumed = 0;
    if (setjmp(g_scheduler_jmpbuf) == 0)
      savestate_poll(&ctx_, 0);
    else
      resumed = g_sched_escape.pc;
    *err = testing::internal::GetCapturedStderr();
    // Clears what the load left for the scheduler, so that the next call cannot mistake an old
    // resume pc for a new one.
    g_sched_escape = PsxSchedEscape{};
    psx_scheduler_top_level_resume_clear();
    return resumed;
  }
  // Reads the pc out of the slot file itself rather than trusting what the module reports. The
  // registers go into a copy, so ctx_ keeps its own. The result is 0 if the file is missing or
  // refused.
  uint32_t saved_pc(int slot) {
    uint8_t* b = nullptr;
    size_t n = 0;
    if (!savestate_read_slot(slot, &b, &n)) return 0;
    CPUState probe = ctx_;
    const int ok = boot_state_load_buffer(b, n, memory_get_bios_checksum(), kEntry, &probe);
    std::free(b);
    return ok ? probe.pc : 0;
  }
  TempDir dir_;
};

// Candidates are tried in the order hint, pc, return address, and exception vectors, misaligned
// addresses and 0 are passed over. With hint 0xBFC00180, pc 0x80000048 and ra 0x80012000, the
// first two fall out and the save is made at 0x80012000. A hint of 0 is a different path: only the
// pc is tried, with a line of its own in the log, so a good return address alone still defers.
TEST_F(SlotMachine, ThePollSavesAtTheFirstAcceptableResumePc) {
  struct Case {
    const char* name;
    uint32_t hint, pc, ra;
    uint32_t expect;  // 0 = deferred
    bool fallback_line;
  };
  const Case cases[] = {
      {"the hint", 0x80010100u, 0x80010000u, 0x80020000u, 0x80010100u, false},
      {"an exception vector hint falls back to the pc", 0xBFC00180u, 0x80010000u, 0, 0x80010000u, false},
      {"the other vector too", 0x80000080u, 0x80010000u, 0, 0x80010000u, false},
      {"a misaligned hint", 0x80010102u, 0x80010000u, 0, 0x80010000u, false},
      {"down to the return address", 0xBFC00180u, 0x80000048u, 0x80012000u, 0x80012000u, false},
      {"no hint, the pc itself", 0, 0x80010000u, 0x80012000u, 0x80010000u, true},
      {"no hint and only the return address", 0, 0, 0x80012000u, 0, false},
      {"no candidate", 0xBFC00180u, 0x80000000u, 0, 0, false},
  };
  // Each case gets a slot of its own. The deferred cases check that no file exists, which a file
  // saved by an earlier case would spoil.
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also drops the request that a deferred case leaves waiting, which would otherwise be pending
    // in the next case.
    savestate_reset();
    savestate_set_clock(fake_now);
    testing::internal::CaptureStdout();
    savestate_configure(dir_.path().c_str(), memory_get_bios_checksum(), kEntry, "scph1001", 0);
    testing::internal::GetCapturedStdout();
    ctx_.pc = c.pc;
    ctx_.gpr[31] = c.ra;
    ASSERT_EQ(savestate_request_save(slot), 1);
    const std::string err = poll(c.hint);
    if (c.expect) {
      EXPECT_EQ(savestate_pending(), 0);
      EXPECT_EQ(savestate_last_save_pc(), c.expect);
      EXPECT_EQ(saved_pc(slot), c.expect);
      char line[96];
      std::snprintf(line, sizeof line, "savestate: SAVED slot %d @ pc=0x%08X -> ", slot, c.expect);
      EXPECT_NE(err.find(line), std::string::npos) << err;
      // Checked in both directions: the fallback line must appear when the hint was 0 and must be
      // absent otherwise.
      EXPECT_EQ(err.find("resume_pc was 0") != std::string::npos, c.fallback_line) << err;
    } else {
      EXPECT_EQ(savestate_pending(), 1);
      EXPECT_EQ(savestate_slot_exists(slot), 0);
      EXPECT_NE(err.find("savestate: deferring slot"), std::string::npos) << err;
    }
    ++slot;
  }
}

TEST_F(SlotMachine, ASaveWithoutASafePcDefersAndFailsAfterTwoSeconds) {
  // With hint, pc and return address all 0, the poll has no candidate. The save can then end only
  // by its time limit.
  ctx_.pc = 0;
  ctx_.gpr[31] = 0;
  ASSERT_EQ(savestate_request_save(3), 1);
  ASSERT_EQ(savestate_request_load(5), 1);
  std::string err = poll(0);
  EXPECT_NE(err.find("savestate: deferring slot 3 — no safe resume PC (hint=0x00000000 cpu=0x00000000"),
            std::string::npos)
      << err;
  // The wait is counted from the first deferral at time 0, so 1999 is the last whole millisecond
  // still inside the limit.
  s_now = 1999.0;
  EXPECT_EQ(poll(0), "") << "logged once";
  EXPECT_EQ(savestate_pending(), 1) << "the save and the load wait";
  EXPECT_EQ(savestate_take_save_failed(), 0);

  // The limit is inclusive: at exactly 2000 ms the save fails.
  s_now = 2000.0;
  // The failed save frees the poll for the load, which fails on a missing file.
  err = poll(0);
  EXPECT_NE(err.find("savestate: SAVE FAILED slot 3 — no safe resume PC ("), std::string::npos) << err;
  EXPECT_EQ(savestate_take_save_failed(), 1);
  EXPECT_EQ(savestate_take_save_failed(), 0) << "taken once";
  // A failed save reports pc 0.
  EXPECT_EQ(savestate_last_save_pc(), 0u);
  EXPECT_EQ(savestate_slot_exists(3), 0);
  EXPECT_NE(err.find("savestate: LOAD FAILED slot 5 "), std::string::npos) << err;
  EXPECT_EQ(savestate_take_load_failed(), 1);
  char buf[160];
  savestate_status_json(buf, sizeof buf);
  // The generation is 2 because the failed save and the failed load each count as a finished
  // operation. The fields describe the later one, the load of slot 5.
  EXPECT_STREQ(buf, "\"generation\":2,\"pending\":0,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":5");
}

TEST_F(SlotMachine, SavedSlotStartsWithTheMagicAndHasAThumbnail) {
  ctx_.pc = 0x80010000u;
  ASSERT_EQ(savestate_request_save(3), 1);
  poll(0x80010000u);
  const std::vector<uint8_t> pst = bytes_of(slot_path(3));
  ASSERT_GT(pst.size(), 4u);
  EXPECT_EQ(std::string(pst.begin(), pst.begin() + 4), "BXSP");
  std::string thumb = slot_path(3);
  // The thumbnail shares the slot's name. The last four characters, .pst, are replaced by .thumb.
  thumb.replace(thumb.size() - 4, 4, ".thumb");
  const std::vector<uint8_t> t = bytes_of(thumb);
  // A header of 12 bytes (magic, width, height) and 128 * 96 * 4 = 49152 bytes of pixels make
  // 49164.
  ASSERT_EQ(t.size(), 49164u);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 4), "PSTH");
  EXPECT_EQ(le32_at(t, 4), 128u);
  EXPECT_EQ(le32_at(t, 8), 96u);
  // The temporary file is gone once it has been renamed to the slot's name.
  EXPECT_FALSE(fs::exists(slot_path(3) + ".tmp"));
  char reason[128];
  EXPECT_EQ(savestate_slot_compatible(3, reason, sizeof reason), 1) << reason;
  char buf[160];
  savestate_status_json(buf, sizeof buf);
  EXPECT_STREQ(buf, "\"generation\":1,\"pending\":0,\"last_ok\":1,\"last_op\":\"save\",\"last_slot\":3");
}

TEST_F(SlotMachine, ADisabledDisplayGivesAnOpaqueBlackThumbnail) {
  gpu_write_gp1(0x03000001u);  // display off
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  ASSERT_EQ(info.disabled, 1);
  // Something other than black in VRAM, so a read of it would show.
  gpu_write_gp0(0x02FF00FFu);
  // The fill command takes three words: colour, top left corner, size. This one paints magenta
  // from 0,0 over nearly the whole of VRAM.
  gpu_write_gp0(0x00000000u);
  gpu_write_gp0(0x01FF03FFu);
  ASSERT_EQ(savestate_capture_thumb(2), 1);
  std::vector<uint32_t> px(128 * 96, 0);
  ASSERT_EQ(savestate_read_thumb(2, px.data(), 128, 96), 1);
  // The top byte is alpha, so black must be 0xFF000000. The buffer was filled with 0, so a read
  // that wrote nothing would fail here.
  for (uint32_t p : px) ASSERT_EQ(p, 0xFF000000u);
  EXPECT_EQ(savestate_read_thumb(2, px.data(), 64, 48), 0) << "only 128 x 96";

  // A thumbnail with a wrong header is not one.
  std::string path = slot_path(2);
  path.replace(path.size() - 4, 4, ".thumb");
  std::vector<uint8_t> b = bytes_of(path);
  // Byte 8 is the low byte of the height, so the header now says 128 by 95 while the file keeps
  // its length.
  b[8] = 95;
  write_file(path, b);
  EXPECT_EQ(savestate_read_thumb(2, px.data(), 128, 96), 0);
}

TEST_F(SlotMachine, AFailedWriteKeepsTheOldSlotFile) {
  ctx_.pc = 0x80010000u;
  ASSERT_EQ(savestate_request_save(4), 1);
  poll(0x80010000u);
  const std::vector<uint8_t> before = bytes_of(slot_path(4));
  ASSERT_GT(before.size(), 5000u);
  // The machine must differ from the first save. Otherwise a slot that had been overwritten could
  // still equal the old bytes and the comparison below would show nothing.
  ctx_.gpr[8] ^= 0x5A5A5A5Au;
  memory_get_ram_ptr()[0x1000] ^= 0xFF;
  // The first state is over 5000 bytes, so a limit of 4096 makes the write fail partway through,
  // after some data has gone out.
  savestate_set_write_limit(4096);
  ASSERT_EQ(savestate_request_save(4), 1);
  const std::string err = poll(0x80010000u);
  EXPECT_NE(err.find("savestate: write_slot fwrite('"), std::string::npos) << err;
  EXPECT_NE(err.find("savestate: SAVE FAILED slot 4 @ pc=0x80010000"), std::string::npos) << err;
  EXPECT_EQ(bytes_of(slot_path(4)), before);
  EXPECT_FALSE(fs::exists(slot_path(4) + ".tmp"));
  EXPECT_EQ(savestate_take_save_failed(), 1);
  // The earlier good save's pc is not kept: the value describes the latest save, which failed.
  EXPECT_EQ(savestate_last_save_pc(), 0u);
}

// A save killed at each step of the slot's publication, 4 times each: the
// slot's state and its thumbnail always come from the same save, or the slot
// has no thumbnail. Each save's number is in r8 of its state and in the red
// and green of the picture on display. The kill lands at the same point of
// every save, so the first round of a step meets the files the step before
// left, the second those its own kill left, and the later rounds repeat the
// second with other numbers.
int s_kill_at = 0;
// SIGKILL cannot be caught, so the process stops with no cleanup and the files stay just as the
// step left them. Steps count from 1, so the parent's s_kill_at of 0 matches none.
void kill_at_step(int step) {
  if (step == s_kill_at) ::kill(::getpid(), SIGKILL);
}

TEST_F(SlotMachine, ASaveKilledAtAnyStepKeepsTheStateAndItsThumbnailTogether) {
  constexpr int kSlot = 3;
  const uint32_t pc = 0x80010000u;
  ctx_.pc = pc;
  gpu_write_gp1(0x03000000u);  // display on
  uint32_t number = 0;
  auto show = [&](uint32_t n) {
    ctx_.gpr[8] = n;
    // The low five bits of the number go into red and the next five into green, each in the top
    // bits of its byte, as VRAM keeps five bits per channel. For 37, red is 5 << 3 = 0x28 and
    // green is 1 << 11 = 0x800, so the word is 0x02000828. The numbers here reach 21: one first
    // save and 5 * 4 killed ones.
    gpu_write_gp0(0x02000000u | ((n >> 5) & 31u) << 11 | (n & 31u) << 3);
    gpu_write_gp0(0x00000000u);
    gpu_write_gp0(0x01FF03F0u);
  };
  // The slot's pair now: the state's number, and the thumbnail's (-1: none).
  auto slot_pair = [&](int64_t* state, int64_t* thumb) {
    *state = *thumb = -1;
    uint8_t* b = nullptr;
    size_t n = 0;
    if (savestate_read_slot(kSlot, &b, &n)) {
      // Only the registers go to the copy. The load also writes the devices of this process, so
      // the picture in VRAM becomes that of the slot; show() paints a new one before the next
      // fork.
      CPUState probe = ctx_;
      testing::internal::CaptureStderr();
      if (boot_state_load_buffer(b, n, memory_get_bios_checksum(), kEntry, &probe) == 1) *state = probe.gpr[8];
      testing::internal::GetCapturedStderr();
      std::free(b);
    }
    std::vector<uint32_t> px(128 * 96);
    // Undoes show(): red is in bits 16 to 23 and green in bits 8 to 15 of a pixel, and the shifts
    // keep the top five bits of each.
    if (savestate_read_thumb(kSlot, px.data(), 128, 96) == 1)
      *thumb = int64_t((px[0] >> 19) & 31u) | int64_t((px[0] >> 11) & 31u) << 5;
  };
  // A complete save first, so that even the first kill has an older pair that it could mix with
  // the new one.
  show(++number);
  ASSERT_EQ(savestate_request_save(kSlot), 1);
  poll(pc);
  int64_t state = 0, thumb = 0;
  slot_pair(&state, &thumb);
  ASSERT_EQ(state, 1);
  ASSERT_EQ(thumb, 1);

  for (int step = 1; step <= 5; ++step) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("step " + std::to_string(step) + " round " + std::to_string(round));
      show(++number);
      // Empties the stdio buffers before the fork. Otherwise the child would hold a copy of
      // unwritten text and could print it a second time.
      std::fflush(nullptr);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Set after the fork, so the step and the hook exist only in the child and the parent's
        // own state is untouched.
        s_kill_at = step;
        savestate_set_save_step_hook(kill_at_step);
        if (savestate_request_save(kSlot) == 1) savestate_poll(&ctx_, pc);
        ::_exit(3);  // not killed: the step was never reached
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // An exit with status 3 lands here too, so a step number that the save does not reach fails
      // the test instead of passing unnoticed.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      slot_pair(&state, &thumb);
      ASSERT_GE(state, 1) << "the slot always holds a whole state";
      // A missing thumbnail is allowed, as the old one may be gone before the new one is in place.
      // Only a picture from a different save is an error.
      if (thumb >= 0) {
        EXPECT_EQ(thumb, state) << "the thumbnail of another save";
      }
      // Killed once the new state is in place, the slot holds it.
      if (step >= 4) {
        EXPECT_EQ(state, int64_t(number));
      }
      // By the last step the new thumbnail is in place as well, so its absence is no longer
      // accepted.
      if (step == 5) {
        EXPECT_EQ(thumb, int64_t(number));
      }
    }
  }
}

// A slot's state and thumbnail reach the disk before their renames, and the
// renames too.
TEST_F(SlotMachine, ASavedSlotIsFlushedWithItsFolder) {
  ctx_.pc = 0x80010000u;
  // Has to exist before the poll, since it can report only the flushes and renames made while it
  // is recording.
  FlushRecord flushed;
  ASSERT_EQ(savestate_request_save(7), 1);
  poll(0x80010000u);
  std::string thumb = slot_path(7);
  thumb.replace(thumb.size() - 4, 4, ".thumb");
  EXPECT_TRUE(flushed.saw_store(slot_path(7)));
  EXPECT_TRUE(flushed.saw_store(thumb));
}

// A state written without a picture leaves the slot without a thumbnail.
TEST_F(SlotMachine, AStateWrittenAloneDropsTheOldThumbnail) {
  ctx_.pc = 0x80010000u;
  ASSERT_EQ(savestate_request_save(6), 1);
  poll(0x80010000u);
  std::vector<uint32_t> px(128 * 96);
  // Makes sure there is a thumbnail to lose; without it the final check would pass for the wrong
  // reason.
  ASSERT_EQ(savestate_read_thumb(6, px.data(), 128, 96), 1);
  uint8_t* b = nullptr;
  size_t n = 0;
  ASSERT_EQ(savestate_read_slot(6, &b, &n), 1);
  // Writes back the very bytes just read. The picture is dropped even when the state is unchanged,
  // because the write does not compare the two.
  EXPECT_EQ(savestate_write_slot(6, b, n), 1);
  std::free(b);
  EXPECT_EQ(savestate_read_thumb(6, px.data(), 128, 96), 0);
}

TEST_F(SlotMachine, WithoutTheHleSchedulerLoadsAreRefusedAndSavesWork) {
  psx_hle_scheduler_set_default(0);
  // The environment variable can override the default set above. The scheduler would then still be
  // on and the refusals would not occur.
  if (psx_hle_scheduler_enabled()) GTEST_SKIP() << "PSX_HLE_SCHEDULER is set in the environment";
  const uint8_t blob[8] = {};
  testing::internal::CaptureStderr();
  // Refused at the request and not later in the poll, so nothing is queued, as the pending check
  // below confirms.
  EXPECT_EQ(savestate_request_load(3), 0);
  EXPECT_EQ(savestate_request_load_protocol(3), 0);
  EXPECT_EQ(savestate_request_load_blob_protocol(blob, sizeof blob), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load "
                     "states.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("savestate: load_blob requires the HLE scheduler\n"), std::string::npos) << err;
  EXPECT_EQ(savestate_pending(), 0);
  ctx_.pc = 0x80010000u;
  ASSERT_EQ(savestate_request_save(3), 1);
  poll(0x80010000u);
  EXPECT_EQ(savestate_slot_exists(3), 1);
}

TEST_F(SlotMachine, ALoadResumesAtTheSavedPcAndRestoresTheMachine) {
  ctx_.pc = 0x80010000u;
  ASSERT_EQ(savestate_request_save(6), 1);
  // The hint differs from ctx_.pc on purpose: the load must come back at 0x80010040, the pc of the
  // save, and not at 0x80010000.
  poll(0x80010040u);
  // The expected machine is the present one with the pc the save recorded. It is taken before RAM
  // and r9 are disturbed below.
  const DigestSet saved = [&] {
    CPUState c = ctx_;
    c.pc = 0x80010040u;
    return all_digests(c);
  }();
  memory_get_ram_ptr()[0x2000] ^= 0xFF;
  ctx_.gpr[9] = 0xDEADBEEFu;
  ASSERT_EQ(savestate_request_load(6), 1);
  std::string err;
  EXPECT_EQ(poll_expecting_resume(&err), 0x80010040u);
  EXPECT_NE(err.find("savestate: LOADED slot 6 -> resuming pc=0x80010040 (boot="), std::string::npos) << err;
  EXPECT_EQ(ctx_.pc, 0x80010040u);
  EXPECT_EQ(digest_diff(all_digests(ctx_), saved), "");
  EXPECT_EQ(savestate_take_load_completed(), 1);
  EXPECT_EQ(savestate_take_load_completed(), 0);
  EXPECT_EQ(savestate_pending(), 0);
}

// A slot saved while the SPU is at its widest (a saturated reverb at output
// volume 0x8000, 24 voices and the CD input sent to it at full volume) loads
// again, and the SPU comes back as it was saved.
TEST_F(SlotMachine, ASlotSavedWithTheSpuAtItsExtremesLoads) {
  kvtest::spu_drive_to_extremes(4000);
  // Two samples, left and right, for each of the 1001 frames.
  std::vector<int16_t> frames(2 * 1001);
  spu_render(frames.data(), 1001);
  // The reference is taken before the save, so it also shows up a save that disturbs the SPU.
  std::vector<uint8_t> spu_at(spu_snapshot_bytes());
  spu_snapshot_write(spu_at.data());
  ctx_.pc = 0x80010000u;
  ASSERT_EQ(savestate_request_save(7), 1);
  const std::string saved = poll(0x80010040u);
  ASSERT_NE(saved.find("savestate: SAVED slot 7"), std::string::npos) << saved;

  // Moves the SPU on from the saved point. A load that left it alone would then differ from the
  // reference.
  spu_render(frames.data(), 1001);
  ASSERT_EQ(savestate_request_load(7), 1);
  std::string err;
  EXPECT_EQ(poll_expecting_resume(&err), 0x80010040u) << err;
  EXPECT_NE(err.find("savestate: LOADED slot 7 -> resuming pc=0x80010040"), std::string::npos) << err;
  EXPECT_EQ(err.find("LOAD FAILED"), std::string::npos) << err;
  std::vector<uint8_t> spu_back(spu_snapshot_bytes());
  spu_snapshot_write(spu_back.data());
  // EXPECT_TRUE on the comparison keeps a failure from printing both snapshots byte by byte.
  EXPECT_TRUE(spu_back == spu_at);
}

TEST_F(SlotMachine, ALoadArmsTheDrivesBoostUnlessTheSwitchSaysZero) {
  struct Case {
    const char* value;  // PSX_SAVESTATE_CD_BOOST; null: unset
    int vblanks;        // the boost's length after the load
  };
  // "00" turns the boost off just as "0" does, so the value counts as a number and not as an exact
  // text.
  const Case cases[] = {{nullptr, 180}, {"1", 180}, {"0", 0}, {"00", 0}};
  ctx_.pc = 0x80010000u;
  ASSERT_EQ(savestate_request_save(4), 1);
  poll(0x80010040u);
  for (const Case& c : cases) {
    // The boost left by the case before is run down first. Otherwise the 180 of the second case
    // would still stand when the third expects 0.
    SCOPED_TRACE(c.value ? c.value : "unset");
    while (cdrom_savestate_boost_vblanks_remaining() > 0) cdrom_savestate_boost_vblank();
    if (c.value)
      setenv("PSX_SAVESTATE_CD_BOOST", c.value, 1);
    else
      unsetenv("PSX_SAVESTATE_CD_BOOST");
    // The variable changes between loads in one process, so the switch has to be looked up at each
    // load and not remembered from the first.
    ASSERT_EQ(savestate_request_load(4), 1);
    std::string err;
    EXPECT_EQ(poll_expecting_resume(&err), 0x80010040u) << err;
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), c.vblanks);
  }
  // The environment and the boost belong to the whole process, so both are put back for the tests
  // that follow.
  unsetenv("PSX_SAVESTATE_CD_BOOST");
  while (cdrom_savestate_boost_vblanks_remaining() > 0) cdrom_savestate_boost_vblank();
}

TEST_F(SlotMachine, RefusedLoadsLeaveTheMachineAndTheFileAlone) {
  // A slot written with another BIOS, and a blob whose pc cannot resume.
  CPUState other = ctx_;
  other.pc = 0x80010000u;
  uint8_t* foreign = nullptr;
  size_t foreign_len = 0;
  // One flipped bit in the checksum is enough to make the container foreign; everything else in it
  // is valid.
  ASSERT_EQ(boot_state_save_buffer(&other, memory_get_bios_checksum() ^ 1u, kEntry, &foreign, &foreign_len), 1);
  ASSERT_EQ(savestate_write_slot(1, foreign, foreign_len), 1);
  std::free(foreign);
  // An aligned address, but an exception vector, which the poll does not accept as a place to
  // resume either.
  other.pc = 0x80000080u;
  uint8_t* bad_pc = nullptr;
  size_t bad_pc_len = 0;
  ASSERT_EQ(boot_state_save_buffer(&other, memory_get_bios_checksum(), kEntry, &bad_pc, &bad_pc_len), 1);

  // Changed after both buffers were made. If either load took hold, even in part, RAM would return
  // to its old value and the digests would differ.
  memory_get_ram_ptr()[0x3000] ^= 0x77;
  ctx_.pc = 0x80011000u;
  const DigestSet before = all_digests(ctx_);
  const std::vector<uint8_t> file = bytes_of(slot_path(1));

  ASSERT_EQ(savestate_request_load(1), 1);
  std::string err;
  // A result of 0 means the poll returned normally and no jump to the scheduler was made.
  EXPECT_EQ(poll_expecting_resume(&err), 0u);
  EXPECT_NE(err.find("boot_state: reject — "), std::string::npos) << err;
  EXPECT_NE(err.find("savestate: LOAD FAILED slot 1 " + slot_path(1)), std::string::npos) << err;
  EXPECT_EQ(digest_diff(all_digests(ctx_), before), "");
  EXPECT_EQ(bytes_of(slot_path(1)), file);
  EXPECT_EQ(savestate_take_load_failed(), 1);

  ASSERT_EQ(savestate_request_load_blob_protocol(bad_pc, bad_pc_len), 1);
  // The blob is released before the poll runs, so the request must have made its own copy. The
  // poll still reports the pc that was in it.
  std::free(bad_pc);
  EXPECT_EQ(poll_expecting_resume(&err), 0u);
  // A blob has no slot of its own: the message says slot 0 and marks the source with [blob].
  EXPECT_NE(err.find("savestate: LOAD FAILED slot 0 — resume pc=0x80000080 (null/undispatchable) [blob]"),
            std::string::npos)
      << err;
  EXPECT_EQ(digest_diff(all_digests(ctx_), before), "") << "put back as it was";
  EXPECT_EQ(savestate_take_load_failed(), 1);
}

TEST_F(SlotMachine, AStagedBlobGoesFirstUntilTheProtocolLoadDropsIt) {
  ctx_.pc = 0x80010000u;
  ASSERT_EQ(savestate_request_save(2), 1);
  poll(0x80010000u);  // slot 2 at 0x80010000
  // Blob and slot differ in their pc, so the address at which the load resumes tells which of the
  // two was used.
  CPUState other = ctx_;
  other.pc = 0x80010200u;
  uint8_t* blob = nullptr;
  size_t len = 0;
  ASSERT_EQ(boot_state_save_buffer(&other, memory_get_bios_checksum(), kEntry, &blob, &len), 1);

  ASSERT_EQ(savestate_request_load_blob_protocol(blob, len), 1);
  // The plain request and the protocol request differ here: this one leaves a staged blob in
  // place, and the blob wins over slot 2.
  ASSERT_EQ(savestate_request_load(2), 1);  // keeps the blob
  std::string err;
  EXPECT_EQ(poll_expecting_resume(&err), 0x80010200u) << err;
  EXPECT_NE(err.find("[blob]"), std::string::npos) << err;

  // The same buffer is staged again, which works because the caller still owns it after the first
  // load.
  ASSERT_EQ(savestate_request_load_blob_protocol(blob, len), 1);
  ASSERT_EQ(savestate_request_load_protocol(2), 1);  // drops it
  EXPECT_EQ(poll_expecting_resume(&err), 0x80010000u) << err;
  std::free(blob);
}

}  // namespace
