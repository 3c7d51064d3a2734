/*
 * Small steps that main runs in order around the configuration: console hooks go in first, the
 * headless switch is settled once the command line is parsed, and netplay starts after the
 * devices. They work mostly through globals such as g_headless, g_idle_skip_enabled and g_players,
 * so a step called too early acts on values not yet decided.
 */
#include "frontend/startup.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/idle_skip.h"
#include "debug/debug_server.h"
#include "host/host_keymap.h"
#include "host/host_time.h"
#include "host/netplay_admission.h"
#include "host/savestate_reactions.h"
#include "host/stack_profile.h"
#include "host/vsync_cadence.h"
#include "host/pad_sampling.h"
#include "mods/mod_runtime.h"
#include "mods/text_xlate.h"
#include "overlay/overlay_capture.h"
#include "platform/dialog.h"
#include "state/crash_trace.h"

void apply_headless_switch() {
  const char* v = std::getenv("PSX_HEADLESS");
  // The variable can only switch the mode on: "0" does not undo a g_headless that is already set.
  if (v && v[0] != '\0' && v[0] != '0') g_headless = 1;
  platform::dialog_set_headless(g_headless != 0);
}

void launcher_warning(const char* caption, const std::string& text) {
  const char* title = caption ? caption : "";
  // Printed and flushed ahead of the box, so the text is out whether or not one is shown.
  std::fprintf(stderr, "%s: %s\n", title, text.c_str());
  std::fflush(stderr);
  if (!g_headless) platform::show_message_box(platform::MessageKind::warning, title, text);
}

std::string uppercase_ascii(std::string s) {
  // The cast matters: toupper is undefined for negative values, which bytes from 0x80 up become
  // where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A variable that is set but empty still overrides the configuration, and means off.
void startup_apply_idle_skip(bool runtime_idle_skip) {
  if (const char* v = std::getenv("PSX_IDLE_SKIP"))
    g_idle_skip_enabled = v[0] == '1' ? 1 : 0;
  else
    g_idle_skip_enabled = runtime_idle_skip ? 1 : 0;
}

// A non-zero return ends the program, as main passes it on as the exit code.
int startup_start_netplay(const NetplayConfig& cfg) {
  if (!cfg.enabled) return 0;
  if (cfg.bind[0] == '\0') {
    std::fprintf(stdout, "kestrovan: netplay refused — empty bind (bind='%s' peer='%s' session=%u)\n", cfg.bind,
                 cfg.peer, cfg.session_id);
    std::fflush(stdout);
    return 1;
  }
  // The caller's configuration is const, so the adjustments go into a copy. If only g_players[1]
  // has a source, an input_player of 5 becomes 1; with no source at all it becomes 0.
  NetplayConfig session = cfg;
  // An input player outside 0..1 follows the configured sources.
  if (session.input_player < 0 || session.input_player > 1)
    session.input_player = g_players[0].kind != PLAYER_KIND_NONE ? 0 : g_players[1].kind != PLAYER_KIND_NONE ? 1 : 0;
  session.slots = 2;
  const int rc = psx_netplay_start(&session);
  if (rc != 0) {
    std::fprintf(stderr,
                 "kestrovan: netplay start failed (%d) — built without veyl-net, or bind/peer invalid "
                 "(slot=%d bind=%s peer=%s)\n",
                 rc, session.slot, session.bind, session.peer);
    std::fflush(stderr);
    return 1;
  }
  // The session knows its local slot now: the split-screen viewport follows it.
  apply_netplay_local_viewport_aspect(1);
  const char* transport = psx_netplay_transport_name();
  // strcmp and the %s below both need a real string.
  if (!transport) transport = "";
  // An ice session finds its peer itself; the configured address is not used.
  const char* peer = std::strcmp(transport, "ice") == 0 ? "(ice)" : session.peer;
  std::printf("kestrovan: netplay transport=%s slot=%d input_player=%d delay=%d force_turn=%d bind=%s peer=%s "
              "session=%u\n",
              transport, session.slot, session.input_player, session.delay, session.force_turn, session.bind, peer,
              session.session_id);
  std::fflush(stdout);
  return 0;
}

// Each module registers its own callbacks; one that the console must call gets its line here,
// because main runs this before any configuration is read.
void startup_install_console_hooks() {
  crash_trace_install_console_hooks();
  psx_host_time_install_hooks();
  host_keymap_install_state_hooks();
  psx_frontend_install_state_hooks();
  psx_netplay_install_console_hooks();
  overlay_capture_install_console_hooks();
  mod_runtime_install_console_hooks();
  text_xlate_install_console_hooks();
  debug_server_install_hooks();
  stack_profile_install_diagnostic_hooks();
  vsync_cadence_install_diagnostic_hooks();
}
