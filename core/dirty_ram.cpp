// Code-modification tracking. Least form: see core/dirty_ram.h.
#include "core/dirty_ram.h"

#include <cstring>

#include "core/memory.h"

namespace {
constexpr uint32_t kRamSize = 0x200000;
const uint8_t* text_ref_image = nullptr;
uint32_t text_ref_lo = 0;
uint32_t text_ref_hi = 0;
}  // namespace

uint32_t g_text_image_lo = 0x10000;
uint32_t g_overlay_region_floor = 0x98000;

int dirty_ram_is_dirty(uint32_t) { return 0; }

void dirty_ram_register_text_image(uint32_t addr, const uint8_t* image, uint32_t size) {
  if (size == 0 || addr >= kRamSize || !image) return;
  text_ref_image = image;
  text_ref_lo = addr;
  text_ref_hi = addr + (size < kRamSize - addr ? size : kRamSize - addr);
}

int dirty_ram_text_image_registered() { return text_ref_image != nullptr; }

int dirty_ram_text_native_ok(uint32_t) { return 1; }

int dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count) {
  if (!text_ref_image || !ranges || count == 0) return 0;
  const uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t a = ranges[2 * i] & 0x1FFFFFFFu;
    uint32_t len = ranges[2 * i + 1];
    if (len == 0) return 0;
    if (a < text_ref_lo || a >= text_ref_hi || text_ref_hi - a < len) return 0;
    if (std::memcmp(ram + a, text_ref_image + (a - text_ref_lo), len) != 0) return 0;
  }
  return 1;
}

int dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count, uint32_t) {
  return dirty_ram_text_native_ok_ranges(ranges, count);
}

int psx_kernel_bless_dispatchable(uint32_t) { return 1; }

// --- Store marking and resets used by the memory bus -----------------------

void dirty_ram_note_store(uint32_t, uint32_t, uint32_t) {}

void dirty_ram_mark_executable_range(uint32_t, uint32_t) {}

void dirty_ram_reset_for_boot() {}

void psx_kernel_bless_reset_for_boot() {}

uint32_t g_dirty_ram_exec_pc_bitmap[16384] = {};
uint32_t g_dirty_ram_exec_page_bitmap[16] = {};
uint32_t g_dirty_ram_dispatch_pc_bitmap[16384] = {};
