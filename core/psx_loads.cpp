// Timed load slow paths, the byte and LWC2 loads and the wait-state table.
#include "core/psx_loads.h"
#include "core/psx_hooks.h"

#include <cstdlib>

#include "devices/dma.h"


namespace {

int s_mw = -1;  // PSX_MMIO_WAIT: I/O wait states on (1) or off (0); -1 unread
int s_pp = -1;  // PSX_POLL_PROOF: extra cycles per RAM load on the slow paths; -1 unread

// On when unset, off when the value starts with "0".
int read_on_off(const char* name) {
  const char* v = std::getenv(name);
  return (v && v[0] == '0') ? 0 : 1;
}

int mmio_wait() {
  if (s_mw < 0) s_mw = read_on_off("PSX_MMIO_WAIT");
  return s_mw;
}

int poll_proof() {
  if (s_pp < 0) {
    const char* v = std::getenv("PSX_POLL_PROOF");
    s_pp = (v && *v) ? std::atoi(v) : 0;
    if (s_pp < 0) s_pp = 0;
  }
  return s_pp;
}

bool is_ram(uint32_t addr) { return (addr & 0x1F800000u) == 0; }
bool is_scratchpad(uint32_t addr) { return (addr & 0x1FFFFC00u) == 0x1F800000u; }

// Wait-state classes of the I/O window's first page, per 4-byte register
// slot (every block starts and ends on a slot boundary).
enum IoClass : uint8_t { kIoOther, kIoDevice, kIoCd, kIoSpu };
constexpr uint32_t kIoPage = 0x1F801000u;

struct IoClassTable {
  uint8_t slot[0x400];
};

constexpr IoClassTable make_io_classes() {
  IoClassTable t{};
  auto mark = [&t](uint32_t first, uint32_t last, IoClass c) {
    for (uint32_t r = first; r <= last; r += 4) t.slot[(r - kIoPage) >> 2] = c;
  };
  mark(0x1F801000u, 0x1F801023u, kIoDevice);  // memory control
  mark(0x1F801040u, 0x1F80105Fu, kIoDevice);  // serial port
  mark(0x1F801070u, 0x1F801077u, kIoDevice);  // interrupt registers
  mark(0x1F801080u, 0x1F80113Fu, kIoDevice);  // DMA and root counters
  mark(0x1F801800u, 0x1F80180Fu, kIoCd);
  mark(0x1F801810u, 0x1F801817u, kIoDevice);  // GPU
  mark(0x1F801820u, 0x1F801827u, kIoDevice);  // MDEC
  mark(0x1F801C00u, 0x1F801FFFu, kIoSpu);
  return t;
}
constexpr IoClassTable kIoClasses = make_io_classes();

// Per class, column 0 byte, 1 half, 2 word, 3 LWC2.
constexpr uint8_t kIoWait[4][4] = {{2, 2, 2, 1}, {3, 3, 3, 2}, {8, 14, 26, 25}, {18, 18, 38, 37}};
constexpr uint8_t kRamWait[4] = {5, 5, 5, 4};

// Column: 0 byte, 1 half, 2 word, 3 LWC2. The rest of the I/O window and
// everything outside RAM, the scratchpad and the first I/O page costs the
// "other" row.
inline uint32_t wait_states(uint32_t addr, int col) {
  if (is_ram(addr)) return kRamWait[col];
  if (is_scratchpad(addr)) return 0;
  const uint32_t r = (addr & 0x1FFFFFFFu) - kIoPage;
  if (r < 0x1000u && mmio_wait()) return kIoWait[kIoClasses.slot[r >> 2]][col];
  return kIoWait[kIoOther][col];
}

int width_col(uint32_t width) { return width >= 4 ? 2 : width == 2 ? 1 : 0; }

// The PSX_POLL_PROOF charge of a RAM load (not while a lockstep replay runs).
void poll_proof_charge(uint32_t addr) {
  if (!is_ram(addr) || g_ls_replay_active) return;
  const int pp = poll_proof();
  if (pp > 0) psx_advance_cycles(uint32_t(pp));
}

// Steps 1-7 of a slow-path load of `width` bytes; false when load timing is
// off and the load is untimed.
bool slow_timing(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask, uint32_t width) {
  if (!psx_load_charge_issue(ctx)) return false;
  for (uint32_t m = src_mask & ~1u; m; m &= m - 1) ctx->delay[std::countr_zero(m)] = 0;
  const uint8_t g = ctx->pending_load_reg <= PSX_NO_REG ? ctx->pending_load_reg : PSX_NO_REG;
  const uint8_t lat = uint8_t(ctx->pending_latency);
  if (int(g) == dest_reg) {
    ctx->delay[0] = lat;
    ctx->prev_slot = 0;
    ctx->delay[ctx->slot] = 0;
  } else {
    ctx->delay[g] = lat;
    ctx->prev_slot = g;
    ctx->delay[ctx->slot | (g & 31u)] = 0;
  }
  ctx->pending_load_reg = PSX_NO_REG;
  ctx->slot = 0;
  if (is_scratchpad(addr)) {
    ctx->pending_latency = 0;
    ctx->pending_load_reg = uint8_t(dest_reg);
    return true;
  }
  const uint32_t w = wait_states(addr, width_col(width));
  ctx->pending_latency = int32_t(w);
  psx_advance_cycles(w + ((ctx->prev_slot >> 4) & 2u));
  ctx->pending_load_reg = uint8_t(dest_reg);
  poll_proof_charge(addr);
  return true;
}

}  // namespace

int psx_load_delay_enabled() {
  if (g_psx_load_delay < 0) g_psx_load_delay = read_on_off("PSX_LOAD_DELAY");
  return g_psx_load_delay;
}

void psx_loads_reread_env() {
  g_psx_load_delay = -1;
  s_mw = -1;
  s_pp = -1;
}

uint32_t psx_load_wait_states(uint32_t addr, uint32_t width) { return wait_states(addr, width_col(width)); }
uint32_t psx_lwc2_wait_states(uint32_t addr) { return wait_states(addr, 3); }

uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask) {
  slow_timing(ctx, addr, dest_reg, src_mask, 4);
  return psx_read_word(addr);
}

uint32_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask) {
  slow_timing(ctx, addr, dest_reg, src_mask, 2);
  return psx_read_half(addr) & 0xFFFFu;
}

void psx_cyc_load_word_timing_only(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask) {
  slow_timing(ctx, addr, dest_reg, src_mask, 4);
}

uint32_t psx_cyc_load_byte(CPUState* ctx, uint32_t addr, int dest_reg, uint32_t src_mask) {
  slow_timing(ctx, addr, dest_reg, src_mask, 1);
  if (is_ram(addr) && addr <= 0xBFFFFFFFu && g_ls_mode == 0 && g_ls_replay_active == 0 && g_dma_exec_depth <= 0 &&
      g_ds_recording == 0 && g_ram_read_watch_active == 0)
    return g_psx_ram[addr & 0x1FFFFFu];
  return psx_read_byte(addr) & 0xFFu;
}

uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t addr) {
  ctx->delay[ctx->slot] = 0;
  ctx->slot = 0;
  ctx->pending_load_reg = PSX_NO_REG;
  if (is_scratchpad(addr)) {
    ctx->pending_latency = 0;
  } else {
    const uint32_t w = wait_states(addr, 3);
    ctx->pending_latency = int32_t(w);
    psx_advance_cycles(w + ((ctx->prev_slot >> 4) & 2u));
    poll_proof_charge(addr);
  }
  if (g_ls_mode != 0 || g_ls_replay_active != 0 || g_dma_exec_depth > 0 || addr > 0xBFFFFFFFu ||
      g_ds_recording != 0 || g_ram_read_watch_active != 0 || !is_ram(addr) || (addr & 0x1FFFFFu) > 0x1FFFFCu)
    return psx_read_word(addr);
  return psx_ram_peek_word(addr);
}
