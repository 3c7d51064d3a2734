// Guest memory. Least form: see core/memory.h.
#include "core/memory.h"

#include <cstring>

namespace {

constexpr uint32_t kRamSize = 0x200000;
constexpr uint32_t kScratchSize = 0x400;

uint8_t ram[kRamSize];
uint8_t scratchpad[kScratchSize];
uint32_t* sr_ptr = nullptr;

// Host address of `size` bytes at guest address a, or null when unmapped.
// Accesses are aligned down to their width, so they never cross the end of
// an array.
uint8_t* decode(uint32_t a, uint32_t size) {
  a &= ~(size - 1);
  if ((a & 0x1F800000u) == 0) return ram + (a & (kRamSize - 1));
  uint32_t p = a & 0x1FFFFFFFu;
  if (p >= 0x1F800000u && p < 0x1F800000u + kScratchSize) return scratchpad + (p - 0x1F800000u);
  return nullptr;
}

template <typename T>
uint32_t load(uint32_t a) {
  const uint8_t* h = decode(a, sizeof(T));
  if (!h) return 0;
  T v;
  std::memcpy(&v, h, sizeof v);
  return v;
}

template <typename T>
void store(uint32_t a, uint32_t value) {
  uint8_t* h = decode(a, sizeof(T));
  if (!h) return;
  T v = static_cast<T>(value);
  std::memcpy(h, &v, sizeof v);
}

}  // namespace

uint32_t psx_read_word(uint32_t addr) { return load<uint32_t>(addr); }
uint32_t psx_read_half(uint32_t addr) { return load<uint16_t>(addr); }
uint32_t psx_read_byte(uint32_t addr) { return load<uint8_t>(addr); }
void psx_write_word(uint32_t addr, uint32_t value) { store<uint32_t>(addr, value); }
void psx_write_half(uint32_t addr, uint32_t value) { store<uint16_t>(addr, value); }
void psx_write_byte(uint32_t addr, uint32_t value) { store<uint8_t>(addr, value); }

uint8_t* memory_get_ram_ptr() { return ram; }
uint8_t* memory_get_scratchpad_ptr() { return scratchpad; }
void memory_set_sr_ptr(uint32_t* sr) { sr_ptr = sr; }
uint32_t memory_get_sr() { return sr_ptr ? *sr_ptr : 0; }
