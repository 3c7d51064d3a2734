/*
 * Exercises the data shards, which record what one call of a guest function reads, writes, returns
 * and costs in cycles, and replay it when the same arguments meet the same bytes.
 * psx_datashard_enter answers 0 when the body has to run, with recording started if allowed, and 1
 * when a replay has already done the work; psx_datashard_ret closes a recording, which then
 * becomes a shard in memory and, given a usable folder, a file. The state is process-wide, so
 * after ds_reset_for_test a test must call ds_init and ds_set_enabled again as far as it needs
 * them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/crc32.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "frontend/startup_hooks.h"
#include "overlay/data_shards.h"
#include "support/flush_record.h"
#include "support/guest_ram.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kKey = 0x80012000u;
constexpr uint32_t kRa = 0x80013000u;
constexpr uint32_t kSp = 0x801FFF00u;

int s_polls = 0;
uint32_t s_poll_pc = 0;
// Takes the place of the interrupt poll that a replay makes while it credits cycles, and keeps the
// number of polls and the last program counter passed.
void count_poll(CPUState*, uint32_t pc) {
  ++s_polls;
  s_poll_pc = pc;
}

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Stores the value low byte first, the order of the file's fields. The four bytes must lie inside
// the vector, as nothing checks it.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

class DataShardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The memory bus reaches the shard notes through the console's hooks.
    startup_install_core_hooks();
    ds_reset_for_test();
    // The poll is installed after the reset; the tests that reset again and replay install it
    // again too.
    ds_set_interrupt_poll_for_test(count_poll);
    s_polls = 0;
    kvtest::clear_guest_ram();
    ds_init(dir_.path().c_str(), "GAME");
    ds_set_enabled(1);
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.gpr[29] = kSp;
    ctx_.gpr[31] = kRa;
  }
  void TearDown() override { ds_reset_for_test(); }
  std::filesystem::path shard_dir() const { return dir_ / "GAME" / "datashards"; }
  // Iterating throws if the folder does not exist, so this is for tests whose ds_init could create
  // it.
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(shard_dir())) out.push_back(e.path());
    return out;
  }
  // f(a0): reads the word at 0x80100000, writes one at 0x80100010, takes
  // 1,000 cycles and answers 1.
  void record_call(uint32_t a0, uint32_t stored = 0xCAFEF00Du) {
    // An ASSERT in here ends this helper and not the calling test. The first one requires that no
    // shard matches yet, so the arguments and bytes must be new for the key.
    ctx_.gpr[4] = a0;
    ASSERT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
    ASSERT_EQ(g_ds_recording, 1);
    (void)psx_read_word(0x80100000u);
    psx_write_word(0x80100010u, stored);
    psx_advance_cycles(1000);
    ctx_.gpr[2] = 1;
    ctx_.gpr[4] = 0x77;  // a0 clobbered by the body
    psx_datashard_ret(&ctx_);
    ASSERT_EQ(g_ds_recording, 0);
  }
  kvtest::TempDir dir_;
  CPUState ctx_;
};

}  // namespace

TEST_F(DataShardTest, RecordingWritesAShardFileAndReEntryReplaysIt) {
  std::memcpy(memory_get_ram_ptr() + 0x100000, "\x11\x22\x33\x44", 4);
  record_call(1);
  const uint8_t read_bytes[4] = {0x11, 0x22, 0x33, 0x44};
  char name[64];
  // The name joins the key and the CRC of the bytes read, so the test can work out the path
  // without listing the folder.
  std::snprintf(name, sizeof name, "%08X_%08X.dss", kKey, crc32_compute(read_bytes, 4));
  const std::vector<uint8_t> file = read_file(shard_dir() / name);
  ASSERT_GE(file.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4), (std::vector<uint8_t>{0x50, 0x44, 0x53, 0x31}));
  // One read span and one write span take 8 bytes each for offset and length, and each carries the
  // 4 bytes of its word.
  EXPECT_EQ(file.size(), kDsHeaderSize + 8 + 4 + 8 + 4);
  const std::vector<const DataShard*> shards = ds_shards_for_test(kKey);
  ASSERT_EQ(shards.size(), 1u);
  EXPECT_EQ(shards[0]->cycles, 1000u);
  ASSERT_EQ(shards[0]->read_spans.size(), 1u);
  EXPECT_EQ(shards[0]->read_spans[0].offset, 0x100000u);
  ASSERT_EQ(shards[0]->write_spans.size(), 1u);
  EXPECT_EQ(shards[0]->write_spans[0].offset, 0x100010u);

  // Same arguments, same bytes read: replayed.
  std::memset(memory_get_ram_ptr() + 0x100010, 0, 4);
  // The registers and the written word are cleared so that what appears after the replay must come
  // from the shard. Register 4 comes back as 0x77, the value at the return, although the match is
  // made on its value at entry, 1.
  std::memset(&ctx_, 0, sizeof ctx_);
  ctx_.gpr[4] = 1;
  ctx_.gpr[29] = kSp;
  ctx_.gpr[31] = kRa;
  const uint64_t before = psx_get_cycle_count();
  EXPECT_EQ(psx_datashard_enter(&ctx_, kKey), 1);
  EXPECT_EQ(ctx_.pc, kRa);
  EXPECT_EQ(ctx_.gpr[2], 1u);
  EXPECT_EQ(ctx_.gpr[4], 0x77u);
  EXPECT_EQ(psx_get_cycle_count() - before, 1000u);
  EXPECT_EQ(s_polls, 1);
  EXPECT_EQ(s_poll_pc, kRa);
  uint32_t w = 0;
  std::memcpy(&w, memory_get_ram_ptr() + 0x100010, 4);
  EXPECT_EQ(w, 0xCAFEF00Du);
  EXPECT_EQ(g_ds_recording, 0);

  // Another argument, or a changed byte read, runs the body (and records).
  ctx_.gpr[4] = 2;
  EXPECT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
  EXPECT_EQ(g_ds_recording, 1);
  psx_datashard_ret(&ctx_);
  // This byte lies inside the recorded read span 0x100000 to 0x100003. The arguments match again,
  // so the failed comparison of the bytes is what counts as verify_fail. The recording that starts
  // here stays open, and TearDown drops it.
  memory_get_ram_ptr()[0x100001] = 0;
  ctx_.gpr[4] = 1;
  EXPECT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
  char stats[1024];
  ds_stats_json(stats, sizeof stats);
  EXPECT_NE(std::string(stats).find("\"replays\":1,"), std::string::npos) << stats;
  EXPECT_NE(std::string(stats).find("\"verify_fail\":1,"), std::string::npos) << stats;
  EXPECT_NE(std::string(stats).find("\"recording\":1,"), std::string::npos) << stats;
}

// Neither call touches memory, so their read sets are empty and the value of a0 alone tells the
// two shards apart.
TEST_F(DataShardTest, LongCallsAreCreditedInChunksAndZeroCyclesPollNothing) {
  ctx_.gpr[4] = 5;
  ASSERT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
  psx_advance_cycles(5000);
  psx_datashard_ret(&ctx_);
  ctx_.gpr[4] = 6;
  ASSERT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
  psx_datashard_ret(&ctx_);
  s_polls = 0;
  ctx_.gpr[4] = 5;
  EXPECT_EQ(psx_datashard_enter(&ctx_, kKey), 1);
  EXPECT_EQ(s_polls, 3);  // 2,048 + 2,048 + 904
  s_polls = 0;
  ctx_.gpr[4] = 6;
  const uint64_t before = psx_get_cycle_count();
  EXPECT_EQ(psx_datashard_enter(&ctx_, kKey), 1);
  EXPECT_EQ(s_polls, 0);
  EXPECT_EQ(psx_get_cycle_count(), before);
}

TEST_F(DataShardTest, ReadSetPoisonRulesAndNesting) {
  struct Case {
    const char* name;
    uint32_t addr;
    bool poisons;
  };
  const Case cases[] = {
      {"io register", 0x1F801070u, true},
      {"expansion", 0x1F000000u, true},
      {"bios rom", 0xBFC00000u, false},
      {"scratchpad", 0x1F800100u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ds_reset_for_test();  // no directory: nothing saved between the cases
    ds_set_enabled(1);
    ASSERT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
    // The read is reported directly, without going through the bus, so no device register is
    // really accessed.
    ds_note_read(c.addr, 4);
    psx_datashard_ret(&ctx_);
    EXPECT_EQ(ds_shards_for_test(kKey).size(), c.poisons ? 0u : 1u);
    char stats[1024];
    ds_stats_json(stats, sizeof stats);
    EXPECT_EQ(std::string(stats).find("\"poison_mmio\":1,") != std::string::npos, c.poisons) << stats;
  }

  // A byte written before it is read is not part of the read set.
  ds_reset_for_test();
  ds_set_enabled(1);
  ASSERT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
  // Bytes 0 and 1 are written first, so the four-byte read adds just bytes 2 and 3: offset
  // 0x100002, length 2. The call's result does not depend on what those first two held before it.
  ds_note_write(0x80100000u, 2);
  ds_note_read(0x80100000u, 4);
  // A nested call of another function neither replays nor records.
  EXPECT_EQ(psx_datashard_enter(&ctx_, kKey + 0x100), 0);
  // One return is enough: the nested entry opened no recording, so this closes the outer one.
  psx_datashard_ret(&ctx_);
  auto shards = ds_shards_for_test(kKey);
  ASSERT_EQ(shards.size(), 1u);
  ASSERT_EQ(shards[0]->read_spans.size(), 1u);
  EXPECT_EQ(shards[0]->read_spans[0].offset, 0x100002u);
  EXPECT_EQ(shards[0]->read_spans[0].length, 2u);
  EXPECT_TRUE(ds_shards_for_test(kKey + 0x100).empty());

  // Re-entering the same function poisons the recording as stale; DMA and a
  // thread switch poison too.
  ctx_.gpr[4] = 9;
  ASSERT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
  EXPECT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
  psx_datashard_ret(&ctx_);
  ctx_.gpr[4] = 10;
  ASSERT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
  ds_note_dma_write();
  psx_datashard_ret(&ctx_);
  ctx_.gpr[4] = 11;
  ASSERT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
  ds_note_thread_switch();
  psx_datashard_ret(&ctx_);
  char stats[1024];
  ds_stats_json(stats, sizeof stats);
  EXPECT_NE(std::string(stats).find("\"poison_dma\":1,\"poison_thread\":1,\"poison_budget\":0,\"poison_stale\":1"),
            std::string::npos)
      << stats;
  EXPECT_EQ(ds_shards_for_test(kKey).size(), 1u);
}

TEST_F(DataShardTest, EqualReadBytesWithOtherArgumentsKeepBothFiles) {
  // Both calls read the same word, so key and CRC, which make up the file name, are equal. The
  // second shard must still get a file of its own and not replace the first.
  record_call(1);
  record_call(2);
  EXPECT_EQ(files().size(), 2u);
  // A fresh run loads both and replays each for its own arguments.
  ds_reset_for_test();
  ds_set_interrupt_poll_for_test(count_poll);
  ds_init(dir_.path().c_str(), "GAME");
  ds_set_enabled(1);
  for (uint32_t a0 : {1u, 2u}) {
    ctx_.gpr[4] = a0;
    EXPECT_EQ(psx_datashard_enter(&ctx_, kKey), 1) << a0;
  }
  EXPECT_EQ(ds_shards_for_test(kKey).size(), 2u);
}

TEST_F(DataShardTest, DamagedFilesAreRefusedWithoutReadingOutOfBounds) {
  record_call(1);
  ASSERT_EQ(files().size(), 1u);
  const std::filesystem::path good = files()[0];
  const std::vector<uint8_t> bytes = read_file(good);
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    const char* why;
  };
  // Offsets 8 and 12 hold the low and high halves of the cycle count, and the first span's offset
  // and length follow the header. The space is 2 MB of RAM plus 0x400 bytes of scratchpad, so a
  // four-byte span starting at 0x200400 - 2 ends two bytes past it, and one at 0x200000 - 2
  // crosses from RAM into the scratchpad. A length of 3 disagrees with the four bytes stored.
  const Case cases[] = {
      {"span past the space", kDsHeaderSize, 0x200400u - 2, "span beyond the shard space"},
      {"read span count", 16, 0x10000000u, "counts beyond the file's size"},
      {"write byte count", 28, 0xFFFFFFFFu, "counts beyond the file's size"},
      {"span length", kDsHeaderSize + 4, 3, "span lengths do not match the byte count"},
      {"magic", 0, 0x31534451u, "not a shard file"},
      // 2^62 cycles would hold the guest at the function's entry for ever.
      {"cycle count", 12, 0x40000000u, "cycle count beyond one minute of guest time"},
      {"span across the end of RAM", kDsHeaderSize, 0x200000u - 2, "span across the end of RAM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the intact bytes, so exactly one field is wrong at a time. The
    // damaged copy then overwrites the file, and the same refusal is checked through ds_load_key.
    std::vector<uint8_t> bad = bytes;
    put32(bad, c.at, c.value);
    DataShard out;
    std::string why;
    EXPECT_EQ(ds_parse_file(bad.data(), bad.size(), kKey, &out, &why), 0);
    EXPECT_EQ(why, c.why);
    write_file(good, bad);
    ds_reset_for_test();
    ds_init(dir_.path().c_str(), "GAME");
    testing::internal::CaptureStderr();
    ds_load_key(kKey);
    // The second call checks that a key already loaded is not read again, which would repeat the
    // message.
    ds_load_key(kKey);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ds_shards_for_test(kKey).empty());
    // A damaged shard says why, once; files of other programs pass quietly.
    if (std::string(c.why) != "not a shard file") {
      const std::string line = "data shard " + good.string() + " refused: " + c.why + "\n";
      ASSERT_NE(err.find(line), std::string::npos) << err;
      EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << err;
    }
  }
  {
    // The limit itself is still allowed; the refused count above lies beyond it.
    std::vector<uint8_t> longest = bytes;
    put32(longest, 8, static_cast<uint32_t>(kDsMaxCycles));
    put32(longest, 12, static_cast<uint32_t>(kDsMaxCycles >> 32));
    DataShard out;
    std::string why;
    EXPECT_EQ(ds_parse_file(longest.data(), longest.size(), kKey, &out, &why), 1) << why;
    EXPECT_EQ(out.cycles, kDsMaxCycles);
  }
  DataShard out;
  std::string why;
  EXPECT_EQ(ds_parse_file(bytes.data(), 100, kKey, &out, &why), 0);
  EXPECT_EQ(why, "short header");
  EXPECT_EQ(ds_parse_file(bytes.data(), bytes.size(), kKey + 4, &out, &why), 0);
  EXPECT_EQ(why, "another key");
  ASSERT_EQ(ds_parse_file(bytes.data(), bytes.size(), kKey, &out, &why), 1);
  // Parsing and writing back gives the same bytes, so no field of the file is lost or reordered.
  EXPECT_EQ(ds_serialize(out), bytes);
}

// The last bytes of RAM and the first of the scratchpad are neighbours in the
// space but not in the machine: they form two spans, so the verification
// compares no host memory past RAM and the replay writes the scratchpad.
TEST_F(DataShardTest, SpansStopAtTheEndOfRam) {
  uint8_t* ram = memory_get_ram_ptr();
  uint8_t* scratch = memory_get_scratchpad_ptr();
  std::memset(scratch, 0, 0x400);
  const uint32_t ram_end = 0x801FFFFCu, scratch_start = 0x1F800000u;
  ctx_.gpr[4] = 9;
  ASSERT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
  (void)psx_read_word(ram_end);
  (void)psx_read_word(scratch_start);
  // Both words are read before they are written, so they belong to the read set as well as to the
  // write set.
  psx_write_word(ram_end, 0x11223344u);
  psx_write_word(scratch_start, 0x55667788u);
  psx_datashard_ret(&ctx_);
  const std::vector<const DataShard*> shards = ds_shards_for_test(kKey);
  ASSERT_EQ(shards.size(), 1u);
  for (const std::vector<DataShardSpan>* spans : {&shards[0]->read_spans, &shards[0]->write_spans}) {
    ASSERT_EQ(spans->size(), 2u);
    EXPECT_EQ((*spans)[0].offset, 0x1FFFFCu);
    EXPECT_EQ((*spans)[0].length, 4u);
    EXPECT_EQ((*spans)[1].offset, kDsRamEnd);
    EXPECT_EQ((*spans)[1].length, 4u);
  }
  // The file keeps them apart and is read back.
  ds_reset_for_test();
  ds_init(dir_.path().c_str(), "GAME");
  ds_set_enabled(1);
  ds_set_interrupt_poll_for_test(count_poll);
  ds_load_key(kKey);
  ASSERT_EQ(ds_shards_for_test(kKey).size(), 1u);
  // Replayed from the state the call saw: each word lands in its own region.
  std::memset(ram + 0x1FFFFC, 0, 4);
  std::memset(scratch, 0, 4);
  // A write that ran past the end of RAM and wrapped would land here, so the word is compared
  // again after the replay.
  const uint32_t ram0 = psx_read_word(0x80000000u);
  ctx_.gpr[4] = 9;
  ASSERT_EQ(psx_datashard_enter(&ctx_, kKey), 1);
  EXPECT_EQ(psx_read_word(ram_end), 0x11223344u);
  EXPECT_EQ(psx_read_word(scratch_start), 0x55667788u);
  EXPECT_EQ(psx_read_word(0x80000000u), ram0);
}

TEST_F(DataShardTest, AShardFileIsFlushedWithItsFolder) {
  kvtest::FlushRecord flushed;
  // The flush recorder exists before the call, since the file is written when the recording
  // closes.
  record_call(1);
  ASSERT_EQ(files().size(), 1u);
  EXPECT_TRUE(flushed.saw_store(files()[0]));
}

// The shard folder and the game's folder above it are new: each reaches the
// disk, with the entry in the folder that held the topmost.
TEST_F(DataShardTest, NewShardFoldersAreFlushedUpToTheFirstThatExisted) {
  // SetUp has already created the GAME folder, so a reset and another name are needed to see new
  // folders being made.
  ds_reset_for_test();
  kvtest::FlushRecord flushed;
  ds_init(dir_.path().c_str(), "NEWGAME");
  for (const std::filesystem::path& d : {dir_ / "NEWGAME" / "datashards", dir_ / "NEWGAME", dir_.path()})
    EXPECT_TRUE(flushed.saw_folder(d)) << d;
}

TEST_F(DataShardTest, KeysAreLoadedOnceAndTheListStopsAt256) {
  record_call(1);
  ds_reset_for_test();
  ds_init(dir_.path().c_str(), "GAME");
  ds_load_key(kKey);
  ds_load_key(kKey);
  EXPECT_EQ(ds_shards_for_test(kKey).size(), 1u);
  ds_reset_for_test();
  ds_init(dir_.path().c_str(), "GAME");
  // These keys have no files and still take up places in the list. None of them equals kKey, so it
  // would be the 257th and is not loaded, although its shard is on disk.
  for (uint32_t k = 0; k < 256; ++k) ds_load_key(0x80000000u + 4 * k + 0x100000u);
  ds_load_key(kKey);
  EXPECT_TRUE(ds_shards_for_test(kKey).empty());
}

TEST_F(DataShardTest, OffSwitchAndUnwritableDirectory) {
  ds_set_enabled(0);
  EXPECT_EQ(psx_datashard_enter(&ctx_, kKey), 0);
  EXPECT_EQ(g_ds_recording, 0);
  // The game folder is a file: no directory, the shard stays in memory.
  kvtest::write_text(dir_ / "FILE", "x");
  ds_reset_for_test();
  ds_init(dir_.path().c_str(), "FILE");
  ds_set_enabled(1);
  record_call(3);
  EXPECT_EQ(ds_shards_for_test(kKey).size(), 1u);
  EXPECT_EQ(kvtest::read_text(dir_ / "FILE"), "x");
}
