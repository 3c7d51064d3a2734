/*
 * Exercises the store that turns RAM and program-counter bitmaps into JSON snapshots and commits
 * them. A commit takes marked pages and a sequence number, keeps a copy named by signature in the
 * store's .d folder, replaces the main store unless a newer sequence is already there, and appends
 * a history record when history is on and the content is new. The tests compare these files with
 * exact text, then cover failed writes, taken or left-over temporary names and concurrent writers.
 * RAM, the bitmaps and the store's path are process-wide, so the fixture sets them up afresh.
 */
#include "overlay/overlay_capture_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dirty_ram.h"
#include "core/memory.h"
#include "support/temp_dir.h"

using kvtest::read_text;
using kvtest::TempDir;
using kvtest::write_text;
namespace fs = std::filesystem;

namespace {

// One bit stands for one 4-byte word, so a map element covers 128 bytes. Offset 0x1FFFFC, the last
// word below 0x200000, lands in element 0x3FFF, bit 31.
void mark(uint32_t* map, uint32_t offset) { map[offset >> 7] |= 1u << ((offset >> 2) & 31); }

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_text(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The error_code overload turns a missing .d folder into an empty list instead of an exception.
// Sorting is needed because directory order is unspecified.
std::vector<std::string> additive_files(const std::string& store) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(store + ".d", ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CaptureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_store_reset_for_test();
    std::memset(memory_get_ram_ptr(), 0, kCaptureRamBytes);
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    store_ = (dir_ / "overlay_captures.json").string();
    capture_store_set_path(store_.c_str());
  }
  void TearDown() override {
    capture_store_reset_for_test();
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
  }
  // Commits a snapshot with no page marked, which gives the same five bytes whatever exec_ and
  // ram_ hold. Tests thus have a known signature to compare with; a return of 0 means the capture
  // could not be written.
  uint64_t commit_empty(uint64_t seq, const char* reason = "autocap") {
    uint32_t pages[kCapturePageWords] = {};
    return write_and_commit_snapshot(kCapturePageWords, pages, exec_, exec_, ram_.data(), reason, seq);
  }
  // A fixed game and session make whole history lines comparable. An empty persist keeps the
  // captures inside the record (v1); a folder makes the record point to a copy there (v2).
  void history(const std::string& persist = "") {
    capture_history_configure(1, (dir_ / "overlay_captures.addendum.jsonl").string(), persist, "GAME1",
                              "20260101T000000Z-p1");
  }
  TempDir dir_;
  std::string store_;
  uint32_t exec_[kCaptureBitmapWords] = {};
  std::vector<uint8_t> ram_ = std::vector<uint8_t>(kCaptureRamBytes);
};

}  // namespace

TEST_F(CaptureStoreTest, EmptyCaptureIsFiveBytesNamedByItsSignature) {
  history();
  EXPECT_EQ(commit_empty(1), 0x1FB050AE7A1AD4C3ull);
  EXPECT_EQ(read_text(store_ + ".d/1FB050AE7A1AD4C3.json"), "[\n\n]\n");
  EXPECT_EQ(read_text(store_), "[\n\n]\n");
  EXPECT_EQ(capture_store_latest_seq(), 1u);
  // The same content again: no new additive file, no second record.
  EXPECT_EQ(commit_empty(2), 0x1FB050AE7A1AD4C3ull);
  EXPECT_EQ(additive_files(store_), std::vector<std::string>{"1FB050AE7A1AD4C3.json"});
  const std::vector<std::string> lines = lines_of(dir_ / "overlay_captures.addendum.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "{\"schema\":\"kestrovan overlay capture addendum v1\",\"game\":\"GAME1\",\"session\":\"20260101T000000Z-p1\","
            "\"sequence\":1,\"reason\":\"autocap\",\"fnv64\":\"1FB050AE7A1AD4C3\",\"captures\":[]}");
  // The sequence moves on although the repeated content added neither a file nor a record.
  EXPECT_EQ(capture_store_latest_seq(), 2u);
}

TEST_F(CaptureStoreTest, WindowsStopAtPageSixteenAndAreExtendedByOneWord) {
  // Executed code in pages 15 and 16 (one run, split at 64 KiB) and at the
  // very top of RAM; an entry in the word after page 16.
  mark(exec_, 0xF000);
  mark(exec_, 0x10000);
  mark(exec_, 0x1FFFFC);
  uint32_t dispatch[kCaptureBitmapWords] = {};
  mark(dispatch, 0x11000);
  ram_[0xF000] = 0xAB;
  uint32_t pages[kCapturePageWords] = {};
  // Over the whole RAM the margin of 1 adds nothing: pages 14 and 17 stay clear because they hold
  // no executed word. The top word is in page 511, so element 15, bit 31.
  capture_executed_pages(pages, kCapturePageWords, exec_, 0, kCaptureRamBytes, 1);
  EXPECT_EQ(pages[0], (1u << 15) | (1u << 16));
  EXPECT_EQ(pages[15], 1u << 31);
  const std::string path = (dir_ / "one.json").string();
  // The entry bitmap goes before the executed one. Swapped arguments would still compile, as both
  // are uint32_t arrays, and the two lists in the output would trade places.
  ASSERT_EQ(write_json_snapshot(path.c_str(), kCapturePageWords, pages, dispatch, exec_, ram_.data()), 1);
  const std::string text = read_text(path);
  // Pages 15 and 16 are adjacent, but 0x10000 starts a new window. The size is 4096 + 4 = 4100,
  // and qwAA is base64 for AB 00 00, the byte set at 0xF000 and the zeros after it.
  EXPECT_EQ(text.rfind("[\n  {\n    \"schema\": \"kestrovan overlay capture v2\",\n    \"load_addr\": \"0x8000F000\",\n"
                       "    \"size\": 4100,\n    \"bytes_b64\": \"qwAA",
                       0),
            0u)
      << text.substr(0, 200);
  EXPECT_NE(text.find("\"load_addr\": \"0x80010000\",\n    \"size\": 4100,"), std::string::npos);
  // This window spans 0x80010000 to 0x80011003, so the entry at 0x80011000 falls in the extra word
  // although page 17 is not marked. It is listed both as an entry and as a seed.
  EXPECT_NE(text.find("\"executed_pcs\": [\"0x80010000\"],\n    \"dispatch_entry_pcs\": [\"0x80011000\"],\n"
                      "    \"function_entry_pcs\": [],\n    \"seeds\": [\"0x80011000\"]\n  }"),
            std::string::npos)
      << "the extra word holds the entry";
  EXPECT_NE(text.find("\"load_addr\": \"0x801FF000\",\n    \"size\": 4096,"), std::string::npos)
      << "a window at the top of RAM is not extended";
  EXPECT_EQ(text.substr(text.size() - 6), "  }\n]\n");
  // Pages marked without any executed or entry word write no window.
  uint32_t only[kCapturePageWords] = {1u << 3};
  ASSERT_EQ(write_json_snapshot(path.c_str(), kCapturePageWords, only, dispatch, exec_, ram_.data()), 1);
  EXPECT_EQ(read_text(path), "[\n\n]\n");
}

TEST_F(CaptureStoreTest, PageMarginsAndRangeEnds) {
  struct Case {
    uint32_t first, end;
    uint32_t exec_at;
    int margin;
    bool marked;
  };
  // The margin widens the range by whole pages and must not run past either end of RAM. In the row
  // starting at 0x1FF800 the executed word lies below the range but in the same page, and that is
  // enough to mark it.
  const Case cases[] = {
      {0x5000, 0x6000, 0x4000, 1, true},    // the page below, through the margin
      {0x5000, 0x6000, 0x4000, 0, false},
      {0x5000, 0x6000, 0x6000, 1, true},    // the page above
      {0x0, 0x1000, 0x1000, 1, true},
      {0x1FF800, 0x200000, 0x1FF000, 1, true},
      {0x7000, 0x7000, 0x7000, 1, false},   // an empty range marks nothing
  };
  for (const Case& c : cases) {
    uint32_t exec[kCaptureBitmapWords] = {};
    mark(exec, c.exec_at);
    // Not initialised here, so the rows that expect no mark rely on the function clearing the map
    // itself.
    uint32_t pages[kCapturePageWords];
    capture_executed_pages(pages, kCapturePageWords, exec, c.first, c.end, c.margin);
    const uint32_t p = c.exec_at >> 12;
    EXPECT_EQ(((pages[p / 32] >> (p & 31)) & 1u) != 0, c.marked) << std::hex << c.first << " " << c.exec_at;
  }
}

TEST_F(CaptureStoreTest, OlderSequenceReachesTheAdditiveDirectoryAndHistoryButNotTheStore) {
  history();
  mark(exec_, 0x20000);
  uint32_t pages[kCapturePageWords] = {};
  capture_executed_pages(pages, kCapturePageWords, exec_, 0, kCaptureRamBytes, 1);
  // Sequence 5 is committed first, which makes the commit with 3 below the older one even though
  // it arrives later.
  const uint64_t newer = write_and_commit_snapshot(kCapturePageWords, pages, exec_, exec_, ram_.data(), "autocap", 5);
  ASSERT_NE(newer, 0u);
  const std::string stored = read_text(store_);
  EXPECT_EQ(commit_empty(3, "preserve-outgoing"), 0x1FB050AE7A1AD4C3ull);
  EXPECT_EQ(read_text(store_), stored);
  EXPECT_EQ(capture_store_latest_seq(), 5u);
  EXPECT_EQ(additive_files(store_).size(), 2u);
  const std::vector<std::string> lines = lines_of(dir_ / "overlay_captures.addendum.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  // The record's number is the history's own count, not the commit's sequence: this commit passed
  // 3 and is the second record.
  EXPECT_NE(lines[1].find("\"sequence\":2,\"reason\":\"preserve-outgoing\""), std::string::npos);
  // A v1 record has no blank, tab or line break outside strings.
  bool in_string = false, escaped = false, blank_outside = false;
  for (char c : lines[0]) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      blank_outside = true;
    }
  }
  EXPECT_FALSE(blank_outside) << lines[0].substr(0, 300);
  EXPECT_NE(lines[0].find("\"captures\":[{\"schema\":\"kestrovan overlay capture v2\",\"load_addr\":\"0x80020000\""),
            std::string::npos) << lines[0].substr(0, 300);
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << "no temporary file stays behind";
}

TEST_F(CaptureStoreTest, SameSignatureDifferentBytesGetsASuffixAndImmutableCopiesAreReferenced) {
  // A file under the signature's name whose content differs.
  write_text(store_ + ".d/1FB050AE7A1AD4C3.json", "other");
  const std::string persist = (dir_ / "persist").string();
  fs::create_directories(persist);
  history(persist);
  EXPECT_EQ(commit_empty(1), 0x1FB050AE7A1AD4C3ull);
  // The signature's own name is taken by other content, so the copy gets the suffix -1, while the
  // returned signature stays that of the content.
  EXPECT_EQ(read_text(store_ + ".d/1FB050AE7A1AD4C3-1.json"), "[\n\n]\n");
  const std::vector<std::string> lines = lines_of(dir_ / "overlay_captures.addendum.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  const std::string copy = persist + "/GAME1_20260101T000000Z-p1_0001_1FB050AE7A1AD4C3.json";
  EXPECT_EQ(lines[0],
            "{\"schema\":\"kestrovan overlay capture addendum v2\",\"game\":\"GAME1\",\"session\":\"20260101T000000Z-p1\","
            "\"sequence\":1,\"reason\":\"autocap\",\"fnv64\":\"1FB050AE7A1AD4C3\",\"snapshot\":\"" +
                copy + "\"}");
  EXPECT_EQ(read_text(copy), "[\n\n]\n");
}

TEST_F(CaptureStoreTest, FailedWritesLeaveNoTemporaryFileAndAddendumGetsItsMissingNewline) {
  history();
  // The existing record has no line end. The append has to add one first, or the old and the new
  // record would run together on one line.
  write_text(dir_ / "overlay_captures.addendum.jsonl", "{\"old\":1}");
  EXPECT_NE(commit_empty(1), 0u);
  const std::vector<std::string> lines = lines_of(dir_ / "overlay_captures.addendum.jsonl");
  ASSERT_EQ(lines.size(), 2u) << read_text(dir_ / "overlay_captures.addendum.jsonl");
  EXPECT_EQ(lines[0], "{\"old\":1}");
  // A store whose directory is gone: the capture cannot be written.
  const std::string gone = (dir_ / "missing" / "overlay_captures.json").string();
  capture_store_set_path(gone.c_str());
  // Zero reports the failure, and the missing folder must not be created as a side effect.
  EXPECT_EQ(commit_empty(2), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // The addendum is a directory: the append fails and the result stands.
  capture_store_set_path(store_.c_str());
  capture_history_configure(1, (dir_ / "addendum_dir").string(), "", "G", "S");
  fs::create_directories(dir_ / "addendum_dir");
  // New content is needed here: a repeat of a committed capture adds no record, so the failing
  // append might never be tried.
  mark(exec_, 0x30000);
  uint32_t pages[kCapturePageWords] = {};
  capture_executed_pages(pages, kCapturePageWords, exec_, 0, kCaptureRamBytes, 1);
  testing::internal::CaptureStderr();
  EXPECT_NE(write_and_commit_snapshot(kCapturePageWords, pages, exec_, exec_, ram_.data(), "autocap", 3), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("kestrovan: failed to append overlay capture history"),
            std::string::npos);
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// Something not the store's own at a capture's temporary name (a pipe would
// hold the writer for good, a link would be written through): the capture
// is refused with a line that names it, and the store and it stay.
TEST_F(CaptureStoreTest, ATemporaryNameTakenByAnythingButAFileIsRefused) {
  ASSERT_NE(commit_empty(1), 0u);
  const std::string old = read_text(store_);
  const fs::path other = dir_ / "other";
  write_text(other, "not the store's");
  const struct {
    const char* kind;
    void (*place)(const fs::path& tmp, const fs::path& other);
  } cases[] = {
      {"a named pipe", [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
      {"a symbolic link", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o, t); }},
      {"a folder", [](const fs::path& t, const fs::path&) { fs::create_directory(t); }},
  };
  uint64_t seq = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // This has to match the name the writer builds: store path, process id, the sequence passed to
    // the commit, then .tmp. The sequence goes up with each case, so an obstacle left by an
    // earlier one is not in the way.
    const fs::path tmp = store_ + "." + std::to_string(::getpid()) + "." + std::to_string(seq) + ".tmp";
    c.place(tmp, other);
    mark(exec_, 0x30000 + 0x1000 * uint32_t(seq));  // a capture unlike the stored one
    uint32_t pages[kCapturePageWords] = {};
    capture_executed_pages(pages, kCapturePageWords, exec_, 0, kCaptureRamBytes, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_and_commit_snapshot(kCapturePageWords, pages, exec_, exec_, ram_.data(), "autocap", seq), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kestrovan: ERROR: overlay capture not written: cannot create " +
                                                          tmp.string() + ": " + c.kind + " is in its place\n");
    EXPECT_EQ(read_text(store_), old);
    EXPECT_EQ(read_text(other), "not the store's");
    // symlink_status looks at the link itself, so the check does not pass merely because the
    // link's target exists.
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp)));
    ++seq;
  }
}

// The temporary files of a write that was killed are removed when the store
// is placed (beside it and in its additive folder) and when the history's
// folder of copies is configured; only names the store writes, and only
// those of a process that has ended, go.
TEST_F(CaptureStoreTest, LeftoversOfAKilledWriteAreRemovedWhenTheStoreIsPlaced) {
  const pid_t child = ::fork();
  // _exit ends the child without running the test program's exit handlers or flushing its copied
  // buffers. Once the parent has collected it, its id belongs to a process that has ended.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string gone = std::to_string(child), alive = std::to_string(::getppid());
  const fs::path persist = dir_ / "persist";
  fs::create_directories(persist);
  fs::create_directories(store_ + ".d");
  // The removed rows cover the three places, with the ended process's id. The kept rows each miss
  // a condition: the process is still running, the file is a finished copy without a temporary
  // ending, notes.txt is not a signature name, other.json is not this store, x stands where the
  // process id belongs, or an x follows it.
  const struct {
    fs::path file;
    bool removed;
  } cases[] = {
      {store_ + "." + gone + ".7.tmp", true},
      {store_ + ".d/0011223344556677.json." + gone + ".7.tmp", true},
      {persist / ("GAME1_S_0001_0011223344556677.json.tmp-p" + gone), true},
      {store_ + "." + alive + ".7.tmp", false},
      {persist / ("GAME1_S_0001_0011223344556677.json.tmp-p" + alive), false},
      {store_ + ".d/0011223344556677.json", false},
      {store_ + ".d/notes.txt." + gone + ".7.tmp", false},
      {dir_ / ("other.json." + gone + ".7.tmp"), false},
      {store_ + ".x." + gone + ".tmp", false},
      {persist / ("GAME1.json.tmp-p" + gone + "x"), false},
  };
  for (const auto& c : cases) write_text(c.file, "{\"half\":");
  // SetUp placed the store before these files existed, so it has to be placed again for the
  // clean-up to see them.
  capture_store_set_path(store_.c_str());
  history(persist.string());
  for (const auto& c : cases) EXPECT_NE(fs::exists(c.file), c.removed) << c.file;
}

TEST_F(CaptureStoreTest, WritersAndTheShutdownCaptureRacingLeaveDistinctWholeHistoryLines) {
  history();
  ASSERT_EQ(preserve_writer_start(), 1);
  constexpr int kEach = 12;
  // Snapshots kept here stay with the test, which reads committed_sig and frees them after the
  // join. Those handed to preserve_enqueue are not touched again.
  std::vector<OverlayCaptureSnapshot*> mine;
  for (int i = 0; i < kEach; ++i) {
    // Distinct content for every capture.
    memory_get_ram_ptr()[0x40000] = static_cast<uint8_t>(i);
    mark(g_dirty_ram_exec_pc_bitmap, 0x40000);
    // The three writers get the values 0-11, 100-111 and 200-211 at the same address, so all 36
    // captures differ. Equal content would be treated as a repeat, and the counts below would fall
    // short.
    OverlayCaptureSnapshot* a = capture_snapshot_create(0, kCaptureRamBytes);
    memory_get_ram_ptr()[0x40000] = static_cast<uint8_t>(100 + i);
    OverlayCaptureSnapshot* b = capture_snapshot_create(0, kCaptureRamBytes);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(preserve_enqueue(a), 1);
    mine.push_back(b);
  }
  std::atomic<int> state{1};
  std::thread autocap([&] {
    for (OverlayCaptureSnapshot* s : mine) autocap_write_thread_main(s, &state);
  });
  for (int i = 0; i < kEach; ++i) {
    ram_[0x40000] = static_cast<uint8_t>(200 + i);
    uint32_t exec[kCaptureBitmapWords] = {};
    mark(exec, 0x40000);
    uint32_t pages[kCapturePageWords] = {};
    capture_executed_pages(pages, kCapturePageWords, exec, 0, kCaptureRamBytes, 1);
    EXPECT_NE(write_and_commit_snapshot(kCapturePageWords, pages, exec, exec, ram_.data(), "shutdown-or-manual",
                                        capture_next_sequence()),
              0u);
  }
  // The writers must be finished before the files are read. Stopping the preserve writer also has
  // to let it work off its queue, or fewer than 36 lines would appear.
  autocap.join();
  preserve_writer_stop_and_join();
  EXPECT_EQ(state.load(), 2);
  for (OverlayCaptureSnapshot* s : mine) {
    EXPECT_NE(s->committed_sig, 0u);
    capture_snapshot_free(s);
  }
  const std::vector<std::string> lines = lines_of(dir_ / "overlay_captures.addendum.jsonl");
  // The order of commits is open, yet the count is fixed, because a capture with an older sequence
  // still reaches the history and the .d folder.
  EXPECT_EQ(lines.size(), size_t(3 * kEach));
  std::set<std::string> seqs;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.rfind("{\"schema\":\"kestrovan overlay capture addendum v1\"", 0), 0u) << l.substr(0, 80);
    EXPECT_EQ(l.back(), '}');
    const size_t at = l.find("\"sequence\":");
    ASSERT_NE(at, std::string::npos);
    seqs.insert(l.substr(at, l.find(',', at) - at));
  }
  EXPECT_EQ(seqs.size(), lines.size()) << "no sequence repeats";
  EXPECT_EQ(additive_files(store_).size(), size_t(3 * kEach));
}
