// The guest clock's committed state, the device scheduler, the slow modes,
// the synchronisation before I/O and the resets.
#include "core/psx_cycles.h"

#include <cstdlib>
#include <cstring>

#include "core/dirty_ram_interp.h"
#include "core/idle_skip.h"
#include "core/psx_devices.h"
#include "core/starvation_ring.h"
#include "core/timers.h"
#include "core/psx_hooks.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "disc/cdrom.h"

uint64_t psx_cycle_count = 0;
uint64_t psx_next_service_cycle = 0;
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;
uint64_t g_plp_svc_calls = 0;
uint64_t g_plp_adv_calls = 0;
uint64_t g_plp_adv_sum = 0;
uint32_t g_plp_adv_max_chunk = 0;

namespace {

uint64_t s_devices_synced_cycle = 0;
uint64_t s_next_watchdog = 0;
uint64_t s_next_pc_sample = 0;
int s_cycle_replay_active = 0;
uint64_t s_cycle_replay_live = 0;
// The horizon the last restored state carried, for the resync after it.
PsxClockHorizon s_restored_horizon = {};
bool s_restored_horizon_pending = false;
// The last restored state carried the CPU timing, for the resync after it.
bool s_cpu_timing_restored = false;

constexpr uint64_t kWatchdogPeriod = 65536;
constexpr uint64_t kPcSamplePeriod = 1048576;

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The four device distances the scheduler last asked, at clock `cycle`
// with the device generation `gen`. They are reused only while neither has
// moved, the batch is empty and the table holds the devices' own queries
// (tests put fakes there that change without raising the generation). Not
// kept when the vblank was due (the scheduled-event service at the start
// of the next run may raise it, which runs the host's frame work) or when
// the drive's answer may have been its due-now clamp, which counts itself.
struct DeviceDistances {
  uint64_t gen;  // the generation they were asked at; kNotKept when not kept
  uint64_t cycle;
  uint32_t min;
};
// The generation only counts up from 0 and never reaches this.
constexpr uint64_t kNotKept = ~0ull;
DeviceDistances s_distances = {kNotKept, 0, 0};

inline bool own_queries(const PsxDeviceServices& d) {
  return d.timers_cycles_to_irq == timers_cycles_to_irq && d.cdrom_cycles_to_irq == cdrom_cycles_to_irq &&
         d.dma_cycles_to_internal_event == dma_cycles_to_internal_event && d.sio_cycles_to_irq == sio_cycles_to_irq;
}

// The nearest device event, with every interrupt source counted. Reuse: the
// devices may not have moved since the distances were last asked (no step
// in between); Remember: keep the answer for the next run.
template <bool Reuse, bool Remember>
uint32_t nearest_event() {
  const PsxDeviceServices& d = g_psx_devices;
  uint32_t r = d.cycles_to_vblank();
  if (Reuse && s_distances.gen == g_psx_devices_gen && s_distances.cycle == psx_cycle_count &&
      g_psx_cyc_batch == 0 && own_queries(d)) {
    r = min_u32(r, s_distances.min);
  } else {
    const uint32_t v = r;
    uint32_t m = d.timers_cycles_to_irq(0xFFFFFFFFu);
    const uint32_t c = d.cdrom_cycles_to_irq(0xFFFFFFFFu);
    m = min_u32(m, c);
    m = min_u32(m, d.dma_cycles_to_internal_event());
    m = min_u32(m, d.sio_cycles_to_irq(0xFFFFFFFFu));
    if (Remember) {
      const bool keep = (v != 0) & (c > 1) & (c != PSX_SERVICE_MAX_AHEAD) & (g_psx_cyc_batch == 0);
      s_distances = {keep ? g_psx_devices_gen : kNotKept, psx_cycle_count, m};
    }
    r = min_u32(r, m);
  }
  r = min_u32(r, d.spu_sample_event_cycles_to_next());
  return r;
}

// The clock moves first, so a device reading it during its step sees the
// step's end.
void device_step(uint32_t k) {
  const PsxDeviceServices& d = g_psx_devices;
  psx_cycle_count += k;
  psx_devices_changed();
  if (g_plp_cycle_diag) {
    ++g_plp_adv_calls;
    g_plp_adv_sum += k;
    if (k > g_plp_adv_max_chunk) g_plp_adv_max_chunk = k;
  }
  d.sio_advance(k);
  d.cdrom_advance(k);
  d.dma_advance(k);
  d.timers_advance(k);
  d.interrupts_advance_cycles(k);
  d.spu_sample_event_service();
}

uint64_t service_point(uint32_t d) {
  if (d == 0) d = 1;
  if (d > PSX_SERVICE_MAX_AHEAD) d = PSX_SERVICE_MAX_AHEAD;
  return psx_cycle_count + d;
}

}  // namespace

void psx_devices_service_to_now() {
  if (psx_in_device_service) return;
  if (g_plp_cycle_diag) ++g_plp_svc_calls;
  const PsxDeviceServices& dev = g_psx_devices;
  const uint64_t target = psx_cycle_count;
  psx_in_device_service = 1;
  uint32_t d;
  if (s_devices_synced_cycle < target) {
    psx_cycle_count = s_devices_synced_cycle;
    dev.service_scheduled_events();
    bool stepped = false;
    while (psx_cycle_count < target) {
      uint32_t t = uint32_t(target - psx_cycle_count);
      if (t == 0) t = 1;
      uint32_t r = stepped ? nearest_event<false, false>() : nearest_event<true, false>();
      stepped = true;
      if (r == 0) r = 1;
      const uint32_t n = min_u32(r, t);
      if (n == 1 || t < r) {
        device_step(n);
      } else {
        // The chunk ends exactly on the event: the event's own cycle is
        // stepped alone.
        device_step(n - 1);
        device_step(1);
      }
      dev.service_scheduled_events();
    }
    s_devices_synced_cycle = target;
    d = nearest_event<false, true>();
  } else {
    d = nearest_event<true, true>();
  }
  psx_in_device_service = 0;
  psx_next_service_cycle = service_point(d);

  if (target >= s_next_watchdog) {
    s_next_watchdog = target + kWatchdogPeriod;
    starvation_watchdog_check();
    psx_hook_stop_poll();
  }
  if (target >= s_next_pc_sample) {
    s_next_pc_sample = target + kPcSamplePeriod;
    starvation_ring_pc_sample();
  }
}

void psx_advance_cycles_slow(uint32_t n) {
  if (g_ls_replay_active) {
    // Device time is frozen; only a cycle replay moves the clock.
    if (s_cycle_replay_active) psx_cycle_count += n;
    return;
  }
  if (n == 0) return;
  if (!g_event_step_conservative) {
    psx_cycle_count += n;
    if (!psx_in_device_service && psx_cycle_count >= psx_next_service_cycle) psx_devices_service_to_now();
    return;
  }
  const PsxDeviceServices& dev = g_psx_devices;
  dev.service_scheduled_events();
  for (;;) {
    while (g_event_step_conservative && n != 1) {
      device_step(1);
      dev.service_scheduled_events();
      --n;
    }
    const uint32_t v = dev.cycles_to_vblank();
    if (v == 0 || v >= n) break;
    device_step(v);
    dev.service_scheduled_events();
    n -= v;
  }
  device_step(n);
  dev.service_scheduled_events();
  psx_next_service_cycle = 0;
  s_devices_synced_cycle = psx_cycle_count;
}

void psx_devices_mmio_sync() {
  psx_cyc_batch_flush();
  if (s_devices_synced_cycle == psx_cycle_count) {
    psx_next_service_cycle = service_point(nearest_event<true, true>());
    return;
  }
  if (!psx_in_device_service) psx_devices_service_to_now();
}

int psx_cycle_replay_begin(uint64_t cycle) {
  if (!g_ls_replay_active || s_cycle_replay_active) return 0;
  s_cycle_replay_live = psx_cycle_count;
  psx_cycle_count = cycle;
  s_cycle_replay_active = 1;
  return 1;
}

uint64_t psx_cycle_replay_end() {
  const uint64_t at_end = psx_cycle_count;
  if (s_cycle_replay_active) {
    psx_cycle_count = s_cycle_replay_live;
    s_cycle_replay_active = 0;
  }
  return at_end;
}

void psx_event_step_conservative_env_init() {
  const char* v = std::getenv("PSX_EVENT_STEP_CONSERVATIVE");
  if (v && v[0] == '1') g_event_step_conservative = 1;
}

void psx_cycles_reset_for_boot() {
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  g_psx_cyc_bb_defer = 0;
  psx_cycle_count = 0;
  s_devices_synced_cycle = 0;
  psx_next_service_cycle = 0;
  psx_in_device_service = 0;
  s_next_watchdog = 0;
  s_next_pc_sample = 0;
  s_restored_horizon_pending = false;
  s_cpu_timing_restored = false;
}

void psx_cycles_resync_after_restore(CPUState* ctx) {
  g_psx_cyc_batch = 0;
  g_psx_cyc_batch_limit = 0;
  g_psx_cyc_bb_defer = 0;
  psx_in_device_service = 0;
  psx_idle_skip_forget_candidate(psx_cycle_count);
  if (s_restored_horizon_pending && s_restored_horizon.clock == psx_cycle_count) {
    s_devices_synced_cycle = s_restored_horizon.synced;
    psx_next_service_cycle = s_restored_horizon.next_service;
  } else {
    s_devices_synced_cycle = psx_cycle_count;
    psx_next_service_cycle = 0;
  }
  s_restored_horizon_pending = false;
  if (!s_cpu_timing_restored) {
    if (ctx) {
      ctx->muldiv_ready_cycle = psx_cycle_count;
      ctx->gte_ready_cycle = psx_cycle_count;
      std::memset(ctx->delay, 0, sizeof ctx->delay);
      ctx->slot = 0;
      ctx->prev_slot = PSX_NO_REG;
      ctx->pending_load_reg = PSX_NO_REG;
      ctx->pending_latency = 0;
    }
    dirty_ram_ld_delay_discard();
  }
  s_cpu_timing_restored = false;
  dirty_ram_irq_ambient_resync_after_restore();
}

uint64_t psx_devices_synced_cycle() { return s_devices_synced_cycle; }

PsxClockHorizon psx_cycles_horizon() {
  const PsxClockHorizon h{psx_cycle_count, s_devices_synced_cycle, psx_next_service_cycle};
  // A clock set from outside the scheduler (a cycle replay, a test) has no
  // horizon of its own: the devices then count as synced at it.
  return psx_cycles_horizon_valid(h) ? h : PsxClockHorizon{psx_cycle_count, psx_cycle_count, 0};
}

bool psx_cycles_horizon_valid(const PsxClockHorizon& h) {
  if (h.synced > h.clock || h.clock - h.synced > PSX_SERVICE_MAX_AHEAD) return false;
  return h.next_service == 0 || (h.next_service > h.synced && h.next_service - h.synced <= PSX_SERVICE_MAX_AHEAD);
}

void psx_cycles_note_cpu_timing_restored() { s_cpu_timing_restored = true; }

void psx_cycles_restore_horizon(const PsxClockHorizon& h) {
  psx_cycle_count = h.clock;
  s_restored_horizon = h;
  s_restored_horizon_pending = true;
}

void psx_cycles_watchdog_fire() { starvation_watchdog_check(); }

void psx_cycles_pc_sample_fire() { starvation_ring_pc_sample(); }
