// Intro-screen ordering-table hints; see devices/qz_intro_ot.h.
#include "devices/qz_intro_ot.h"

namespace {
// Remembers ordering-table addresses that pass a range and alignment check, together with optional
// per-tag copies, and hands back the preferred one on request; a rejected address leaves the
// earlier hint in place.
uint32_t s_wood_batch_ot = 0;
uint32_t s_wood_batch_ot_code = 0;
uint32_t s_wood_batch_ot_glow = 0;
uint32_t s_wood_batch_ot_box = 0;
uint32_t s_sibling_ot_hint = 0;

bool valid(uint32_t a) { return (a & 3) == 0 && a >= 0x800F0000u && a <= 0x800F7FFFu; }
// Puts the first character in the lowest byte, so 'C','O','D','E' gives 0x45444F43.
constexpr uint32_t tag4(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
}  // namespace

void psx_qz_note_wood_batch_ot(uint32_t addr) {
  if (valid(addr)) s_wood_batch_ot = addr;
}

void psx_qz_note_wood_batch_ot_tagged(uint32_t addr, uint32_t tag) {
  if (!valid(addr)) return;
  s_wood_batch_ot = addr;
  if (tag == tag4('C', 'O', 'D', 'E')) s_wood_batch_ot_code = addr;
  else if (tag == tag4('G', 'L', 'O', 'W')) s_wood_batch_ot_glow = addr;
  else if (tag == tag4('B', 'O', 'X', '_')) s_wood_batch_ot_box = addr;
}

uint32_t psx_qz_wood_batch_ot() {
  // The order is fixed and does not depend on which hint came last; 0 means not noted yet.
  if (s_wood_batch_ot_code) return s_wood_batch_ot_code;
  if (s_wood_batch_ot_glow) return s_wood_batch_ot_glow;
  if (s_wood_batch_ot_box) return s_wood_batch_ot_box;
  return s_wood_batch_ot;
}

void psx_qz_note_sibling_ot_hint(uint32_t addr) {
  if (valid(addr)) s_sibling_ot_hint = addr;
}

uint32_t psx_qz_sibling_ot_hint() { return s_sibling_ot_hint; }
