// The event ring. See core/event_ring.h.
#include "core/event_ring.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_hooks.h"
#include "platform/atomic_file.h"
#include "platform/confined_path.h"
#include "platform/resident_memory.h"

void (*g_event_ring_tap)(const EventRingRecord& r) = nullptr;

namespace {

// Counts the records appended since the last clear and doubles as the next sequence number. It
// never wraps at the ring size; only the slot index does.
uint64_t s_seq = 0;
EventRingRecord s_ring[EVENT_RING_SIZE];

// Indexed by the EVENT_RING_* value, so the order must match that enum, with 0 as the "NONE"
// entry.
constexpr const char* kKindNames[] = {"NONE",       "IRQ_DELIVER", "IRQ_GATE",  "ISTAT_RAISE", "ISTAT_CHANGE", "DMA_KICK",
                                      "DMA_DONE",   "MODE",        "DMA_SCHED", "ENQ",         "DEQ"};

const char* kind_name(uint32_t k) { return k < sizeof kKindNames / sizeof kKindNames[0] ? kKindNames[k] : "NONE"; }

const char* mode_name(uint32_t m) {
  switch (m) {
    case 1: return "STATIC";
    case 2: return "NATIVE_OVERLAY";
    case 3: return "INTERP";
    default: return "UNKNOWN";
  }
}

// One record's text into line (512 bytes); returns its length.
int format_record(char* line, size_t size, const EventRingRecord& r) {
  const int n = std::snprintf(line, size,
                              "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\",\"func\":"
                              "\"0x%08X\",\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"detail\":%u,"
                              "\"aux\":\"0x%08X\"}",
                              static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
                              kind_name(r.kind), mode_name(r.mode), r.pc, r.func, r.ovl, r.istat, r.imask,
                              unsigned(r.detail), r.aux);
  // snprintf returns the length the full text would have had, so a truncated line is reported as
  // size - 1, the characters really stored.
  if (n < 0) return 0;
  return n < int(size) ? n : int(size) - 1;
}

}  // namespace

int event_ring_record_aux(int kind, int detail, uint32_t aux) {
  const uint64_t s = s_seq++;
  // The mask replaces a modulo and needs EVENT_RING_SIZE to be a power of two. Sequence 65541
  // lands in slot 5 and overwrites record 5.
  EventRingRecord& r = s_ring[s & (EVENT_RING_SIZE - 1)];
  r.seq = s;
  r.cycle = psx_get_cycle_count();
  r.pc = g_debug_last_store_pc;
  r.func = g_debug_current_func_addr;
  r.ovl = psx_hook_overlay_native_inprogress();
  r.aux = aux;
  r.kind = uint16_t(kind);
  r.istat = i_stat;
  r.imask = i_mask;
  // The native overlay test comes first, so an overlay running while the interpreter is also
  // active is recorded as mode 2.
  const uint8_t mode = psx_hook_overlay_native_inprogress() ? 2 : dirty_ram_interp_is_active() ? 3 : 1;
  r.mode = mode;
  r.detail = uint8_t(detail);
  // Called last so that the observer sees a complete record. The reference points into the ring,
  // where a later record will reuse the slot.
  if (g_event_ring_tap) g_event_ring_tap(r);
  return mode;
}

int event_ring_record(int kind, int detail) { return event_ring_record_aux(kind, detail, 0); }

void event_ring_clear() {
  s_seq = 0;
  // All zero as a memset leaves it; pages never written are made resident
  // with one call instead of a page fault each.
  platform::zero_resident(s_ring, sizeof s_ring);
}

int event_ring_dump_file(const char* path) {
  std::string why;
  std::FILE* f = platform::create_temp_stdio(path ? path : "event_ring.json", &why);
  if (!f) {
    std::fprintf(stderr, "kestrovan: ERROR: event ring not written: %s\n", why.c_str());
    return -1;
  }
  const uint64_t total = s_seq;
  // Sequence number of the oldest record still held: with 70000 appended, first is 4464 and 65536
  // records are written.
  const uint64_t first = total > EVENT_RING_SIZE ? total - EVENT_RING_SIZE : 0;
  char line[512];
  std::fputs("[", f);
  for (uint64_t s = first; s < total; ++s) {
    if (s != first) std::fputs(",\n", f);
    const int n = format_record(line, sizeof line, s_ring[s & (EVENT_RING_SIZE - 1)]);
    std::fwrite(line, 1, size_t(n), f);
  }
  std::fputs("]\n", f);
  std::fclose(f);
  return int(total - first);
}

int event_ring_dump_file_confined(const char* dir, const char* name) {
  std::filesystem::path path;
  if (!platform::confine_output_path(dir, name, &path)) return -1;
  return event_ring_dump_file(path.c_str());
}

int event_ring_dump_json(char* buf, int size, int n) {
  if (!buf || size <= 0) return 0;
  if (n <= 0) n = 256;
  const size_t cap = size_t(size);
  size_t len = 0;
  // Advances len by an snprintf result and clamps it to the terminator's position, so cap - len
  // stays at least 1 for the next write.
  auto put = [&](int w) {
    if (w > 0) len += size_t(w);
    if (len >= cap) len = cap - 1;
  };
  const uint64_t total = s_seq;
  const uint64_t kept = total < EVENT_RING_SIZE ? total : EVENT_RING_SIZE;
  const uint64_t want = uint64_t(n) < kept ? uint64_t(n) : kept;
  put(std::snprintf(buf, cap, "{\"total\":%llu,\"events\":[", static_cast<unsigned long long>(total)));
  char line[512];
  for (uint64_t s = total - want; s < total; ++s) {
    // The 600 bytes cover a line of up to 511 characters, its comma and the closing "]}", so no
    // record is cut in half. The size test must come first, because a negative size - 600 would
    // become a huge size_t. With 4096 bytes the loop stops once len reaches 3496; as it runs from
    // oldest to newest, the newest records are the ones left out.
    if (size < 600 || len >= size_t(size - 600)) break;
    format_record(line, sizeof line, s_ring[s & (EVENT_RING_SIZE - 1)]);
    put(std::snprintf(buf + len, cap - len, "%s%s", s != total - want ? "," : "", line));
  }
  put(std::snprintf(buf + len, cap - len, "]}"));
  return int(len);
}
