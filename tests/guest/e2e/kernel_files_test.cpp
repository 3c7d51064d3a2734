// End to end: the kernel's file services. The files program reads a
// 300 KiB file from its disc in chunks of awkward sizes (the host compares
// the buffer with the file byte for byte), seeks, lists the disc and uses
// the CD calls; the cards program saves through "bu00:" on a card whose
// image the host then checks, and a second run of it (the machine started
// again) reads the save back and erases it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devices/memcard.h"
#include "guest/guest_disc.h"
#include "support/guest_program.h"
#include "support/temp_dir.h"

extern "C" {
#include "guest/tests/cards/expected.h"
#include "guest/tests/files/expected.h"
}

namespace {

using namespace kvtest;

// Puts together the word a little-endian load at byte offset `at` of BIG.BIN gives, with the byte
// at `at` in the low 8 bits. It uses the formula for the file's bytes, not the file, and `at` need
// not be aligned: the test asks for 12345.
uint32_t big_word(uint32_t at) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; i++) v |= uint32_t(FILES_BIG_BYTE(at + i)) << (8 * i);
  return v;
}

TEST(KernelFilesE2e, ReadsSeeksAndListsTheDisc) {
  const std::string dir = std::string(KV_BUILD_DIR) + "/guest/tests/";
  const std::vector<uint8_t> big = read_binary(dir + "files_big.bin");
  // The size has to hold before the samples below index up to the last byte.
  ASSERT_EQ(big.size(), FILES_BIG_SIZE);
  // Ties the built file to FILES_BIG_BYTE, which big_word relies on, so the expected words and the
  // comparison of the buffer further down describe the same content.
  for (uint32_t i : {0u, 1u, 255u, 256u, 70000u, FILES_BIG_SIZE - 1}) ASSERT_EQ(big[i], FILES_BIG_BYTE(i)) << i;
  // Where the file lies on the disc.
  auto disc = guest_disc::Disc::open(dir + "test_files_disc.iso");
  iso_volume v;
  std::vector<u8> scratch(ISO_SECTOR);
  ASSERT_EQ(iso_mount(&v, guest_disc::Disc::read, &disc, scratch.data()), ISO_OK);
  iso_entry e;
  // The host's own lookup in the image gives e.lba, which the table below expects from the guest's
  // CdGetLbn.
  ASSERT_EQ(iso_find(&v, "cdrom:\\BIG.BIN;1", &e), ISO_OK);

  ASSERT_EQ(run_guest_program("test_files"), "stopped") << DemoMachine::log_text();
  const std::vector<uint32_t> w = guest_result_words();
  // The table and the checks around it index `w` by fixed positions, so a short result block must
  // end the test here.
  ASSERT_EQ(w.size(), size_t(FILES_W_COUNT));
  // The handle's exact number is left open: 2 to 7 will do. The table then expects close to give
  // back whichever one open gave.
  EXPECT_GE(w[FILES_W_OPEN], 2u);
  EXPECT_LT(w[FILES_W_OPEN], 8u);
  // A refused call shows as 0xFFFFFFFF, which is -1 in 32 bits. For the seek from the end, a file
  // of 307200 bytes gives position 307197, and the read that follows can deliver only the 3 bytes
  // left.
  expect_result_words(w, {
                      {FILES_W_READ_TOTAL, FILES_BIG_SIZE, "the whole file"},
                      {FILES_W_READ_AT_END, 0, "read at the end"},
                      {FILES_W_SEEK_SET, 12345, "lseek from the start"},
                      {FILES_W_SEEK_READ, big_word(12345), "the bytes there"},
                      {FILES_W_SEEK_CUR, 12395, "lseek back from the position"},
                      {FILES_W_SEEK_CUR_READ, big_word(12395), "the bytes there"},
                      {FILES_W_SEEK_END, FILES_BIG_SIZE - 3, "lseek from the end"},
                      {FILES_W_SEEK_END_READ, 3, "a read past the end stops at it"},
                      {FILES_W_SEEK_BAD, 0xFFFFFFFF, "lseek before the start"},
                      {FILES_W_CLOSE, w[FILES_W_OPEN], "close gives the handle"},
                      {FILES_W_CLOSE_AGAIN, 0xFFFFFFFF, "close of a closed handle"},
                      {FILES_W_READ_CLOSED, 0xFFFFFFFF, "read of a closed handle"},
                      {FILES_W_MISSING, 0xFFFFFFFF, "a missing name"},
                      {FILES_W_WRITE_MODE, 0xFFFFFFFF, "the disc is read only"},
                      {FILES_W_SUBDIR_READ, uint32_t(std::strlen(FILES_SMALL_TEXT)), "a file in a directory"},
                      {FILES_W_SUBDIR_MATCH, 1, "its text"},
                      {FILES_W_FIRSTFILE, 4, "SYSTEM.CNF, FILES.EXE, BIG.BIN and DATA"},
                      {FILES_W_FIND_BIG, 1, "BIG.BIN listed with its size"},
                      {FILES_W_FIND_PATTERN, 1, "B??.* matches BIG.BIN alone"},
                      {FILES_W_LBN, e.lba, "CdGetLbn"},
                      {FILES_W_READ_SECTOR, 2, "CdReadSector"},
                      {FILES_W_SECTOR_MATCH, 1, "the sectors read are the file's"},
                      {FILES_W_LBN_MISSING, 0xFFFFFFFF, "CdGetLbn of a missing name"},
                      {FILES_W_STATUS, 1, "CdGetStatus"},
                  });
  // Drops the segment bits of the guest's address and keeps the offset into the 2 MiB of RAM:
  // 0x80012340 becomes 0x12340.
  const uint32_t buf = w[FILES_W_BUFFER] & 0x1FFFFF;
  // Keeps the comparison inside the host's copy of RAM. With 307200 (0x4B000) bytes the buffer may
  // start at 0x1B5000 at the latest.
  ASSERT_LE(buf + FILES_BIG_SIZE, 0x200000u);
  const uint8_t* ram = memory_get_ram_ptr() + buf;
  // The file's size stands for "no difference", since no valid index reaches it. Stopping at the
  // first mismatch gives one failure with its offset instead of one for each wrong byte.
  size_t first_bad = FILES_BIG_SIZE;
  for (size_t i = 0; i < FILES_BIG_SIZE; i++)
    if (ram[i] != big[i]) {
      first_bad = i;
      break;
    }
  EXPECT_EQ(first_bad, size_t(FILES_BIG_SIZE)) << "the bytes read differ from the file from here on";
}

// The directory and the card's path are set up once, outside the loop, so the second run starts
// from the image the first one left. The order of the two rows therefore matters: the second finds
// a save only because the first wrote it.
TEST(KernelFilesE2e, CardSaveSurvivesARestartAndPassesTheCardChecks) {
  TempDir dir;
  const std::string card = (dir / "card1.mcd").string();
  const struct {
    uint32_t found, io, erase, listed, used_blocks;
  } runs[] = {
      {0, CARDS_BYTES, 0, 1, 1},  // creates and writes the save
      {1, CARDS_BYTES, 1, 0, 0},  // finds it, reads it back, erases it
  };
  for (size_t run = 0; run < std::size(runs); ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    // A card in slot 1 only.
    const auto slot1_only = [&] {
      // The null path with 0 leaves slot 2 empty, which the program's timeout check
      // (CARDS_W_NO_CARD) depends on.
      const MemcardSlotConfig slots[2] = {{card.c_str(), 1}, {nullptr, 0}};
      memcard_init_slots(dir.path().c_str(), slots);
    };
    ASSERT_EQ(run_guest_program("test_cards", 30 * kVblanksPerSecond, dir.path().string(), slot1_only), "stopped")
        << DemoMachine::log_text();
    const std::vector<uint32_t> w = guest_result_words();
    ASSERT_EQ(w.size(), size_t(CARDS_W_COUNT));
    // In the header word the shift binds before the OR: 0x4D | 0x4300 is 0x434D, the bytes 'M' and
    // 'C' as a little-endian load sees them.
    expect_result_words(w, {
                        {CARDS_W_INFO, 1, "_card_info"},
                        {CARDS_W_INFO_EVENT, 1, "its event"},
                        {CARDS_W_SECTOR0, 1, "read_card_sector"},
                        {CARDS_W_HEADER, 'M' | 'C' << 8, "a formatted card"},
                        {CARDS_W_NO_CARD, 1, "no card in slot 2: timeout event"},
                        {CARDS_W_FOUND, runs[run].found, "firstfile of the save"},
                        {CARDS_W_OPEN, 1, "open"},
                        {CARDS_W_IO, runs[run].io, "write or read of the save"},
                        {CARDS_W_MATCH, 1, "the bytes read back are the save"},
                        {CARDS_W_BAD_LENGTH, 0xFFFFFFFF, "a length that is not whole sectors"},
                        {CARDS_W_CLOSE, 1, "close"},
                        {CARDS_W_MISSING, 0xFFFFFFFF, "a missing name"},
                        {CARDS_W_CREATE_AGAIN, 0xFFFFFFFF, "creating a name twice"},
                        {CARDS_W_LISTED, runs[run].listed, "saves listed"},
                        {CARDS_W_ERASE, runs[run].erase, "erase"},
                    });
    MemcardSummary sum{};
    // The fields of `sum` mean something only after the summary call has answered 0.
    ASSERT_EQ(memcard_summary_path(card.c_str(), &sum), 0);
    EXPECT_EQ(sum.exists, 1);
    EXPECT_EQ(sum.valid, 1);
    EXPECT_EQ(sum.used_blocks, int32_t(runs[run].used_blocks));
    EXPECT_FALSE(std::filesystem::exists(card + ".tmp"));
    const std::vector<uint8_t> img = read_binary(card);
    // Makes the fixed offsets used from here on fall inside the image.
    ASSERT_EQ(img.size(), MEMCARD_SIZE);
    const size_t frame = MEMCARD_SECTOR_SIZE;
    // Frame 1 is the directory entry of block 1; frame 0 holds the card's header. The XOR of the
    // entry's first 127 bytes has to equal its last byte, also after the erase has changed the
    // state byte.
    uint8_t x = 0;
    for (size_t i = 0; i < 127; ++i) x ^= img[frame + i];
    EXPECT_EQ(img[frame + 127], x) << "directory frame checksum";
    // The name starts at byte 10 of the entry and is read up to its terminating zero. Name and
    // size are checked in both runs, so an erase has to leave them in place and change only the
    // state.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[frame + 10])), CARDS_FILE);
    EXPECT_EQ(le32_at(img, frame + 4), CARDS_BYTES);
    EXPECT_EQ(img[frame], run == 0 ? 0x51 : 0xA1) << "in use, then deleted";
    // Bytes 8 and 9 hold the link to the next block, low byte first.
    EXPECT_EQ(img[frame + 8] | img[frame + 9] << 8, 0xFFFF) << "one block: no next";
    // A block is 64 frames, so block 1 starts at 64 * 128 = 8192. The bytes must still be there
    // after the second run, because erasing does not wipe the data.
    for (size_t i = 0; i < CARDS_BYTES; ++i)
      if (img[64 * frame + i] != CARDS_BYTE(i)) {
        ADD_FAILURE() << "block 1 differs from the save at " << i;
        break;
      }
  }
}

}  // namespace
