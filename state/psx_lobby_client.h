// The lobby client of the netplay interface. This build has no lobby
// service: it never connects, every request fails with -1, every query
// answers 0 or an empty text and the record queries hand out all-zero
// records. Real: the default lobby address and the session BIOS name.
//
// Environment: PSX_NET_LOBBY_URL (when set and not empty) replaces the
// default lobby address.
#pragma once
#include <cstddef>
#include <cstdint>

// Records a lobby client fills; none is filled in this build.
struct PsxLobbyJoinInfo {};
struct PsxLobbyMatchCaps {};
struct PsxLobbyTurnCredentials {};
struct PsxLobbyBiosOffer {};

// PSX_NET_LOBBY_URL when set and not empty, else the built-in WebSocket
// address on port 8765.
const char* psx_lobby_default_url();
// The built-in address.
extern const char kLobbyDefaultUrl[];

// Writes "openbios" and returns 0 when `buf` is given and `size` is above 8;
// otherwise returns -1 and writes nothing.
int psx_lobby_settle_session_bios(char* buf, size_t size);

// Actions: no effect.
void psx_lobby_disconnect();
void psx_lobby_set_display_name(const char* name);
void psx_lobby_pump();
void psx_lobby_request_list();
void psx_lobby_set_game_identity(const char* game_id, const char* version);
void psx_lobby_set_disc_fp(const char* fingerprint);
void psx_lobby_set_max_slots(int slots);
void psx_lobby_resume_waiting_room_rtt();
void psx_lobby_clear_signals();
void psx_lobby_set_ice_signal_accept(int accept);
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer* offer);
void psx_lobby_clear_launch_pending();

// Queries: 0 (false, none).
int psx_lobby_connected();
int psx_lobby_connecting();
int psx_lobby_list_count();
int psx_lobby_list_get(int index, char* buf, size_t size);
int psx_lobby_in_lobby();
int psx_lobby_is_host();
int psx_lobby_member_count();
int psx_lobby_member_get(int index, char* buf, size_t size);
int psx_lobby_member_is_host(int index);
int psx_lobby_poll_signal(char* buf, size_t size);
int psx_lobby_local_ready();
int psx_lobby_all_ready();
int psx_lobby_launch_pending();

// Requests: -1 (failed; no lobby service).
int psx_lobby_connect(const char* url);
int psx_lobby_create(const char* name);
int psx_lobby_join(const char* lobby_id);
int psx_lobby_leave();
int psx_lobby_kick(const char* player_id);
int psx_lobby_move_member(const char* player_id, int slot);
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps* caps);
int psx_lobby_member_latency_ms(int index);
int psx_lobby_send_signal(const char* to_player_id, const char* text);
int psx_lobby_request_turn_credentials();
int psx_lobby_set_ready(int ready);
int psx_lobby_request_start();

// Texts.
const char* psx_lobby_game_version();    // "dev"
const char* psx_lobby_display_name();    // ""
const char* psx_lobby_player_id();       // ""
const char* psx_lobby_disc_fp();         // ""
const char* psx_lobby_host_player_id();  // ""

// All-zero records.
const PsxLobbyJoinInfo* psx_lobby_join_info();
const PsxLobbyMatchCaps* psx_lobby_match_caps();
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials();
const PsxLobbyBiosOffer* psx_lobby_bios_offer();
