// The save-state menu's panel.
#include "state/psx_savestate_menu.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "render/render_hooks.h"
#include "state/psx_netplay.h"
#include "state/savestate.h"
#include "state/state_hooks.h"

namespace {

// Short names for the panel and thumbnail sizes. The drawing code below places things with literal
// coordinates made for 640 x 480, so a new panel size moves the outer edges of the bands and the
// clipping but not the cards or the legend.
constexpr int W = SAVESTATE_MENU_W;
constexpr int H = SAVESTATE_MENU_H;
constexpr int TW = SAVESTATE_THUMB_W;
constexpr int TH = SAVESTATE_THUMB_H;
// The key-map action that opens and closes the menu.
constexpr int kMenuAction = 6;

// 8 x 8 glyphs of the characters 32 (space) to 90 ('Z'): rows top to bottom,
// bit 0 the leftmost pixel (the public-domain font8x8 "basic" set).
const uint8_t FONT8[59][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // ' '
    {0x18, 0x3C, 0x3C, 0x18, 0x18, 0x00, 0x18, 0x00},  // !
    {0x36, 0x36, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // "
    {0x36, 0x36, 0x7F, 0x36, 0x7F, 0x36, 0x36, 0x00},  // #
    {0x0C, 0x3E, 0x03, 0x1E, 0x30, 0x1F, 0x0C, 0x00},  // $
    {0x00, 0x63, 0x33, 0x18, 0x0C, 0x66, 0x63, 0x00},  // %
    {0x1C, 0x36, 0x1C, 0x6E, 0x3B, 0x33, 0x6E, 0x00},  // &
    {0x06, 0x06, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00},  // '
    {0x18, 0x0C, 0x06, 0x06, 0x06, 0x0C, 0x18, 0x00},  // (
    {0x06, 0x0C, 0x18, 0x18, 0x18, 0x0C, 0x06, 0x00},  // )
    {0x00, 0x66, 0x3C, 0xFF, 0x3C, 0x66, 0x00, 0x00},  // *
    {0x00, 0x0C, 0x0C, 0x3F, 0x0C, 0x0C, 0x00, 0x00},  // +
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x06},  // ,
    {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x00},  // -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00},  // .
    {0x60, 0x30, 0x18, 0x0C, 0x06, 0x03, 0x01, 0x00},  // /
    {0x3E, 0x63, 0x73, 0x7B, 0x6F, 0x67, 0x3E, 0x00},  // 0
    {0x0C, 0x0E, 0x0C, 0x0C, 0x0C, 0x0C, 0x3F, 0x00},  // 1
    {0x1E, 0x33, 0x30, 0x1C, 0x06, 0x33, 0x3F, 0x00},  // 2
    {0x1E, 0x33, 0x30, 0x1C, 0x30, 0x33, 0x1E, 0x00},  // 3
    {0x38, 0x3C, 0x36, 0x33, 0x7F, 0x30, 0x78, 0x00},  // 4
    {0x3F, 0x03, 0x1F, 0x30, 0x30, 0x33, 0x1E, 0x00},  // 5
    {0x1C, 0x06, 0x03, 0x1F, 0x33, 0x33, 0x1E, 0x00},  // 6
    {0x3F, 0x33, 0x30, 0x18, 0x0C, 0x0C, 0x0C, 0x00},  // 7
    {0x1E, 0x33, 0x33, 0x1E, 0x33, 0x33, 0x1E, 0x00},  // 8
    {0x1E, 0x33, 0x33, 0x3E, 0x30, 0x18, 0x0E, 0x00},  // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x00},  // :
    {0x00, 0x0C, 0x0C, 0x00, 0x00, 0x0C, 0x0C, 0x06},  // ;
    {0x18, 0x0C, 0x06, 0x03, 0x06, 0x0C, 0x18, 0x00},  // <
    {0x00, 0x00, 0x3F, 0x00, 0x00, 0x3F, 0x00, 0x00},  // =
    {0x06, 0x0C, 0x18, 0x30, 0x18, 0x0C, 0x06, 0x00},  // >
    {0x1E, 0x33, 0x30, 0x18, 0x0C, 0x00, 0x0C, 0x00},  // ?
    {0x3E, 0x63, 0x7B, 0x7B, 0x7B, 0x03, 0x1E, 0x00},  // @
    {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00},  // A
    {0x3F, 0x66, 0x66, 0x3E, 0x66, 0x66, 0x3F, 0x00},  // B
    {0x3C, 0x66, 0x03, 0x03, 0x03, 0x66, 0x3C, 0x00},  // C
    {0x1F, 0x36, 0x66, 0x66, 0x66, 0x36, 0x1F, 0x00},  // D
    {0x7F, 0x46, 0x16, 0x1E, 0x16, 0x46, 0x7F, 0x00},  // E
    {0x7F, 0x46, 0x16, 0x1E, 0x16, 0x06, 0x0F, 0x00},  // F
    {0x3C, 0x66, 0x03, 0x03, 0x73, 0x66, 0x7C, 0x00},  // G
    {0x33, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x33, 0x00},  // H
    {0x1E, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00},  // I
    {0x78, 0x30, 0x30, 0x30, 0x33, 0x33, 0x1E, 0x00},  // J
    {0x67, 0x66, 0x36, 0x1E, 0x36, 0x66, 0x67, 0x00},  // K
    {0x0F, 0x06, 0x06, 0x06, 0x46, 0x66, 0x7F, 0x00},  // L
    {0x63, 0x77, 0x7F, 0x7F, 0x6B, 0x63, 0x63, 0x00},  // M
    {0x63, 0x67, 0x6F, 0x7B, 0x73, 0x63, 0x63, 0x00},  // N
    {0x1C, 0x36, 0x63, 0x63, 0x63, 0x36, 0x1C, 0x00},  // O
    {0x3F, 0x66, 0x66, 0x3E, 0x06, 0x06, 0x0F, 0x00},  // P
    {0x1E, 0x33, 0x33, 0x33, 0x3B, 0x1E, 0x38, 0x00},  // Q
    {0x3F, 0x66, 0x66, 0x3E, 0x36, 0x66, 0x67, 0x00},  // R
    {0x1E, 0x33, 0x07, 0x0E, 0x38, 0x33, 0x1E, 0x00},  // S
    {0x3F, 0x2D, 0x0C, 0x0C, 0x0C, 0x0C, 0x1E, 0x00},  // T
    {0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x3F, 0x00},  // U
    {0x33, 0x33, 0x33, 0x33, 0x33, 0x1E, 0x0C, 0x00},  // V
    {0x63, 0x63, 0x63, 0x6B, 0x7F, 0x77, 0x63, 0x00},  // W
    {0x63, 0x63, 0x36, 0x1C, 0x1C, 0x36, 0x63, 0x00},  // X
    {0x33, 0x33, 0x33, 0x1E, 0x0C, 0x0C, 0x1E, 0x00},  // Y
    {0x7F, 0x63, 0x31, 0x18, 0x4C, 0x66, 0x7F, 0x00},  // Z
};

// Colours are 0xAARRGGBB with alpha FF, so each is opaque: kTitle 0xFFFFD24D is red FF, green D2,
// blue 4D.
enum : uint32_t {
  kBackground = 0xFF0F1118u,
  kBand = 0xFF171B25u,
  kTitle = 0xFFFFD24Du,
  kMenuKey = 0xFFB8BDC8u,
  kRange = 0xFF7F8796u,
  kBodySel = 0xFF2B2830u,
  kBody = 0xFF191D27u,
  kBorderSel = 0xFFFFD24Du,
  kBorder = 0xFF303746u,
  kCaptionSel = 0xFFFFD24Du,
  kCaption = 0xFFE2E5EBu,
  kTimeSel = 0xFFFFFFFFu,
  kTime = 0xFFB2B8C2u,
  kEmptyFill = 0xFF242A35u,
  kEmptyBorder = 0xFF3A4352u,
  kNew = 0xFF707887u,
  kSelect = 0xFFFFD24Du,
  kLegend = 0xFFE2E5EBu,
  kIconDpad = 0xFFD7DCE6u,
  kIconCross = 0xFF5FA8FFu,
  kIconSquare = 0xFFFF7EB6u,
  kIconCircle = 0xFFFF6B6Bu,
  kHelp = 0xFFB8BDC8u,
};

uint32_t s_panel[W * H];
int s_open = 0;
int s_selected = 0;
bool s_dirty = true;
uint32_t s_thumbs[SAVESTATE_SLOTS][TW * TH];
bool s_have_thumb[SAVESTATE_SLOTS];

// Every pixel write to the panel goes through this bounds test, so drawing that runs past an edge
// is cut off instead of writing outside s_panel. Rows are stored one after another: (10, 2) is
// index 2 * 640 + 10 = 1290.
void put(int x, int y, uint32_t c) {
  if (x >= 0 && x < W && y >= 0 && y < H) s_panel[y * W + x] = c;
}

void fill(int x0, int y0, int x1, int y1, uint32_t c) {
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) put(x, y, c);
}

// Lower case is folded onto upper case because the font stops at 'Z': 'a' is 97, becomes 65 and
// picks row 33. Anything outside 32..90 shows as '?', which keeps the index within the 59 rows;
// the unsigned cast stops bytes above 127 from turning negative.
const uint8_t* glyph(char ch) {
  unsigned c = static_cast<unsigned char>(ch);
  if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  if (c < 32 || c > 90) c = '?';
  return FONT8[c - 32];
}

// Text at (x, y); scale 2 paints each glyph bit as a 2 x 2 block.
void text(int x, int y, const char* s, uint32_t c, int scale = 1) {
  for (; *s; ++s, x += 8 * scale) {
    const uint8_t* g = glyph(*s);
    // Each set bit becomes a block of scale x scale pixels: at scale 2, bit 3 of row 1 covers x +
    // 6..x + 7 and y + 2..y + 3. Clear bits paint nothing, so the background shows through.
    for (int row = 0; row < 8; ++row)
      for (int bit = 0; bit < 8; ++bit)
        if (g[row] & (1u << bit)) fill(x + bit * scale, y + row * scale, x + bit * scale + scale - 1,
                                       y + row * scale + scale - 1, c);
  }
}

// slot counts from 0 while the caption counts from 1; the body is painted first because the border
// and contents go over it.
void card(int slot, int y0, bool selected) {
  fill(28, y0, 611, y0 + 107, selected ? kBodySel : kBody);
  const uint32_t border = selected ? kBorderSel : kBorder;
  fill(28, y0, 611, y0, border);
  fill(28, y0 + 107, 611, y0 + 107, border);
  fill(28, y0, 28, y0 + 107, border);
  fill(611, y0, 611, y0 + 107, border);
  char buf[32];
  std::snprintf(buf, sizeof buf, "SLOT %02d", slot + 1);
  text(46, y0 + 18, buf, selected ? kCaptionSel : kCaption);
  if (s_have_thumb[slot]) {
    // Nearest-pixel scaling to 136 x 102. With j at most 101 and i at most 135, j * TH / 102 and i
    // * TW / 136 stay below TH and TW, so the source index cannot leave the thumbnail. The OR
    // forces alpha to FF.
    for (int j = 0; j < 102; ++j)
      for (int i = 0; i < 136; ++i)
        put(146 + i, y0 + 3 + j, s_thumbs[slot][(j * TH / 102) * TW + i * TW / 136] | 0xFF000000u);
  } else {
    fill(146, y0 + 3, 281, y0 + 104, kEmptyFill);
    fill(146, y0 + 3, 281, y0 + 3, kEmptyBorder);
    fill(146, y0 + 104, 281, y0 + 104, kEmptyBorder);
    fill(146, y0 + 3, 146, y0 + 104, kEmptyBorder);
    fill(281, y0 + 3, 281, y0 + 104, kEmptyBorder);
    text(197, y0 + 46, "NEW", kNew);
  }
  // The save time is asked for separately from the thumbnail, so a slot with a time but no
  // readable thumbnail shows the date beside the NEW box. The date text needs 17 of the 32 bytes
  // with its terminator.
  time_t t = 0;
  if (savestate_slot_mtime(slot, &t)) {
    struct tm tm {};
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  } else {
    std::snprintf(buf, sizeof buf, "NEW SLOT");
  }
  text(306, y0 + 42, buf, selected ? kTimeSel : kTime);
  if (selected) text(524, y0 + 82, "SELECT", kSelect);
}

void legend() {
  // D-pad: a plus sign.
  fill(39, 426, 43, 440, kIconDpad);
  fill(34, 431, 48, 435, kIconDpad);
  text(56, 428, "SLOT", kLegend);
  // Cross: two diagonals of ten 2 x 2 blocks.
  for (int k = 0; k < 10; ++k) {
    fill(135 + k, 427 + k, 136 + k, 428 + k, kIconCross);
    fill(145 - k, 427 + k, 146 - k, 428 + k, kIconCross);
  }
  text(156, 428, "LOAD", kLegend);
  // Square: two nested outlines, 13 x 13 and 11 x 11.
  auto outline = [](int x, int y, int n, uint32_t c) {
    fill(x, y, x + n - 1, y, c);
    fill(x, y + n - 1, x + n - 1, y + n - 1, c);
    fill(x, y, x, y + n - 1, c);
    fill(x + n - 1, y, x + n - 1, y + n - 1, c);
  };
  outline(233, 427, 13, kIconSquare);
  outline(234, 428, 11, kIconSquare);
  text(254, 428, "SAVE", kLegend);
  // Circle: a ring around (337, 433).
  for (int dy = -8; dy <= 8; ++dy)
    for (int dx = -8; dx <= 8; ++dx) {
      const int d = dx * dx + dy * dy;
      // Squared distances avoid a square root: (5, 0) gives 25 and stays empty as the hole, (8, 0)
      // gives 64 and is painted, (6, 6) gives 72 and lies outside.
      if (d > 25 && d <= 64) put(337 + dx, 433 + dy, kIconCircle);
    }
  text(352, 428, "BACK", kLegend);
}

void redraw() {
  fill(0, 0, W - 1, H - 1, kBackground);
  fill(0, 0, W - 1, 45, kBand);
  fill(0, 410, W - 1, H - 1, kBand);
  text(24, 14, "SAVE STATES", kTitle, 2);
  char label[32] = "";
  // label starts empty, so a hook that is not installed, or one that leaves the buffer empty,
  // falls back to F7 below.
  if (g_state_hooks.keymap_label) g_state_hooks.keymap_label(kMenuAction, label, sizeof label);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s MENU", label[0] ? label : "F7");
  text(432, 18, buf, kMenuKey);
  // All slots are read again on each redraw, not just the three shown; the dirty flag keeps that
  // from happening on every present. Only a result of 1 counts as a thumbnail.
  for (int s = 0; s < SAVESTATE_SLOTS; ++s) s_have_thumb[s] = savestate_read_thumb(s, s_thumbs[s], TW, TH) == 1;
  // The selected slot sits in the middle card except at the ends of the list. With 12 slots,
  // selection 0 shows 0..2, selection 5 shows 4..6, and selection 11 starts at 10, is pulled back
  // to 9 and shows 9..11.
  int first = s_selected - 1;
  if (first < 0) first = 0;
  if (first > SAVESTATE_SLOTS - 3) first = SAVESTATE_SLOTS - 3;
  std::snprintf(buf, sizeof buf, "%02d-%02d / %02d", first + 1, first + 3, SAVESTATE_SLOTS);
  text(24, 42, buf, kRange);
  // Cards are 108 rows high at a step of 114, which leaves six rows between them; their tops are
  // 58, 172 and 286, and the last row, 393, stays above the lower band at 410.
  for (int k = 0; k < 3; ++k) card(first + k, 58 + 114 * k, first + k == s_selected);
  legend();
  text(32, 454, "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK", kHelp);
}

}  // namespace

// The comparison uses the clamped slot and comes before the store, so repeating the same state, or
// asking for slot 99 while on the last one, costs no redraw. Opening and closing both count as
// changes, so the cards are read afresh on each opening.
void psx_savestate_menu_set_state(int open, int slot) {
  const int o = open ? 1 : 0;
  const int s = slot < 0 ? 0 : slot > SAVESTATE_SLOTS - 1 ? SAVESTATE_SLOTS - 1 : slot;
  if (o != s_open || s != s_selected) s_dirty = true;
  s_open = o;
  s_selected = s;
}

void psx_savestate_menu_note_slots_changed() { s_dirty = true; }

int psx_savestate_menu_needs_present() { return s_open; }

int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height) {
  if (!s_open) {
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    return 0;
  }
  // The mark survives while the menu is closed, because the early return leaves it set; the redraw
  // then happens at the first request after opening.
  if (s_dirty) {
    redraw();
    s_dirty = false;
  }
  if (pixels) *pixels = s_panel;
  if (width) *width = W;
  if (height) *height = H;
  return 1;
}

void psx_state_install_render_hooks() {
  g_render_hooks.savestate_menu_image = psx_savestate_menu_overlay_image;
  g_render_hooks.netplay_active = psx_netplay_active;
}
