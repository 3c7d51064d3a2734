// The memory-card image store: the blank card's layout, loading card files of
// every size, creating missing ones, write-back (only when something changed,
// never truncating a card even when the process is killed mid-write), import
// and export, rebinding, reload, summaries and directory creation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/memcard.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The text helper hands back a std::string, and the bytes are copied by iterator range, so the
// zero bytes that fill much of a card survive and the vector's size is the file's size.
Bytes read_bytes(const fs::path& p) {
  const std::string s = kvtest::read_text(p);
  return Bytes(s.begin(), s.end());
}

// Building the string from an iterator range keeps embedded zeros. A C-string constructor would
// stop at the first one, which on a blank card is the third byte.
void write_bytes(const fs::path& p, const Bytes& b) {
  kvtest::write_text(p, std::string(b.begin(), b.end()));
}

// The reference image for the other tests. It comes from memcard_format itself, so those
// comparisons mean something only while BlankCardLayout, which checks the same image against
// literal bytes, passes.
Bytes blank_card() {
  Bytes b(MEMCARD_SIZE);
  memcard_format(b.data());
  return b;
}

// A card whose every byte is `v`.
Bytes filled(uint8_t v) { return Bytes(MEMCARD_SIZE, v); }

// Frame n covers bytes n * 128 to n * 128 + 127, so frame 63 is bytes 8064 to 8191. There is no
// bounds check: n must stay below 1024 for a full card.
Bytes frame(const Bytes& card, size_t n) {
  return Bytes(card.begin() + long(n * 128), card.begin() + long(n * 128 + 128));
}

// The store's functions take no handle, so the two slots are state shared by the whole process.
// The fixture gives each test its own directory and resets the slots after it, which keeps one
// test's cards and paths from reaching the next.
class Memcard : public ::testing::Test {
 protected:
  // gtest calls this before the fixture is destroyed, so the slots let go of their files while the
  // temporary directory still exists.
  void TearDown() override { memcard_init_slots(nullptr, nullptr); }  // both slots empty again

  // Returns a temporary. Calling c_str() on it directly works for an argument used within one
  // call, but a MemcardSlotConfig holds the pointer longer, so the tests that fill one keep the
  // string in a named variable.
  std::string str(const fs::path& p) const { return p.string(); }
  kvtest::TempDir tmp;
};

TEST_F(Memcard, BlankCardLayout) {
  const Bytes c = blank_card();
  Bytes f0(128, 0);
  // The last byte is the XOR of the 127 before it: 'M' is 0x4D and 'C' is 0x43, which gives 0x0E.
  f0[0] = 'M', f0[1] = 'C', f0[127] = 0x0E;
  EXPECT_EQ(frame(c, 0), f0);
  Bytes dir(128, 0);
  // The two 0xFF bytes cancel each other in the XOR, so the checksum equals the first byte, 0xA0.
  dir[0] = 0xA0, dir[8] = dir[9] = 0xFF, dir[127] = 0xA0;
  Bytes broken(128, 0);
  // Six 0xFF bytes cancel in pairs, so the checksum byte stays 0.
  for (int i : {0, 1, 2, 3, 8, 9}) broken[size_t(i)] = 0xFF;
  for (size_t n = 1; n <= 15; ++n) EXPECT_EQ(frame(c, n), dir) << n;
  for (size_t n = 16; n <= 35; ++n) EXPECT_EQ(frame(c, n), broken) << n;
  for (size_t n = 36; n <= 62; ++n) EXPECT_EQ(frame(c, n), Bytes(128, 0)) << n;
  EXPECT_EQ(frame(c, 63), f0);
  // ASSERT stops at the first wrong frame, where EXPECT could print up to 960 of them.
  for (size_t n = 64; n < 1024; ++n) ASSERT_EQ(frame(c, n), Bytes(128, 0xFF)) << n;
  // Every frame of the first block carries the XOR of its first 127 bytes.
  for (size_t n = 0; n < 64; ++n) {
    // Recomputes the checksum from the image rather than from the literals above, so a wrong
    // expected byte 127 up there would not go unnoticed.
    uint8_t x = 0;
    for (size_t i = 0; i < 127; ++i) x ^= c[n * 128 + i];
    EXPECT_EQ(c[n * 128 + 127], x) << n;
  }
}

// None of the three directory levels exists beforehand, so memcard_init has to create the whole
// chain before it can write the two cards.
TEST_F(Memcard, MissingFilesBecomeBlankCardsInACreatedDirectory) {
  const fs::path dir = tmp / "a/b/cards";
  memcard_init(str(dir).c_str());
  for (int slot = 0; slot < 2; ++slot) {
    const fs::path p = dir / ("card" + std::to_string(slot + 1) + ".mcd");
    EXPECT_EQ(memcard_is_present(slot), 1);
    EXPECT_EQ(read_bytes(p), blank_card()) << p;
    const char* path = nullptr;
    // Starts at -1 so that the 0 expected below must have been stored by the call. A card that was
    // just created already matches its file and is not pending.
    int dirty = -1;
    ASSERT_EQ(memcard_debug_info(slot, &path, nullptr, nullptr, &dirty), 0);
    // The string passed to memcard_init was destroyed at the end of that statement, so this path
    // has to come from storage the slot itself keeps.
    EXPECT_EQ(std::string(path), str(p));
    EXPECT_EQ(dirty, 0);
  }
  // The temporary file used while writing a card must be gone once the card is in place.
  EXPECT_FALSE(fs::exists(dir / "card1.mcd.tmp"));
}

// Walks the sizes around the limit: empty, one byte short, exact and one byte over. Short files
// give an empty slot, an oversized one is loaded from its first 131072 bytes, and in each case
// loading alone leaves the file as it was.
TEST_F(Memcard, CardFileSizes) {
  struct Case {
    size_t size;
    bool present;
  };
  const Case cases[] = {{0, false}, {MEMCARD_SIZE - 1, false}, {MEMCARD_SIZE, true}, {MEMCARD_SIZE + 1, true}};
  for (const Case& c : cases) {
    const fs::path p = tmp / ("card-" + std::to_string(c.size) + ".mcd");
    Bytes content(c.size);
    // The pattern repeats every 256 bytes and differs between neighbouring sectors: sector 0
    // starts with 1, sector 1 with 128 * 7 + 1 = 897, which is 129 as a byte. An image shifted by
    // a byte or by one sector would therefore not compare equal.
    for (size_t i = 0; i < c.size; ++i) content[i] = uint8_t(i * 7 + 1);
    write_bytes(p, content);
    const std::string ps = str(p);
    const MemcardSlotConfig slots[2] = {{ps.c_str(), 1}, {nullptr, 0}};
    testing::internal::CaptureStderr();
    memcard_init_slots(nullptr, slots);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memcard_is_present(0), c.present ? 1 : 0) << c.size;
    EXPECT_EQ(read_bytes(p), content) << "loading never changes the file: " << c.size;
    // Messages count slots from 1, so slot 0 is "memory card 1". Both wrong directions, too short
    // and too long, have to warn.
    if (c.size != MEMCARD_SIZE) {
      EXPECT_NE(err.find("kestrovan: WARNING: memory card 1: "), std::string::npos) << err;
    }
    // A refused file leaves nothing to export or save, so the rest of the loop applies to the two
    // loaded sizes.
    if (!c.present) continue;
    Bytes image(MEMCARD_SIZE);
    ASSERT_EQ(memcard_export_raw(0, image.data()), 0);
    // The image's length sets the range. For the 131073-byte file this compares the first 131072
    // bytes and leaves out the extra one.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), content.begin()));
    // The next save writes exactly one card.
    const Bytes sector(128, 0x5A);
    // Without a changed sector the flush would have nothing to write, and the rewrite and backup
    // checks below would test nothing.
    ASSERT_EQ(memcard_write_sector(0, 3, sector.data()), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(memcard_flush(0), 0);
    const std::string rewrite = testing::internal::GetCapturedStderr();
    // Both sides are booleans, so this also demands that the message is absent for a card of the
    // exact size.
    EXPECT_EQ(rewrite.find("was rewritten as a 131072-byte card") != std::string::npos, c.size > MEMCARD_SIZE)
        << rewrite;
    // Sector 3 is bytes 384 to 511. Comparing the whole file with this image shows both the new
    // sector and that an oversized file has shrunk to one card.
    std::copy(sector.begin(), sector.end(), image.begin() + 3 * 128);
    EXPECT_EQ(read_bytes(p), image) << c.size;
    // An oversized file's whole original is kept beside it; a card-sized one
    // gets no copy.
    const fs::path bak = p.string() + ".bak";
    EXPECT_EQ(fs::exists(bak), c.size > MEMCARD_SIZE) << c.size;
    if (c.size > MEMCARD_SIZE) {
      EXPECT_EQ(read_bytes(bak), content);
    }
  }
}

// Working inside the temporary directory means that a card created by mistake under a relative
// name would land there and be seen by the is_empty check.
TEST_F(Memcard, SlotsWithoutAPathOrDisabledStayEmpty) {
  kvtest::ScopedCwd cwd(tmp.path());
  memcard_init_slots(nullptr, nullptr);
  EXPECT_EQ(memcard_is_present(0), 0);
  EXPECT_EQ(memcard_is_present(1), 0);
  const std::string own = str(tmp / "own.mcd");
  const MemcardSlotConfig slots[2] = {{own.c_str(), 0}, {nullptr, 1}};
  memcard_init_slots(nullptr, slots);
  EXPECT_EQ(memcard_is_present(0), 0) << "disabled, own path ignored";
  EXPECT_EQ(memcard_is_present(1), 0) << "no directory, no path";
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  // With a directory, the slot's own path wins; the other takes its default name.
  const std::string dir = str(tmp / "cards");
  const MemcardSlotConfig mixed[2] = {{own.c_str(), 1}, {"", 1}};
  memcard_init_slots(dir.c_str(), mixed);
  EXPECT_TRUE(fs::exists(own));
  // A slot with its own path must not leave a default-named card behind as well.
  EXPECT_FALSE(fs::exists(tmp / "cards/card1.mcd"));
  EXPECT_TRUE(fs::exists(tmp / "cards/card2.mcd"));
}

TEST_F(Memcard, PathsThatCannotBeUsed) {
  // A file that exists but cannot be opened is not replaced by a blank card;
  // a path that would have to be cut is refused rather than shortened.
  write_bytes(tmp / "plain", {1, 2, 3});
  // "plain" is a regular file, so opening anything beneath it fails with a different error from a
  // missing file. The missing case is the one in which a blank card is created.
  const std::string under_file = str(tmp / "plain/card.mcd");
  // Slot 1 has no path of its own, so its default name is appended to this 600-character directory
  // and the result is too long to store.
  const std::string long_dir(600, 'd');
  const MemcardSlotConfig slots[2] = {{under_file.c_str(), 1}, {nullptr, 1}};
  testing::internal::CaptureStderr();
  memcard_init_slots(long_dir.c_str(), slots);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(memcard_is_present(0), 0);
  EXPECT_EQ(memcard_is_present(1), 0);
  EXPECT_EQ(read_bytes(tmp / "plain"), (Bytes{1, 2, 3}));
  EXPECT_NE(err.find("memory card 1: cannot read"), std::string::npos) << err;
  EXPECT_NE(err.find("memory card 2: the path"), std::string::npos) << err;
}

// Two slots with separate images of one file would overwrite each other's saves, so the second is
// refused at loading and at rebinding.
TEST_F(Memcard, TwoSlotsNeverShareAFile) {
  // also_a names the same file with an extra "./", which the path join keeps. A plain comparison
  // of the two strings would therefore miss the clash.
  const std::string a = str(tmp / "a.mcd"), also_a = str(tmp / "./a.mcd"), b = str(tmp / "b.mcd");
  const MemcardSlotConfig both[2] = {{a.c_str(), 1}, {also_a.c_str(), 1}};
  testing::internal::CaptureStderr();
  memcard_init_slots(nullptr, both);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(memcard_is_present(0), 1);
  EXPECT_EQ(memcard_is_present(1), 0);
  EXPECT_NE(err.find("memory card 2: " + also_a + " is already the other slot's card"), std::string::npos) << err;

  const MemcardSlotConfig apart[2] = {{a.c_str(), 1}, {b.c_str(), 1}};
  memcard_init_slots(nullptr, apart);
  // Captured and dropped, to keep the expected messages out of the test output.
  testing::internal::CaptureStderr();
  // A null argument keeps that slot's path, so each call would leave both slots on one file. The
  // paths read below show that a refused call changes neither slot.
  EXPECT_EQ(memcard_rebind_paths(nullptr, a.c_str()), -1);
  EXPECT_EQ(memcard_rebind_paths(b.c_str(), nullptr), -1);
  testing::internal::GetCapturedStderr();
  const char* p1 = nullptr;
  const char* p2 = nullptr;
  memcard_debug_info(0, &p1, nullptr, nullptr, nullptr);
  memcard_debug_info(1, &p2, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::string(p1), a);
  EXPECT_EQ(std::string(p2), b);
  // The clash has to be judged on the final pair. Checking slot 0 against slot 1's old path would
  // refuse b, although slot 1 moves to a in the same call.
  EXPECT_EQ(memcard_rebind_paths(b.c_str(), a.c_str()), 0) << "a swap in one call ends with two files";
  memcard_debug_info(0, &p1, nullptr, nullptr, nullptr);
  memcard_debug_info(1, &p2, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::string(p1), b);
  EXPECT_EQ(std::string(p2), a);
}

TEST_F(Memcard, SectorAccessBounds) {
  const MemcardSlotConfig only_first[2] = {{nullptr, 1}, {nullptr, 0}};
  memcard_init_slots(str(tmp.path()).c_str(), only_first);
  uint8_t buf[128] = {};
  struct Case {
    int slot, sector, rc;
  };
  // Sector 1023 is the last of 131072 / 128 = 1024. Slot 1 is a real slot without a card, while
  // slots 2 and -1 do not exist; the result is -1 for both kinds.
  const Case cases[] = {{0, 0, 0}, {0, 1023, 0}, {0, 1024, -1}, {0, -1, -1}, {1, 0, -1}, {2, 0, -1}, {-1, 0, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(memcard_read_sector(c.slot, c.sector, buf), c.rc) << c.slot << "/" << c.sector;
    // Uses the buffer filled by the read just above, so the accepted writes put the same bytes
    // back.
    EXPECT_EQ(memcard_write_sector(c.slot, c.sector, buf), c.rc) << c.slot << "/" << c.sector;
  }
  // The presence query answers 0 for a slot that does not exist, where the flush returns -1.
  EXPECT_EQ(memcard_is_present(5), 0);
  EXPECT_EQ(memcard_flush(2), -1);
}

TEST_F(Memcard, FlushWritesOnlyWhatChanged) {
  const fs::path p = tmp / "card1.mcd";
  memcard_init(str(tmp.path()).c_str());
  // Replaced behind the store's back: an exit flush with nothing written keeps it.
  write_bytes(p, filled(0x11));
  memcard_flush_all();
  // The 0x11 fill acts as a marker: it can survive only if the flush did not write the file at
  // all.
  EXPECT_EQ(read_bytes(p), filled(0x11));
  const Bytes sector(128, 0x22);
  ASSERT_EQ(memcard_write_sector(0, 1023, sector.data()), 0);
  memcard_flush_all();
  // A flush writes the whole image from memory, not just the changed sector. The marker bytes
  // therefore vanish and the rest of the card is blank again.
  Bytes expect = blank_card();
  std::fill(expect.end() - 128, expect.end(), 0x22);
  EXPECT_EQ(read_bytes(p), expect);
  EXPECT_EQ(read_bytes(tmp / "card2.mcd"), blank_card());
}

TEST_F(Memcard, FailedWriteBackIsReportedAndRetried) {
  const fs::path p = tmp / "card1.mcd";
  memcard_init(str(tmp.path()).c_str());
  // A directory under the temporary file's name blocks the open for any user. Removing write
  // permission would not stop a test run as root.
  fs::create_directory(tmp / "card1.mcd.tmp");  // the temporary file cannot be created
  const Bytes sector(128, 0x33);
  ASSERT_EQ(memcard_write_sector(0, 70, sector.data()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(memcard_flush(0), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kestrovan: ERROR: memory card 1: could not save"), std::string::npos) << err;
  EXPECT_EQ(read_bytes(p), blank_card()) << "the old card is intact";
  int dirty = 0;
  memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
  // The slot must stay pending after a failure, since that is what makes the later flush write it
  // again.
  EXPECT_EQ(dirty, 1);
  fs::remove(tmp / "card1.mcd.tmp");
  memcard_flush_all();  // the exit flush tries again
  Bytes expect = blank_card();
  std::fill(expect.begin() + 70 * 128, expect.begin() + 71 * 128, 0x33);
  EXPECT_EQ(read_bytes(p), expect);
}

// A save of many sectors to a file that cannot be written: one ERROR line,
// not one per sector; every sector stays pending; the first write that
// succeeds again says so, and the exit flush reports what it did.
TEST_F(Memcard, FailingFileIsReportedOnceUntilAWriteSucceeds) {
  const fs::path p = tmp / "card1.mcd";
  memcard_init(str(tmp.path()).c_str());
  fs::create_directory(tmp / "card1.mcd.tmp");
  Bytes expect = blank_card();
  testing::internal::CaptureStderr();
  // Each sector is filled with its own number, 0x40 to 0x43, so the final comparison shows whether
  // one of the four was lost or landed in the wrong place.
  for (int sector = 64; sector < 68; ++sector) {
    const Bytes data(128, uint8_t(sector));
    ASSERT_EQ(memcard_write_sector(0, sector, data.data()), 0);
    std::copy(data.begin(), data.end(), expect.begin() + sector * 128);
    EXPECT_EQ(memcard_flush(0), -1);
  }
  std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "kestrovan: ERROR: memory card 1: could not save " + p.string();
  ASSERT_NE(err.find(line), std::string::npos) << err;
  // Searches again from one character past the first match, so a second copy of the same line
  // anywhere in the output fails the test.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "reported once: " << err;
  EXPECT_NE(err.find("the changes stay unsaved"), std::string::npos) << err;
  EXPECT_EQ(read_bytes(p), blank_card());

  // Still failing at exit: the exit flush says so again.
  testing::internal::CaptureStderr();
  // Reporting once applies to memcard_flush. The exit flush speaks up even though this failure was
  // already reported, because the changes are about to be lost.
  memcard_flush_all();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_NE(err.find("not on disk"), std::string::npos) << err;

  // Writable again: the next flush writes every pending sector and says so.
  fs::remove(tmp / "card1.mcd.tmp");
  testing::internal::CaptureStderr();
  EXPECT_EQ(memcard_flush(0), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kestrovan: memory card 1: saved " + p.string() + " (the changes that could not be saved"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_bytes(p), expect);

  // A later failure is reported again; with nothing pending the exit flush
  // is silent.
  fs::create_directory(tmp / "card1.mcd.tmp");
  testing::internal::CaptureStderr();
  // Any 128 bytes that differ from the sector would do. These are the header frame from the start
  // of expect, while sector 80 still holds 0xFF.
  ASSERT_EQ(memcard_write_sector(0, 80, expect.data()), 0);
  EXPECT_EQ(memcard_flush(0), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(line), std::string::npos) << err;
  fs::remove(tmp / "card1.mcd.tmp");
  testing::internal::CaptureStderr();
  // The first call saves the pending sector and prints the recovery line; the second finds nothing
  // pending. The exact comparison below allows one line in total, so output from the second call
  // would fail it.
  memcard_flush_all();
  memcard_flush_all();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "kestrovan: memory card 1: saved " + p.string() +
                     " (the changes that could not be saved before are on disk now)\n");
}

// Each round forks a child that keeps saving, kills it at a different moment and inspects the file
// left on disk. The next round loads that same file, so damage would also show as an absent card.
TEST_F(Memcard, KilledDuringFlushLeavesAWholeCard) {
  const fs::path p = tmp / "card1.mcd";
  const MemcardSlotConfig one[2] = {{nullptr, 1}, {nullptr, 0}};
  for (int round = 0; round < 12; ++round) {
    memcard_init_slots(str(tmp.path()).c_str(), one);
    ASSERT_EQ(memcard_is_present(0), 1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must never leave this branch. If it returned, a second copy of the test program
    // would carry on with the remaining tests.
    if (child == 0) {
      // Rewrites the whole card with a new fill value, over and over.
      uint8_t sector[128];
      for (unsigned v = 1;; ++v) {
        std::memset(sector, int(v & 0xFF), sizeof sector);
        // All the sectors get the same value before the flush, so each complete save is a card of
        // one repeated byte, and a mixture of two saves can be recognised.
        for (int s = 0; s < MEMCARD_SECTORS; ++s) memcard_write_sector(0, s, sector);
        memcard_flush(0);
      }
    }
    // The delay grows from 2000 to 18500 microseconds over the twelve rounds, so the kill falls at
    // different points of the child's loop.
    usleep(useconds_t(2000 + round * 1500));
    kill(child, SIGKILL);
    int status = 0;
    // Reading the file must wait until the child is gone, or it could still be replacing it. The
    // status check then confirms that a signal ended the child and not an exit of its own.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const Bytes card = read_bytes(p);
    ASSERT_EQ(card.size(), MEMCARD_SIZE) << "round " << round;
    // Blank is a valid result when the kill came before any save was complete. After that, the
    // card left by an earlier round is uniform, so it passes the second test.
    const bool blank = card == blank_card();
    const bool uniform = std::all_of(card.begin(), card.end(), [&](uint8_t b) { return b == card[0]; });
    EXPECT_TRUE(blank || uniform) << "a torn card in round " << round;
  }
}

TEST_F(Memcard, ImportAndExport) {
  const fs::path p = tmp / "card2.mcd";
  memcard_init(str(tmp.path()).c_str());
  Bytes out(MEMCARD_SIZE);
  EXPECT_EQ(memcard_export_raw(1, nullptr), -1);
  EXPECT_EQ(memcard_export_raw(2, out.data()), -1);
  EXPECT_EQ(memcard_import_raw(1, nullptr), -1);
  const Bytes in = filled(0x44);
  // No flush follows before the file is read: an import goes to disk within the call.
  EXPECT_EQ(memcard_import_raw(1, in.data()), 0);
  EXPECT_EQ(read_bytes(p), in);
  ASSERT_EQ(memcard_export_raw(1, out.data()), 0);
  EXPECT_EQ(out, in);

  // An import whose file write fails says so, and keeps the card in memory.
  fs::create_directory(tmp / "card2.mcd.tmp");
  const Bytes in2 = filled(0x55);
  testing::internal::CaptureStderr();
  // The return value reports the file, not the image. After this call the file still holds 0x44
  // while an export gives 0x55.
  EXPECT_EQ(memcard_import_raw(1, in2.data()), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_bytes(p), in);
  ASSERT_EQ(memcard_export_raw(1, out.data()), 0);
  EXPECT_EQ(out, in2);

  // A slot without a path cannot take an import; an empty slot has nothing to export.
  memcard_init_slots(nullptr, nullptr);
  EXPECT_EQ(memcard_import_raw(0, in.data()), -1);
  EXPECT_EQ(memcard_export_raw(0, out.data()), -1);
}

TEST_F(Memcard, RebindDirectoryWritesInsertedCardsThere) {
  const fs::path p1 = tmp / "old/card1.mcd";
  write_bytes(tmp / "old/card2.mcd", {9, 9, 9});  // too short: slot 2 is empty but has a path
  testing::internal::CaptureStderr();
  memcard_init(str(tmp / "old").c_str());
  testing::internal::GetCapturedStderr();
  const Bytes sector(128, 0x66);
  // This pending sector shows which file a rebind writes: it must appear in the new card1.mcd and
  // be absent from the old one.
  memcard_write_sector(0, 5, sector.data());  // not flushed yet
  EXPECT_EQ(memcard_rebind_dir(nullptr), -1);
  EXPECT_EQ(memcard_rebind_dir(""), -1);
  EXPECT_EQ(memcard_rebind_dir(str(tmp / "new/sub").c_str()), 0);
  Bytes expect = blank_card();
  std::fill(expect.begin() + 5 * 128, expect.begin() + 6 * 128, 0x66);
  EXPECT_EQ(read_bytes(tmp / "new/sub/card1.mcd"), expect);
  EXPECT_FALSE(fs::exists(tmp / "new/sub/card2.mcd")) << "an empty slot writes nothing";
  EXPECT_EQ(read_bytes(p1), blank_card()) << "the old file is left alone";
  const char* path = nullptr;
  // The empty slot's path follows the directory too, although no file was written for it.
  memcard_debug_info(1, &path, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::string(path), str(tmp / "new/sub/card2.mcd"));
}

TEST_F(Memcard, RebindPathsAndReload) {
  memcard_init(str(tmp.path()).c_str());
  write_bytes(tmp / "other1.mcd", filled(0x77));
  write_bytes(tmp / "other2.mcd", Bytes(100, 0x78));
  // Rebinding to a path changes the binding only. The 0x77 file is neither loaded into the slot
  // nor overwritten with the blank image; the reload below depends on that.
  EXPECT_EQ(memcard_rebind_paths(str(tmp / "other1.mcd").c_str(), nullptr), 0);
  const char* path = nullptr;
  memcard_debug_info(1, &path, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::string(path), str(tmp / "card2.mcd")) << "a null path keeps the slot's";
  const std::string too_long(600, 'x');
  EXPECT_EQ(memcard_rebind_paths(nullptr, too_long.c_str()), -1);

  Bytes sector(128, 0x01);
  // Changes sector 0 in memory without a flush. The reload must drop it: had it been saved first,
  // the export below would begin with 128 bytes of 0x01.
  memcard_write_sector(0, 0, sector.data());
  EXPECT_EQ(memcard_reload_bound(), 0);
  Bytes out(MEMCARD_SIZE);
  ASSERT_EQ(memcard_export_raw(0, out.data()), 0);
  EXPECT_EQ(out, filled(0x77));
  int dirty = 1;
  memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 0);

  memcard_rebind_paths(nullptr, str(tmp / "other2.mcd").c_str());
  testing::internal::CaptureStderr();
  memcard_reload_bound();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(memcard_is_present(1), 0) << "a short file is no card";
  // Reloading a missing file leaves the slot empty, unlike memcard_init, which creates a blank
  // card in its place.
  memcard_rebind_paths(nullptr, str(tmp / "gone.mcd").c_str());
  memcard_reload_bound();
  EXPECT_EQ(memcard_is_present(1), 0);
  EXPECT_EQ(memcard_is_present(0), 1);
}

TEST_F(Memcard, Summary) {
  EXPECT_EQ(memcard_summary_path("x", nullptr), -1);
  Bytes card = blank_card();
  // Directory frame n describes block n, while block_used counts from 0, so block 2 is entry 1 and
  // block 9 is entry 8. The frames' checksums are left as they were, and the summary still counts
  // the card as valid.
  card[2 * 128] = 0x51;  // block 2 in use
  card[9 * 128] = 0x53;  // block 9: a middle link
  write_bytes(tmp / "c.mcd", card);
  MemcardSummary s;
  ASSERT_EQ(memcard_summary_path(str(tmp / "c.mcd").c_str(), &s), 0);
  EXPECT_EQ(s.exists, 1);
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.used_blocks, 2);
  EXPECT_EQ(s.total_blocks, 15);
  EXPECT_EQ(s.block_used[1], 1);
  EXPECT_EQ(s.block_used[8], 1);
  EXPECT_EQ(s.block_used[0], 0);
  EXPECT_EQ(s.bytes_read, int64_t(MEMCARD_SIZE));
  EXPECT_GT(s.mtime, 1600000000);

  write_bytes(tmp / "short.mcd", Bytes(300, 0));
  // The call succeeds for any path it can report on. Whether the file is a usable card is told by
  // exists and valid, not by the return value.
  ASSERT_EQ(memcard_summary_path(str(tmp / "short.mcd").c_str(), &s), 0);
  EXPECT_EQ(s.exists, 1);
  EXPECT_EQ(s.valid, 0);
  EXPECT_EQ(s.bytes_read, 300);
  // The right size alone is not enough: a card of zeros lacks the "MC" at its start.
  write_bytes(tmp / "nomc.mcd", filled(0));
  ASSERT_EQ(memcard_summary_path(str(tmp / "nomc.mcd").c_str(), &s), 0);
  EXPECT_EQ(s.valid, 0);
  ASSERT_EQ(memcard_summary_path(str(tmp / "missing.mcd").c_str(), &s), 0);
  EXPECT_EQ(s.exists, 0);
  // The structure is reused from the previous calls, so the zeros show that a missing file still
  // has its fields written.
  EXPECT_EQ(s.bytes_read, 0);
}

TEST_F(Memcard, DebugReaders) {
  memcard_init(str(tmp.path()).c_str());
  uint8_t header[2] = {};
  int present = 0;
  EXPECT_EQ(memcard_debug_info(2, nullptr, header, &present, nullptr), -1);
  ASSERT_EQ(memcard_debug_info(0, nullptr, header, &present, nullptr), 0);
  EXPECT_EQ(header[0], 'M');
  EXPECT_EQ(header[1], 'C');
  EXPECT_EQ(present, 1);
  uint8_t buf[16];
  // Sixteen bytes are asked for with 4 left before the end, so the copy is cut short and its real
  // length returned.
  EXPECT_EQ(memcard_debug_read_buffer(0, MEMCARD_SIZE - 4, 16, buf), 4u);
  EXPECT_EQ(buf[0], 0xFF);
  // Bytes 126 and 127 end the header frame, so the second one is its checksum.
  EXPECT_EQ(memcard_debug_read_buffer(0, 126, 2, buf), 2u);
  EXPECT_EQ(buf[1], 0x0E);
  EXPECT_EQ(memcard_debug_read_buffer(0, MEMCARD_SIZE, 1, buf), 0u);
  EXPECT_EQ(memcard_debug_read_buffer(0, 0, 0, buf), 0u);
  EXPECT_EQ(memcard_debug_read_buffer(0, 0, 1, nullptr), 0u);
  EXPECT_EQ(memcard_debug_read_buffer(3, 0, 1, buf), 0u);
}

TEST_F(Memcard, FormatFile) {
  EXPECT_EQ(memcard_format_file(""), -1);
  EXPECT_EQ(memcard_format_file(nullptr), -1);
  write_bytes(tmp / "f.mcd", {1});
  EXPECT_EQ(memcard_format_file(str(tmp / "f.mcd").c_str()), 0);
  EXPECT_EQ(read_bytes(tmp / "f.mcd"), blank_card());
  testing::internal::CaptureStderr();
  // Unlike memcard_init, formatting a single file does not create a missing directory.
  EXPECT_EQ(memcard_format_file(str(tmp / "none/f.mcd").c_str()), -1);
  testing::internal::GetCapturedStderr();
}

TEST_F(Memcard, DirectoryCreation) {
  kvtest::ScopedCwd cwd(tmp.path());
  // After C++ escaping this is a\b\c with two backslashes at the end. Both kinds of slash separate
  // levels, and repeated or trailing ones add none.
  memcard_ensure_dir("a\\b\\c\\\\");
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  memcard_ensure_dir("x/y/");
  EXPECT_TRUE(fs::is_directory(tmp / "x/y"));
  memcard_ensure_dir("C:\\saves\\");
  EXPECT_FALSE(fs::exists(tmp / "C:")) << "the drive prefix is not created";
  memcard_ensure_dir("a/b");  // exists already: no effect
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
}

}  // namespace
