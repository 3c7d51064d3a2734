/*
 * Builds the netplay configuration and answers the session calls as a console without a peer
 * would. A configuration is filled in two steps, defaults first and environment overrides second.
 * Many session calls first ask s_script, a table of functions installed by a test, and fall back
 * to a fixed answer when it has no entry for them; the others are constant or do nothing. The hook
 * installer passes some of these functions to the GPU and disc code, so a script reaches those
 * callers too.
 */
#include "state/psx_netplay.h"

#include <cstdlib>
#include <cstring>

#include "disc/disc_hooks.h"
#include "gpu/gpu_hooks.h"
#include "state/psx_netplay_rb.h"
#include "devices/sio.h"

namespace {

// Set, non-empty and not starting with "0".
bool env_switch_on(const char* name) {
  // Only the first character decides: "0" and "01" are off, while "1" and even "no" are on.
  const char* v = std::getenv(name);
  return v && v[0] != '\0' && v[0] != '0';
}

// The variable's text when set and not empty, else null.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return (v && v[0] != '\0') ? v : nullptr;
}

void env_int(const char* name, int32_t* field) {
  // An unset or empty variable leaves the field alone. Text without a leading number stores 0, and
  // "3x" stores 3.
  if (const char* v = env_text(name)) *field = static_cast<int32_t>(std::strtol(v, nullptr, 10));
}

// Cuts the text to fit and always terminates it: "off" into 3 bytes becomes "of". The text itself
// must not be null.
void copy_text(char* buf, size_t size, const char* text) {
  if (!buf || size == 0) return;
  size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

}  // namespace

const char g_np_diag_arch[] = "off";

namespace {
const PsxNetplayScript* s_script = nullptr;
}  // namespace

// Keeps the pointer without copying, so the script must outlive its use here; null restores the
// fixed answers.
void psx_netplay_set_script_for_test(const PsxNetplayScript* script) { s_script = script; }

// The scripted answer when a test installed one for this operation.
#define NETPLAY_SCRIPTED(member, ...) \
  if (s_script && s_script->member) return s_script->member(__VA_ARGS__)

// The destination must have room for kNetplayAddressMax + 1 bytes, since the size is assumed and
// not passed in. Null text gives an empty address.
void psx_netplay_copy_address(char* dst, const char* text) {
  copy_text(dst, kNetplayAddressMax + 1, text ? text : "");
}

void psx_netplay_config_defaults(NetplayConfig* cfg) {
  if (!cfg) return;
  // Clears the fields not set below, such as enabled, slot, force_turn and peer, so it has to come
  // before the assignments.
  std::memset(cfg, 0, sizeof(*cfg));
  cfg->slots = 2;
  cfg->input_player = -1;
  cfg->delay = 2;
  cfg->prediction = 4;
  cfg->transport = NETPLAY_TRANSPORT_NONE;
  cfg->mode = NETPLAY_MODE_DELAY_SYNC;
  cfg->session_id = 1;
  psx_netplay_copy_address(cfg->bind, "0.0.0.0:7777");
}

// Expects a configuration that is already filled, because unset variables leave their fields as
// they are. The enabled and force_turn switches can only be turned on here: PSX_NETPLAY=0 does not
// clear an enabled that was already 1.
void psx_netplay_apply_env(NetplayConfig* cfg) {
  if (!cfg) return;
  if (env_switch_on("PSX_NETPLAY")) cfg->enabled = 1;
  env_int("PSX_NET_SLOT", &cfg->slot);
  env_int("PSX_NET_SLOTS", &cfg->slots);
  env_int("PSX_NET_INPUT_PLAYER", &cfg->input_player);
  env_int("PSX_NET_DELAY", &cfg->delay);
  env_int("PSX_NET_PREDICTION", &cfg->prediction);
  if (env_switch_on("PSX_NET_FORCE_TURN")) cfg->force_turn = 1;
  // The match is exact, so "Ice" or an unknown word keeps the earlier transport.
  if (const char* t = env_text("PSX_NET_TRANSPORT")) {
    if (std::strcmp(t, "ice") == 0 || std::strcmp(t, "ICE") == 0)
      cfg->transport = NETPLAY_TRANSPORT_ICE;
    else if (std::strcmp(t, "lan") == 0 || std::strcmp(t, "LAN") == 0)
      cfg->transport = NETPLAY_TRANSPORT_LAN;
  }
  // As with the transport, an unknown word keeps the earlier mode.
  if (const char* m = env_text("PSX_NET_MODE")) {
    if (std::strcmp(m, "rollback") == 0 || std::strcmp(m, "rb") == 0)
      cfg->mode = NETPLAY_MODE_ROLLBACK;
    else if (std::strcmp(m, "delay") == 0 || std::strcmp(m, "delay-sync") == 0)
      cfg->mode = NETPLAY_MODE_DELAY_SYNC;
  }
  if (const char* s = env_text("PSX_NET_SESSION_ID"))
    cfg->session_id = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  if (const char* b = env_text("PSX_NET_BIND")) psx_netplay_copy_address(cfg->bind, b);
  if (const char* p = env_text("PSX_NET_PEER")) psx_netplay_copy_address(cfg->peer, p);
}

void psx_netplay_normalize_pad(PsxNetPad* pad) {
  if (!pad) return;
  pad->valid = 1;
  // A digital pad gets centred sticks whatever it reported. On an analog pad, values within 23 of
  // the centre 128 snap to it, so 105 and 151 become 128 while 104 and 152 stay.
  for (uint8_t& axis : pad->sticks) {
    if (!pad->analog)
      axis = 0x80;
    else if (axis >= 105 && axis <= 151)
      axis = 128;
  }
}

int psx_netplay_release_pads() { return sio_netplay_canonicalize_session_pads(2); }

void psx_netplay_admit_wait_info(char* buf, size_t size, uint32_t* sim_tick, int* lead) {
  // With a script entry the macro returns from the function here, so the script has to fill the
  // outputs itself; the lines below serve only the unscripted case.
  NETPLAY_SCRIPTED(admit_wait_info, buf, size, sim_tick, lead);
  copy_text(buf, size, "off");
  if (sim_tick) *sim_tick = 0;
  if (lead) *lead = 0;
}

int psx_netplay_diag_snapshot(char* buf, size_t size, uint32_t* out_a, uint32_t* out_b) {
  copy_text(buf, size, g_np_diag_arch);
  if (out_a) *out_a = 0;
  if (out_b) *out_b = 0;
  return 0;
}

int psx_netplay_live_pad_buttons(uint16_t* out) {
  // Pad words are active-low, so 0xFFFF means no button is pressed.
  if (out) *out = 0xFFFF;
  return 0;
}

int psx_netplay_start(const NetplayConfig* cfg) {
  NETPLAY_SCRIPTED(start, cfg);
  // Without a script, starting a session always fails, whatever the configuration says.
  return -1;
}

void psx_netplay_shutdown() { NETPLAY_SCRIPTED(shutdown); }
void psx_netplay_cold_reset() {}
void psx_netplay_stage_local(const PsxNetPad* pad) { NETPLAY_SCRIPTED(stage_local, pad); }
void psx_netplay_pad_trace_dev(const char*, const PsxNetPad*) {}
void psx_netplay_on_rb_snap_loaded() {}
void psx_netplay_hc_fork_recovery_restart() {}
void psx_netplay_hc_fork_recovery_clear() {}
void psx_netplay_cd_bisect_arm(int) {}
void psx_netplay_touch_peer_liveness() { NETPLAY_SCRIPTED(touch_peer_liveness); }
void psx_netplay_bind_guest_saves() {}
void psx_netplay_pump() { NETPLAY_SCRIPTED(pump); }
void psx_netplay_finish_frame() {}
void psx_netplay_catchup_consume_frame() {}
void psx_netplay_wait_recv() { NETPLAY_SCRIPTED(wait_recv); }
void psx_netplay_bind_cpu(CPUState*) {}
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
void psx_netplay_diag_tick() {}

int psx_netplay_active() {
  NETPLAY_SCRIPTED(active);
  return 0;
}
int psx_netplay_is_running() {
  NETPLAY_SCRIPTED(is_running);
  return 0;
}
int psx_netplay_ice_failed() { return 0; }
int psx_netplay_input_player() {
  NETPLAY_SCRIPTED(input_player);
  return 0;
}
uint32_t psx_netplay_sim_tick() {
  NETPLAY_SCRIPTED(sim_tick);
  return 0;
}
int psx_netplay_cd_bisect_active() { return 0; }
int psx_netplay_needs_local_sample() {
  NETPLAY_SCRIPTED(needs_local_sample);
  return 0;
}
int psx_netplay_input_desync(uint32_t* tick, uint32_t* local, uint32_t* remote) {
  NETPLAY_SCRIPTED(input_desync, tick, local, remote);
  return 0;
}
int psx_netplay_peer_disconnected() {
  NETPLAY_SCRIPTED(peer_disconnected);
  return 0;
}
int psx_netplay_is_host() { return 0; }
// Save and load requests answer 0 whatever the argument, and no script can change that.
int psx_netplay_request_save(int) { return 0; }
int psx_netplay_request_load(int) { return 0; }
int psx_netplay_in_load_barrier() {
  NETPLAY_SCRIPTED(in_load_barrier);
  return 0;
}
int psx_netplay_consume_load_apply_failed() {
  NETPLAY_SCRIPTED(consume_load_apply_failed);
  return 0;
}
int psx_netplay_remote_lead() { return 0; }
int psx_netplay_catchup_budget() { return 0; }
uint32_t psx_netplay_resolved_through() { return 0; }
uint32_t psx_netplay_hash_confirm_through() { return 0; }
int psx_netplay_rollback_mode() { return 0; }
int psx_netplay_is_resimulating() {
  NETPLAY_SCRIPTED(is_resimulating);
  return 0;
}

int psx_netplay_local_slot() {
  NETPLAY_SCRIPTED(local_slot);
  // Not 0, because 0 is a real slot number and the default one in the configuration.
  return -1;
}
int psx_netplay_poll_admit() {
  NETPLAY_SCRIPTED(poll_admit);
  // The unscripted answer is 1, so a caller that polls until admitted goes on at once.
  return 1;
}
// Equal to the default delay but independent of the configuration: PSX_NET_DELAY does not change
// it.
int psx_netplay_input_delay() { return 2; }
int psx_netplay_running_liveness_timeout_ms() { return 1500; }
const char* psx_netplay_transport_name() {
  NETPLAY_SCRIPTED(transport_name);
  return "none";
}

// Until this runs, the two hook tables keep whatever they held before. The stored functions look
// up the script at each call, so a script installed later still takes effect.
void psx_netplay_install_console_hooks() {
  g_gpu_hooks.netplay_active = psx_netplay_active;
  g_gpu_hooks.netplay_sticky_pc = psx_netplay_rb_sticky_bb_pc;
  g_disc_hooks.netplay_cd_bisect_active = psx_netplay_cd_bisect_active;
  g_disc_hooks.netplay_sim_tick = psx_netplay_sim_tick;
  g_disc_hooks.netplay_is_resimulating = psx_netplay_is_resimulating;
}
