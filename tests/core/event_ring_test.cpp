// The event ring: wrap-around, the two dumps and their limits, the record's
// stamps, and the confined file dump.
#include "core/event_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"

namespace {

namespace fs = std::filesystem;

// The whole file in one read into a string of its size (a full dump is
// several MiB).
std::string read_file(const fs::path& p) {
  // Opening at the end makes tellg give the file's size, so the read below must first seek back to
  // 0. A file that cannot be opened reads as an empty string, which differs from the "[]\n" of an
  // empty ring.
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string text(size_t(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  return text;
}

// Every "seq" of a dump, in order: each "seq": followed by digits. A plain
// scan, as a regular expression over the 65,536 records of a full dump took
// most of a case's time.
std::vector<uint64_t> seqs(const std::string& text) {
  std::vector<uint64_t> out;
  static const std::string key = "\"seq\":";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    at += key.size();
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // A key without digits adds nothing. The position is already past the key, so the search still
    // moves on.
    if (end == at) continue;
    out.push_back(std::stoull(text.substr(at, end - at)));
    at = end;
  }
  return out;
}

// Dumps the newest n records into a buffer of the given size. The length must stay below size, and
// the buffer is cut to it so that comparisons see the JSON text alone.
std::string tail(int size, int n) {
  std::string buf(size_t(size), '\0');
  const int len = event_ring_dump_json(buf.data(), size, n);
  EXPECT_GE(len, 0);
  EXPECT_LT(len, size);
  buf.resize(size_t(len));
  return buf;
}

// The ring belongs to the whole process, so it is cleared both before and after a case. The folder
// carries the process id, which keeps test processes running at once out of each other's files.
class EventRing : public ::testing::Test {
 protected:
  void SetUp() override {
    event_ring_clear();
    dir_ = fs::temp_directory_path() / ("kv_event_ring_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    event_ring_clear();
    // KindAndModeNames sets this flag. Left at 1, it would turn the mode of later records to
    // INTERP.
    g_dirty_interp_active = 0;
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// Sequence numbers count from 0 and go on past a wrap. After 70000 records the ring holds the last
// 65536, so the oldest left is 70000 - 65536 = 4464.
TEST_F(EventRing, FileDumpKeepsTheNewest65536RecordsOldestFirst) {
  for (int i = 0; i < 70000; ++i) event_ring_record(EVENT_RING_ENQ, i);
  const fs::path p = dir_ / "ring.json";
  EXPECT_EQ(event_ring_dump_file(p.c_str()), 65536);
  const std::string text = read_file(p);
  const std::vector<uint64_t> s = seqs(text);
  ASSERT_EQ(s.size(), 65536u);
  for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], 4464 + i) << "record " << i;
  EXPECT_EQ(text.substr(0, 2), "[{");
  EXPECT_EQ(text.substr(text.size() - 3), "}]\n");
  EXPECT_NE(text.find("},\n{"), std::string::npos) << "records are joined by a comma and a line feed";
}

TEST_F(EventRing, EmptyRingDumpsAnEmptyArray) {
  const fs::path p = dir_ / "empty.json";
  EXPECT_EQ(event_ring_dump_file(p.c_str()), 0);
  EXPECT_EQ(read_file(p), "[]\n");
  EXPECT_EQ(event_ring_dump_file((dir_ / "no_such_dir" / "x.json").c_str()), -1);
}

// The working directory is shared by the whole process, so it is put back before the checks run
// and before TearDown deletes the folder.
TEST_F(EventRing, NullPathWritesEventRingJsonInTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  event_ring_record(EVENT_RING_DEQ, 16);
  const int n = event_ring_dump_file(nullptr);
  fs::current_path(cwd);
  EXPECT_EQ(n, 1);
  EXPECT_NE(read_file(dir_ / "event_ring.json").find("\"kind\":\"DEQ\""), std::string::npos);
}

// The cycle stamp is the counter plus the open batch, 1000 + 7 = 1007. The detail keeps only its
// low byte, 0x1234 giving 0x34 = 52, while aux is kept as 0x0000CAFE.
TEST_F(EventRing, RecordCarriesItsStampsAndTheLowByteOfItsDetail) {
  const uint32_t saved_stat = i_stat, saved_mask = i_mask;
  i_stat = 0x5;
  i_mask = 0xD;
  g_debug_last_store_pc = 0x80012344;
  g_debug_current_func_addr = 0x00013000;
  psx_cycles_reset_for_boot();
  psx_cycle_count = 1000;
  g_psx_cyc_batch = 7;
  // The result is not a count of records: the first record after a clear gives 1 here in STATIC
  // mode, and 3 in INTERP mode in KindAndModeNames.
  EXPECT_EQ(event_ring_record_aux(EVENT_RING_DMA_KICK, 0x1234, 0xCAFEu), 1);
  // The batch and the interrupt registers are put back before the comparison. The record took its
  // stamps when it was made, so the dump still shows the old values.
  g_psx_cyc_batch = 0;
  i_stat = saved_stat;
  i_mask = saved_mask;
  EXPECT_EQ(tail(4096, 1),
            "{\"total\":1,\"events\":[{\"seq\":0,\"cycle\":1007,\"kind\":\"DMA_KICK\",\"mode\":\"STATIC\",\"pc\":"
            "\"0x80012344\",\"func\":\"0x00013000\",\"ovl\":\"0x00000000\",\"istat\":\"0x00000005\",\"imask\":"
            "\"0x0000000D\",\"detail\":52,\"aux\":\"0x0000CAFE\"}]}");
}

TEST_F(EventRing, KindAndModeNames) {
  struct Case {
    int kind;
    const char* name;
  };
  // The named kinds run from 1 to 10. 0 and 11 lie just outside that range and must read as NONE.
  const Case cases[] = {{1, "IRQ_DELIVER"}, {2, "IRQ_GATE"},  {3, "ISTAT_RAISE"}, {4, "ISTAT_CHANGE"},
                        {5, "DMA_KICK"},    {6, "DMA_DONE"},  {7, "MODE"},        {8, "DMA_SCHED"},
                        {9, "ENQ"},         {10, "DEQ"},      {0, "NONE"},        {11, "NONE"}};
  for (const Case& c : cases) {
    event_ring_clear();
    event_ring_record(c.kind, 0);
    EXPECT_NE(tail(2048, 1).find(std::string("\"kind\":\"") + c.name + "\""), std::string::npos) << c.kind;
  }
  event_ring_clear();
  g_dirty_interp_active = 1;
  EXPECT_EQ(event_ring_record(EVENT_RING_ENQ, 0), 3);
  EXPECT_NE(tail(2048, 1).find("\"mode\":\"INTERP\""), std::string::npos);
}

TEST_F(EventRing, BufferDumpShowsTheNewestNRecords) {
  for (int i = 0; i < 10; ++i) event_ring_record(EVENT_RING_ENQ, i);
  std::string t = tail(8192, 4);
  EXPECT_EQ(t.substr(0, 23), "{\"total\":10,\"events\":[{");
  EXPECT_EQ(seqs(t), (std::vector<uint64_t>{6, 7, 8, 9}));
  EXPECT_EQ(t.substr(t.size() - 3), "}]}");
  EXPECT_EQ(seqs(tail(8192, 50)).size(), 10u) << "no more than were recorded";

  // The ring is not cleared first, so 310 records exist by now. The newest 256 of them start at
  // 310 - 256 = 54 and end at 309.
  for (int i = 0; i < 300; ++i) event_ring_record(EVENT_RING_ENQ, i);
  const std::vector<uint64_t> s = seqs(tail(300 * 256, 0));
  ASSERT_EQ(s.size(), 256u) << "n 0 means 256";
  EXPECT_EQ(s.front(), 54u);
  EXPECT_EQ(s.back(), 309u);
}

// With 2000 bytes a record may begin only below byte 1400. The 600 bytes kept back leave room to
// finish that record and to close the array and object, so a cut dump is still whole JSON.
TEST_F(EventRing, BufferDumpStopsWhile600BytesRemain) {
  for (int i = 0; i < 100; ++i) event_ring_record(EVENT_RING_ENQ, i);
  const int size = 2000;
  const std::string t = tail(size, 100);
  const size_t n = seqs(t).size();
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, 100u);
  EXPECT_EQ(t.substr(t.size() - 2), "]}");
  // The last record began while fewer than size - 600 bytes were written.
  const size_t last = t.rfind("{\"seq\"");
  EXPECT_LT(last, size_t(size - 600));
  EXPECT_EQ(seqs(tail(500, 4)).size(), 0u) << "a buffer under 600 bytes holds no record";
  EXPECT_EQ(tail(500, 4), "{\"total\":100,\"events\":[]}");
}

TEST_F(EventRing, ClearEmptiesBothDumps) {
  for (int i = 0; i < 5; ++i) event_ring_record(EVENT_RING_ENQ, i);
  event_ring_clear();
  EXPECT_EQ(tail(4096, 4), "{\"total\":0,\"events\":[]}");
  EXPECT_EQ(event_ring_dump_file((dir_ / "c.json").c_str()), 0);
  EXPECT_EQ(read_file(dir_ / "c.json"), "[]\n");
}

TEST_F(EventRing, ConfinedDumpStaysInsideItsFolder) {
  event_ring_record(EVENT_RING_ENQ, 1);
  // SetUp makes only dir_, so the dump itself has to create both "out" and "sub".
  const fs::path out = dir_ / "out";
  EXPECT_EQ(event_ring_dump_file_confined(out.c_str(), "sub/ring.json"), 1);
  EXPECT_TRUE(fs::is_regular_file(out / "sub" / "ring.json"));

  const fs::path victim = dir_ / "victim.txt";
  // The unnamed stream closes at the end of this statement, so "keep" is on disk before the dumps
  // are tried.
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, out / "link.json");
  fs::create_directory_symlink(dir_, out / "up");
  // The names try a parent step, one hidden behind a subfolder, an absolute path, a link to a
  // file, a link to a folder, an empty name and a name with no file part.
  for (const char* name : {"../victim.txt", "sub/../../victim.txt", "/tmp/kv_ring_abs.json", "link.json",
                           "up/victim.txt", "", "sub/"}) {
    EXPECT_EQ(event_ring_dump_file_confined(out.c_str(), name), -1) << name;
  }
  // A result of -1 alone would not show that the target was left untouched, so its content is read
  // back as well.
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::exists("/tmp/kv_ring_abs.json"));
  EXPECT_EQ(event_ring_dump_file_confined(nullptr, "x.json"), -1);
}

}  // namespace
