// The netplay interface as the rest of the runtime sees it. This build carries
// no netplay library, so every session query answers "inactive" with a fixed
// value and every session action does nothing or reports failure. What is
// real: the configuration record with its defaults and environment
// overrides, and the pad normalisation.
//
// Environment (read by psx_netplay_apply_env; an empty variable is ignored):
//   PSX_NETPLAY           set, not starting with "0": enabled (never cleared)
//   PSX_NET_SLOT, PSX_NET_SLOTS, PSX_NET_INPUT_PLAYER, PSX_NET_DELAY,
//   PSX_NET_PREDICTION    decimal numbers
//   PSX_NET_FORCE_TURN    set, not starting with "0": force the TURN relay
//   PSX_NET_TRANSPORT     "ice"/"ICE" or "lan"/"LAN"
//   PSX_NET_MODE          "rollback"/"rb" or "delay"/"delay-sync"
//   PSX_NET_SESSION_ID    unsigned decimal
//   PSX_NET_BIND, PSX_NET_PEER   addresses, at most 63 characters kept
#pragma once
#include <cstddef>
#include <cstdint>

struct CPUState;

enum : int32_t {
  NETPLAY_TRANSPORT_NONE = 0,
  NETPLAY_TRANSPORT_ICE = 1,
  NETPLAY_TRANSPORT_LAN = 2,
};

enum : int32_t {
  NETPLAY_MODE_DELAY_SYNC = 0,
  NETPLAY_MODE_ROLLBACK = 1,
};

// Handed to psx_netplay_start; the field order is part of the interface to a
// netplay library.
struct NetplayConfig {
  int32_t enabled;
  int32_t slot;
  int32_t slots;
  int32_t reserved_a;
  int32_t reserved_b;
  int32_t input_player;
  int32_t delay;       // input delay in frames
  int32_t prediction;  // frames predicted ahead
  int32_t reserved_c;
  int32_t force_turn;
  int32_t transport;  // NETPLAY_TRANSPORT_*
  int32_t mode;       // NETPLAY_MODE_*
  uint32_t session_id;
  char bind[64];
  char peer[64];
};

// Longest address text kept in NetplayConfig::bind and ::peer.
constexpr size_t kNetplayAddressMax = sizeof(NetplayConfig::bind) - 1;

// The pad sample of one simulation tick.
struct PsxNetPad {
  uint16_t buttons;    // active-low console pad word, 0xFFFF = nothing pressed
  uint8_t sticks[4];   // in the order sio_set_pad_sticks takes them
  uint8_t analog;      // 1 when the pad is in analog mode
  uint8_t valid;       // 1 when the pad was captured
};

// Both do nothing for a null record.
void psx_netplay_config_defaults(NetplayConfig* cfg);
void psx_netplay_apply_env(NetplayConfig* cfg);

// Copies at most kNetplayAddressMax characters of `text` into `dst` (64
// bytes) and terminates it.
void psx_netplay_copy_address(char* dst, const char* text);

// Sets the valid flag; on an analog pad, axes within 105..151 become the
// centre 128 so stick noise is not sent; a digital pad gets every axis 0x80.
void psx_netplay_normalize_pad(PsxNetPad* pad);

// Puts the session's two pads back into their canonical state through the
// serial port; returns its result.
int psx_netplay_release_pads();

// "off" into `buf` (at most size - 1 characters, always terminated when size
// is at least 1); both outputs 0. Every pointer may be null.
void psx_netplay_admit_wait_info(char* buf, size_t size, uint32_t* sim_tick, int* lead);

// The diagnostic architecture text.
extern const char g_np_diag_arch[];
// g_np_diag_arch into `buf` like psx_netplay_admit_wait_info; returns 0.
int psx_netplay_diag_snapshot(char* buf, size_t size, uint32_t* out_a, uint32_t* out_b);

// Stores 0xFFFF (nothing pressed) when `out` is given; returns 0.
int psx_netplay_live_pad_buttons(uint16_t* out);

// 0 when the session started. Always -1 here: no session can start in this
// build.
int psx_netplay_start(const NetplayConfig* cfg);

// Session actions: no effect.
void psx_netplay_shutdown();
void psx_netplay_cold_reset();
void psx_netplay_stage_local(const PsxNetPad* pad);
void psx_netplay_pad_trace_dev(const char* tag, const PsxNetPad* pad);
void psx_netplay_on_rb_snap_loaded();
void psx_netplay_hc_fork_recovery_restart();
void psx_netplay_hc_fork_recovery_clear();
void psx_netplay_cd_bisect_arm(int on);
void psx_netplay_touch_peer_liveness();
void psx_netplay_bind_guest_saves();
void psx_netplay_pump();
void psx_netplay_finish_frame();
void psx_netplay_catchup_consume_frame();
void psx_netplay_wait_recv();
void psx_netplay_bind_cpu(CPUState* ctx);
void psx_netplay_poll_snap(CPUState* ctx, uint32_t pc);
void psx_netplay_diag_tick();

// Session queries: 0 (false, none).
int psx_netplay_active();
// Lets the GPU and the disc drive ask about the session (the start-up calls
// it before the devices start).
void psx_netplay_install_console_hooks();
int psx_netplay_is_running();
int psx_netplay_ice_failed();
int psx_netplay_input_player();
uint32_t psx_netplay_sim_tick();
int psx_netplay_cd_bisect_active();
int psx_netplay_needs_local_sample();
int psx_netplay_input_desync(uint32_t* tick, uint32_t* local, uint32_t* remote);
int psx_netplay_peer_disconnected();
int psx_netplay_is_host();
int psx_netplay_request_save(int slot);
int psx_netplay_request_load(int slot);
int psx_netplay_in_load_barrier();
int psx_netplay_consume_load_apply_failed();
int psx_netplay_remote_lead();
int psx_netplay_catchup_budget();
uint32_t psx_netplay_resolved_through();
uint32_t psx_netplay_hash_confirm_through();
int psx_netplay_rollback_mode();
int psx_netplay_is_resimulating();

// Fixed answers other than 0.
int psx_netplay_local_slot();                      // -1: no local slot
int psx_netplay_poll_admit();                      // 1: every frame admitted at once
int psx_netplay_input_delay();                     // 2
int psx_netplay_running_liveness_timeout_ms();     // 1500
const char* psx_netplay_transport_name();          // "none"

// Tests only: a scripted netplay interface. Every member may be null, which
// keeps the netplay-off answer for that operation. Installed by pointer (kept,
// not copied); null puts the netplay-off interface back.
struct PsxNetplayScript {
  int (*active)();
  int (*is_running)();
  void (*pump)();
  void (*touch_peer_liveness)();
  int (*in_load_barrier)();
  int (*peer_disconnected)();
  int (*consume_load_apply_failed)();
  void (*admit_wait_info)(char* buf, size_t size, uint32_t* sim_tick, int* lead);
  int (*input_desync)(uint32_t* tick, uint32_t* local, uint32_t* remote);
  int (*needs_local_sample)();
  int (*input_player)();
  int (*local_slot)();
  void (*stage_local)(const PsxNetPad* pad);
  int (*poll_admit)();
  void (*wait_recv)();
  void (*shutdown)();
  int (*is_resimulating)();
  uint32_t (*sim_tick)();
  int (*start)(const NetplayConfig* cfg);
  const char* (*transport_name)();
};
void psx_netplay_set_script_for_test(const PsxNetplayScript* script);
