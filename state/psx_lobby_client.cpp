/*
 * Answers the lobby interface with fixed results, without opening a socket or keeping a session.
 * No action changes what a later query returns, so the calls may come in any order. Only the
 * default address lookup and the session BIOS name do any work, and neither stores anything here.
 * The record getters hand out pointers to constants that live for the whole run, so callers must
 * not free them.
 */
#include "state/psx_lobby_client.h"

#include <cstdlib>
#include <cstring>

// No lobby service exists for this build; the default stays on the loopback
// interface so that nothing unencrypted can leave the machine should a
// client ever use it unconfigured.
const char kLobbyDefaultUrl[] = "ws://127.0.0.1:8765";

namespace {
const PsxLobbyJoinInfo s_join_info{};
const PsxLobbyMatchCaps s_match_caps{};
const PsxLobbyTurnCredentials s_turn_credentials{};
const PsxLobbyBiosOffer s_bios_offer{};
}  // namespace

const char* psx_lobby_default_url() {
  // Read on every call and not cached. The returned text may belong to the environment, so copy it
  // before anything changes that variable.
  const char* v = std::getenv("PSX_NET_LOBBY_URL");
  return (v && v[0] != '\0') ? v : kLobbyDefaultUrl;
}

int psx_lobby_settle_session_bios(char* buf, size_t size) {
  // The name has 8 characters and needs a terminator, so 9 is the smallest size accepted.
  if (!buf || size <= 8) return -1;
  static const char kName[] = "openbios";
  size_t n = sizeof(kName) - 1;
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, kName, n);
  buf[n] = '\0';
  return 0;
}

void psx_lobby_disconnect() {}
void psx_lobby_set_display_name(const char*) {}
void psx_lobby_pump() {}
void psx_lobby_request_list() {}
void psx_lobby_set_game_identity(const char*, const char*) {}
void psx_lobby_set_disc_fp(const char*) {}
void psx_lobby_set_max_slots(int) {}
void psx_lobby_resume_waiting_room_rtt() {}
void psx_lobby_clear_signals() {}
void psx_lobby_set_ice_signal_accept(int) {}
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer*) {}
void psx_lobby_clear_launch_pending() {}

int psx_lobby_connected() { return 0; }
int psx_lobby_connecting() { return 0; }
int psx_lobby_list_count() { return 0; }
// The buffer is left untouched, so a caller must not read it after a 0.
int psx_lobby_list_get(int, char*, size_t) { return 0; }
int psx_lobby_in_lobby() { return 0; }
int psx_lobby_is_host() { return 0; }
int psx_lobby_member_count() { return 0; }
int psx_lobby_member_get(int, char*, size_t) { return 0; }
int psx_lobby_member_is_host(int) { return 0; }
// A loop that polls until it gets 0 ends on its first call.
int psx_lobby_poll_signal(char*, size_t) { return 0; }
int psx_lobby_local_ready() { return 0; }
int psx_lobby_all_ready() { return 0; }
int psx_lobby_launch_pending() { return 0; }

int psx_lobby_connect(const char*) { return -1; }
int psx_lobby_create(const char*) { return -1; }
int psx_lobby_join(const char*) { return -1; }
int psx_lobby_leave() { return -1; }
int psx_lobby_kick(const char*) { return -1; }
int psx_lobby_move_member(const char*, int) { return -1; }
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps*) { return -1; }
// The -1 cannot be mistaken for a measured latency of 0 ms.
int psx_lobby_member_latency_ms(int) { return -1; }
int psx_lobby_send_signal(const char*, const char*) { return -1; }
int psx_lobby_request_turn_credentials() { return -1; }
int psx_lobby_set_ready(int) { return -1; }
int psx_lobby_request_start() { return -1; }

const char* psx_lobby_game_version() { return "dev"; }
// Empty text rather than null, so callers can pass the result straight to string functions.
const char* psx_lobby_display_name() { return ""; }
const char* psx_lobby_player_id() { return ""; }
const char* psx_lobby_disc_fp() { return ""; }
const char* psx_lobby_host_player_id() { return ""; }

const PsxLobbyJoinInfo* psx_lobby_join_info() { return &s_join_info; }
const PsxLobbyMatchCaps* psx_lobby_match_caps() { return &s_match_caps; }
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials() { return &s_turn_credentials; }
const PsxLobbyBiosOffer* psx_lobby_bios_offer() { return &s_bios_offer; }
