// The save-state menu's panel: the window of three cards around the
// selection, thumbnails scaled into their boxes, save times, the cached
// panel, and a golden image.
#include <gtest/gtest.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "state/savestate.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace kvtest;
namespace fs = std::filesystem;

constexpr uint32_t kRange = 0xFF7F8796u;
constexpr uint32_t kBorderSel = 0xFFFFD24Du;
constexpr uint32_t kBorder = 0xFF303746u;
constexpr uint32_t kCaption = 0xFFE2E5EBu;
constexpr uint32_t kCaptionSel = 0xFFFFD24Du;
constexpr uint32_t kEmptyFill = 0xFF242A35u;
constexpr uint32_t kTime = 0xFFB2B8C2u;
constexpr time_t kMtime = 1700000000;  // 2023-11-14 22:13 UTC

// The glyphs the checks read (8 rows, bit 0 leftmost).
struct Glyph {
  char c;
  uint8_t rows[8];
};
// Only the characters that the checks need are listed; there is no 8 and no colon, for instance. A
// check of other text must add its glyphs here first.
const Glyph kGlyphs[] = {
    {' ', {0, 0, 0, 0, 0, 0, 0, 0}},
    {'-', {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00}},
    {'/', {0x60, 0x30, 0x18, 0x0C, 0x06, 0x03, 0x01, 0x00}},
    {'0', {0x3E, 0x63, 0x73, 0x7B, 0x6F, 0x67, 0x3E, 0x00}},
    {'1', {0x0C, 0x0E, 0x0C, 0x0C, 0x0C, 0x0C, 0x3F, 0x00}},
    {'2', {0x1E, 0x33, 0x30, 0x1C, 0x06, 0x33, 0x3F, 0x00}},
    {'3', {0x1E, 0x33, 0x30, 0x1C, 0x30, 0x33, 0x1E, 0x00}},
    {'4', {0x38, 0x3C, 0x36, 0x33, 0x7F, 0x30, 0x78, 0x00}},
    {'5', {0x3F, 0x03, 0x1F, 0x30, 0x30, 0x33, 0x1E, 0x00}},
    {'6', {0x1C, 0x06, 0x03, 0x1F, 0x33, 0x33, 0x1E, 0x00}},
    {'7', {0x3F, 0x33, 0x30, 0x18, 0x0C, 0x0C, 0x0C, 0x00}},
    {'9', {0x1E, 0x33, 0x33, 0x3E, 0x30, 0x18, 0x0E, 0x00}},
    {'N', {0x63, 0x67, 0x6F, 0x7B, 0x73, 0x63, 0x63, 0x00}},
};

const uint8_t* glyph(char c) {
  for (const Glyph& g : kGlyphs)
    if (g.c == c) return g.rows;
  return nullptr;
}

// The text reads at (x, y) in colour: every glyph bit painted, no other
// pixel of the cell in that colour.
::testing::AssertionResult text_at(const uint32_t* px, int x, int y, const std::string& s, uint32_t colour) {
  // Each character takes a cell of 8 by 8 pixels. For '1', the top row is 0x0C, bits 2 and 3, so
  // the pixels at x + 2 and x + 3 must have the colour and the other six must not.
  for (size_t i = 0; i < s.size(); ++i) {
    const uint8_t* g = glyph(s[i]);
    if (!g) return ::testing::AssertionFailure() << "no test glyph for '" << s[i] << "'";
    for (int row = 0; row < 8; ++row)
      for (int bit = 0; bit < 8; ++bit) {
        const int cx = x + int(i) * 8 + bit, cy = y + row;
        const bool set = g[row] & (1u << bit);
        if ((px[cy * 640 + cx] == colour) != set)
          return ::testing::AssertionFailure() << "'" << s << "' char " << i << " differs at (" << cx << ", " << cy
                                               << ")";
      }
  }
  return ::testing::AssertionSuccess();
}

// The hash depends on the order of the bytes in memory, and on both constants: changing either one
// makes the stored golden value useless.
uint64_t fnv(const uint32_t* px, size_t n) {
  uint64_t h = 1469598103934665603ull;
  const auto* b = reinterpret_cast<const uint8_t*>(px);
  for (size_t i = 0; i < n * 4; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

// The menu and the save-state module keep global state, so each case starts with the menu closed
// and the slots in its own temporary directory.
class Menu : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the C library read TZ again. The tz_ member is constructed before SetUp runs, so the
    // zone is already UTC here and the painted dates do not depend on the machine.
    tzset();
    savestate_reset();
    // Keeps what savestate_configure prints out of the test log; the captured text is dropped.
    testing::internal::CaptureStdout();
    savestate_configure(dir_.path().c_str(), 1, 0x80010000u, "scph1001", 0);
    testing::internal::GetCapturedStdout();
    psx_savestate_menu_set_state(0, 0);
  }
  void TearDown() override {
    psx_savestate_menu_set_state(0, 0);
    savestate_reset();
    tzset();
  }
  std::string path(int slot, const char* ext) {
    char buf[600];
    EXPECT_EQ(savestate_slot_path(slot, buf, sizeof buf), 1);
    std::string p = buf;
    // Swaps the last four characters, which works because the slot path ends in a four-character
    // extension. The new one may be longer, as ".thumb" is.
    p.replace(p.size() - 4, 4, ext);
    return p;
  }
  void slot_file(int slot) {
    const std::string p = path(slot, ".pst");
    // The content is no valid save. The panel cases need only the file's presence and its time,
    // which is fixed below so that the painted date is known.
    std::ofstream(p, std::ios::binary) << "BXSP-not-a-real-container";
    const utimbuf t{kMtime, kMtime};
    ::utime(p.c_str(), &t);
  }
  // A thumbnail whose pixel (x, y) is x | y << 8 | slot << 16, alpha 0.
  void thumb(int slot) {
    // The file is a header of three words, magic, width and height, followed by 128 * 96 pixels
    // row by row, 12291 words in all. Both coordinates fit in a byte, so each pixel tells where it
    // came from.
    std::vector<uint32_t> b = {SAVESTATE_THUMB_MAGIC, 128, 96};
    for (uint32_t y = 0; y < 96; ++y)
      for (uint32_t x = 0; x < 128; ++x) b.push_back(x | y << 8 | uint32_t(slot) << 16);
    std::ofstream(path(slot, ".thumb"), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size() * 4));
  }
  // Opens the menu, or moves the selection if it is open already. The returned pixels belong to
  // the menu and are not freed here.
  const uint32_t* image(int selected) {
    psx_savestate_menu_set_state(1, selected);
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    return px;
  }
  ScopedEnv tz_{"TZ", "UTC"};
  TempDir dir_;
};

TEST_F(Menu, ClosedGivesNoImage) {
  // Points at itself merely to be non-null, so that the call is seen to clear it.
  const uint32_t* px = reinterpret_cast<const uint32_t*>(&px);
  int w = 5, h = 5;
  EXPECT_EQ(psx_savestate_menu_needs_present(), 0);
  EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 0);
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(psx_savestate_menu_overlay_image(nullptr, nullptr, nullptr), 0);
  // A selection beyond the last slot still opens the menu and yields an image.
  psx_savestate_menu_set_state(1, 40);
  EXPECT_EQ(psx_savestate_menu_needs_present(), 1);
  EXPECT_EQ(psx_savestate_menu_overlay_image(nullptr, nullptr, nullptr), 1);
}

TEST_F(Menu, TheWindowOfThreeCardsFollowsTheSelection) {
  struct Case {
    int selected;
    int first;
    const char* range;
  };
  // The window starts one slot before the selection, held between 0 and 9. Slot 5 gives 4, slot 11
  // would give 10 but stops at 9 so that three cards remain, and -3 is treated as slot 0.
  const Case cases[] = {{0, 0, "01-03 / 12"}, {5, 4, "05-07 / 12"}, {11, 9, "10-12 / 12"}, {-3, 0, "01-03 / 12"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected);
    const uint32_t* px = image(c.selected);
    EXPECT_EQ(px[0], 0xFF171B25u);
    EXPECT_EQ(px[46 * 640], 0xFF0F1118u);
    EXPECT_TRUE(text_at(px, 24, 42, c.range, kRange));
    const int sel = c.selected < 0 ? 0 : c.selected;
    for (int k = 0; k < 3; ++k) {
      const int slot = c.first + k;
      const int y0 = 58 + 114 * k;
      const bool selected = slot == sel;
      EXPECT_EQ(px[y0 * 640 + 28], selected ? kBorderSel : kBorder) << "card " << k;
      char num[12];
      // Slots count from 0 in the code and from 1 on screen, so slot 0 reads "01".
      std::snprintf(num, sizeof num, "%02d", slot + 1);
      EXPECT_TRUE(text_at(px, 46 + 40, y0 + 18, num, selected ? kCaptionSel : kCaption)) << "card " << k;
    }
  }
}

TEST_F(Menu, ThumbnailsAreScaledIntoTheirBoxesAndMissingOnesShowNew) {
  thumb(0);
  slot_file(0);
  slot_file(1);  // a save without a thumbnail
  // Slot 2 has neither.
  const uint32_t* px = image(1);
  const int y0 = 58;
  for (int j : {0, 1, 50, 101})
    for (int i : {0, 1, 67, 135}) {
      // The box is 136 by 102 pixels and takes the nearest source pixel, rounded down: column 135
      // gives 135 * 128 / 136 = 127 and row 101 gives 95, the last ones of the thumbnail. The
      // file's alpha is 0, so the panel has to supply 0xFF itself.
      const uint32_t want = uint32_t(i * 128 / 136) | uint32_t(j * 96 / 102) << 8 | 0xFF000000u;
      EXPECT_EQ(px[(y0 + 3 + j) * 640 + 146 + i], want) << i << "," << j;
    }
  EXPECT_TRUE(text_at(px, 306, y0 + 42, "2023-11-14", kTime));
  // Slot 1: the empty box and a save time (the selected card's colour).
  const int y1 = 58 + 114;
  EXPECT_EQ(px[(y1 + 10) * 640 + 150], kEmptyFill);
  EXPECT_TRUE(text_at(px, 306, y1 + 42, "2023-11-14", 0xFFFFFFFFu));
  // Slot 2: "NEW" and "NEW SLOT".
  const int y2 = 58 + 228;
  EXPECT_EQ(px[(y2 + 10) * 640 + 150], kEmptyFill);
  // Only the first letter is compared, as the glyph table has just the N of these words.
  EXPECT_TRUE(text_at(px, 306, y2 + 42, "N", kTime));
  EXPECT_TRUE(text_at(px, 197, y2 + 46, "N", 0xFF707887u));
}

TEST_F(Menu, AnUnchangedPanelIsHandedOutAgainWithoutReadingFiles) {
  const uint32_t* first = image(4);
  const uint64_t h = fnv(first, 640 * 480);
  // The new files would change the picture, so an equal hash means that the panel was not drawn
  // again.
  thumb(4);
  slot_file(4);
  const uint32_t* again = image(4);
  EXPECT_EQ(again, first);
  EXPECT_EQ(fnv(again, 640 * 480), h) << "no file was read";
  psx_savestate_menu_note_slots_changed();
  EXPECT_NE(fnv(image(4), 640 * 480), h) << "a marked panel reads the new files";
  // Closing and opening again redraws too.
  const uint64_t h2 = fnv(image(4), 640 * 480);
  // Removing the file does not mark the panel; closing and reopening the menu must be enough to
  // draw it without the thumbnail.
  fs::remove(path(4, ".thumb"));
  psx_savestate_menu_set_state(0, 4);
  EXPECT_NE(fnv(image(4), 640 * 480), h2);
}

// Slot 10 with a thumbnail and a save, 11 with a save, 12 empty, 12 selected,
// the menu key unbound ("F7"), local time UTC.
TEST_F(Menu, GoldenImage) {
  thumb(9);
  slot_file(9);
  slot_file(10);
  const uint32_t* px = image(11);
  // The picture includes the save time, so the hash rests on kMtime and the UTC zone as well as on
  // the drawing. On a mismatch the new hash is printed in hex, ready to be stored after an
  // intended change.
  EXPECT_EQ(fnv(px, 640 * 480), 0x382552ba8ae5301aull) << std::hex << fnv(px, 640 * 480);
}

}  // namespace
