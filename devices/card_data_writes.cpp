// The card data-write trace; see devices/card_data_writes.h.
#include "devices/card_data_writes.h"

#include <cstring>

#include "core/cpu_state.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "platform/resident_memory.h"

bool g_card_data_writes_armed = false;

namespace {
CardDataWriteRecord s_ring[kCardDataWritesEntries];
uint64_t s_total = 0;
uint32_t s_head = 0;
uint8_t s_byte = 0;
uint16_t s_state = 0;
uint8_t s_index = 0;
uint8_t s_slot = 0;
}  // namespace

// Arming again before a match replaces the pending byte and its context, so at most one received
// byte is awaited at a time.
void card_data_writes_arm(uint8_t byte, uint16_t mc_state, uint8_t index, uint8_t slot) {
  g_card_data_writes_armed = true;
  s_byte = byte;
  s_state = mc_state;
  s_index = index;
  s_slot = slot;
}

// A store whose low byte differs leaves the trace armed, so the wait lasts until a match, a new
// arm or a reset. For example, with byte 0x41 pending, a word store of 0x12345641 matches.
int card_data_writes_check(uint32_t ram_offset, uint32_t value, uint32_t size) {
  if (!g_card_data_writes_armed) [[likely]]
    return 0;
  if (uint8_t(value) != s_byte) return 0;
  g_card_data_writes_armed = false;
  CardDataWriteRecord& r = s_ring[s_head];
  r = CardDataWriteRecord{s_total,          psx_get_cycle_count(),    0x80000000u | ram_offset,
                          g_debug_last_store_pc, g_debug_current_func_addr, value,
                          s_state,          s_index,                  uint8_t(size),
                          s_slot};
  // The head wraps while s_total keeps counting: after 4,097 records the head is 1 and slot 0
  // holds sequence number 4,096.
  s_head = (s_head + 1) % kCardDataWritesEntries;
  ++s_total;
  return 1;
}

uint32_t card_data_writes_get(const CardDataWriteRecord** ring, uint64_t* total, uint32_t* head) {
  if (ring) *ring = s_ring;
  if (total) *total = s_total;
  if (head) *head = s_head;
  return s_total < kCardDataWritesEntries ? uint32_t(s_total) : kCardDataWritesEntries;
}

// The pending byte and its context keep their values, which card_data_writes_arm overwrites before
// they are used again.
void card_data_writes_reset() {
  platform::zero_resident(s_ring, sizeof s_ring);
  s_total = 0;
  s_head = 0;
  g_card_data_writes_armed = false;
}
