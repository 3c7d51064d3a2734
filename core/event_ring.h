// The always-on flight recorder of interrupt and DMA activity: the interrupt
// controller, the poll point, the root counters, the DMA controller, the GPU
// status read, the serial port and the CD-ROM drive append a small record
// when something interrupt-related happens. The newest 65,536 records are
// kept in a static ring and can be written out as JSON.
//
// Main thread only. Appending is a handful of stores: no lock, no allocation.
#pragma once
#include <cstddef>
#include <cstdint>

struct EventRingRecord {
  uint64_t seq;     // sequence number
  uint64_t cycle;   // psx_get_cycle_count() at the time of recording
  uint32_t pc;      // g_debug_last_store_pc
  uint32_t func;    // g_debug_current_func_addr
  uint32_t ovl;     // the native overlay function running, 0 when none
  uint32_t istat;   // i_stat
  uint32_t imask;   // i_mask
  uint32_t aux;     // the recorder's auxiliary value
  uint16_t kind;    // EVENT_RING_* kind
  uint8_t mode;     // 1 translated code, 2 native overlay, 3 interpreter
  uint8_t detail;   // low 8 bits of the recorder's detail value
};

constexpr uint32_t EVENT_RING_SIZE = 65536;

// Kinds, with their names in dumps (any other value is "NONE").
enum : int {
  EVENT_RING_IRQ_DELIVER = 1,   // "IRQ_DELIVER": the poll point delivers
  EVENT_RING_IRQ_GATE = 2,      // "IRQ_GATE": the gate blocks (details 1-4)
  EVENT_RING_ISTAT_RAISE = 3,   // "ISTAT_RAISE": vblank (0), CD-ROM (2)
  EVENT_RING_ISTAT_CHANGE = 4,  // "ISTAT_CHANGE": seen by the poll point
  EVENT_RING_DMA_KICK = 5,      // "DMA_KICK"
  EVENT_RING_DMA_DONE = 6,      // "DMA_DONE"
  EVENT_RING_MODE = 7,          // "MODE": no recorder
  EVENT_RING_DMA_SCHED = 8,     // "DMA_SCHED"
  EVENT_RING_ENQ = 9,           // "ENQ": a future event scheduled
  EVENT_RING_DEQ = 10,          // "DEQ": the event fired
};

// An observer of every record as it is appended; null, the default, for
// none. Tests record the guest's DMA history with it.
extern void (*g_event_ring_tap)(const EventRingRecord& r);

// Appends a record; returns the mode stored.
int event_ring_record_aux(int kind, int detail, uint32_t aux);
// The same with aux 0.
int event_ring_record(int kind, int detail);
// Empties the ring: count 0, every record zeroed.
void event_ring_clear();
// Writes the records still in the ring, oldest first, as a JSON array to
// path (null: "event_ring.json" in the working directory). Returns the
// number written, or -1 when the file cannot be opened. Opens the path it is
// given: callers that take a name from outside use the confined form.
int event_ring_dump_file(const char* path);
// The same into the file `name` inside the folder `dir` (created when
// missing): name must be relative, without "..", and no symbolic link is
// followed; -1 and nothing written otherwise.
int event_ring_dump_file_confined(const char* dir, const char* name);
// Writes {"total":N,"events":[...]} with the newest n records (n <= 0: 256)
// into buf, stopping while 600 bytes of it remain; returns the length
// written.
int event_ring_dump_json(char* buf, int size, int n);

