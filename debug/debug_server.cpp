// Debug server hooks and rings. Least form: see debug/debug_server.h.
#include "debug/debug_server.h"

#include "core/cpu_state.h"

CPUState* debug_cpu_ptr = nullptr;

uint32_t debug_guest_ra() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[PSX_REG_RA] : 0; }

uint32_t debug_guest_sp() { return debug_cpu_ptr ? debug_cpu_ptr->gpr[PSX_REG_SP] : 0; }

namespace {
constexpr uint32_t kUnknownRingSize = 65536;
PsxUnknownDispatchRecord s_unknown_ring[kUnknownRingSize];
uint64_t s_unknown_seq = 0;
uint32_t s_dispatch_ring[65536];
}  // namespace

void debug_server_trace_dispatch(uint32_t) {}

void debug_server_poll() {}

void debug_server_wait_if_paused() {}

void debug_server_log_sio_write(uint32_t, uint32_t, uint32_t) {}

void debug_server_log_thread_event(int, CPUState*, uint32_t, uint32_t, uint32_t) {}

void psx_unknown_dispatch_record(uint32_t addr, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1) {
  PsxUnknownDispatchRecord& r = s_unknown_ring[s_unknown_seq & (kUnknownRingSize - 1)];
  r = PsxUnknownDispatchRecord{s_unknown_seq, addr, phys, ra, a0, a1, 0};
  ++s_unknown_seq;
}

PsxUnknownDispatchRecord crash_trace_unknown_get(uint64_t n) { return s_unknown_ring[n & (kUnknownRingSize - 1)]; }

uint64_t crash_trace_unknown_seq_get() { return s_unknown_seq; }

uint64_t crash_trace_dispatch_seq_get() { return 0; }

uint32_t crash_trace_dispatch_ring_get(uint32_t n) { return s_dispatch_ring[n & 0xFFFF]; }

// --- Memory bus hooks --------------------------------------------------------

int g_ram_read_watch_active = 0;

void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}

void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}

void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}

void debug_server_trace_ram_read_watch(uint32_t, uint32_t) {}

void debug_server_shutdown() {}
void debug_server_set_cpu(CPUState* ctx) { debug_cpu_ptr = ctx; }
