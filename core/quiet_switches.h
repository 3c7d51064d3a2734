// The switches that take the interpreter off its quiet path, kept side by
// side in one aligned record so the per-instruction test reads them with two
// loads instead of one per switch. Each switch keeps its own name (a
// reference to its field, which the compiler resolves to the field itself),
// declared in its owner's header; this header only holds the record.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

struct alignas(16) PsxQuietSwitches {
  // Zero on the quiet path (bytes 0-6); byte 7 is never written.
  int8_t ls_replay_active;         // g_ls_replay_active (core/lockstep.h)
  int8_t event_step_conservative;  // g_event_step_conservative (core/psx_cycles.h)
  int8_t in_device_service;        // psx_in_device_service (core/psx_cycles.h)
  int8_t interp_ws_hooks;          // g_interp_ws_hooks (core/interpreter_ws.h)
  int8_t pgxp_active;              // g_pgxp_active (devices/pgxp.h)
  int8_t ls_mode;                  // g_ls_mode (core/lockstep.h)
  int8_t ds_recording;             // g_ds_recording (core/psx_hooks.h)
  int8_t zero_pad;
  // Positive on the quiet path (-1 until resolved, 0 off).
  int8_t icache_active;  // g_psx_icache_active (core/psx_icache.h)
  int8_t load_delay;     // g_psx_load_delay (core/psx_loads.h)
  bool lean_block;       // g_interp_lean_block (core/interpreter.h)
  int8_t one_pad;        // never written
};
static_assert(sizeof(PsxQuietSwitches) == 16);
// The comparisons below read the record as little-endian words.
static_assert(std::endian::native == std::endian::little);

extern PsxQuietSwitches g_psx_quiet;

// The zero switches as one word: 0 exactly when all are 0.
inline uint64_t psx_quiet_zero_word() {
  uint64_t zeros;
  std::memcpy(&zeros, &g_psx_quiet.ls_replay_active, 8);
  return zeros;
}
// The zero switches all zero and the sizeof(T) bytes from icache_active
// equal to On: a quiet test in two comparisons.
template <typename T, T On>
inline bool psx_quiet_switches_are() {
  T ons;
  std::memcpy(&ons, &g_psx_quiet.icache_active, sizeof(T));
  return psx_quiet_zero_word() == 0 && ons == On;
}
// The common case of the quiet test: both positive switches exactly 1 (their "on").
inline bool psx_quiet_switches_common() { return psx_quiet_switches_are<uint16_t, 0x0101u>(); }
// The same with the lean forms switched on too.
inline bool psx_quiet_switches_common_lean() { return psx_quiet_switches_are<uint32_t, 0x00010101u>(); }
// The full quiet test: every zero switch zero, both positive switches above 0.
inline bool psx_quiet_switches_ok() {
  if (psx_quiet_switches_common()) [[likely]]
    return true;
  return psx_quiet_zero_word() == 0 && g_psx_quiet.icache_active > 0 && g_psx_quiet.load_delay > 0;
}
