/*
 * Turns the host's controllers and keyboard into the button word, four stick bytes and analog or
 * digital request of the serial port's pads. A sample settles a base mode and reads the device
 * once so that a mod's policy can pick the final mode, then reads the buttons again, since the
 * mode decides whether stick axes press buttons. The save-state guard can still replace the
 * outcome with a released pad before it is stored. Player records, policies and guard times are
 * globals that other host code can set between samples. A self-check override word takes a shorter
 * path that reads no device.
 */
#include "host/pad_sampling.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/sio.h"
#include "host/host_hooks.h"
#include "host/keybinds.h"
#include "host/netplay_admission.h"
#include "host/text_trim.h"
#include "state/netplay_input_hist.h"
#include "state/psx_selfcheck.h"

// The sampling only reads these records; player_input_configure, refresh_player_devices and
// close_player change them and manage the controller handles.
PlayerInput g_players[2];
int32_t g_offline_pad_count = 2;
PadPolicy g_mod_controller_policy[2] = {};
uint32_t g_savestate_input_guard_min_until = 0;
uint32_t g_savestate_input_guard_max_until = 0;

namespace {

constexpr uint16_t kReleased = 0xFFFF;
constexpr uint16_t kDpadBits = 0x00F0;  // up, right, down, left
constexpr uint8_t kCentre = 0x80;

// Null selects SDL's own function. Reads here go through keyboard_state and ticks_now, so a test
// source takes effect for the sampler, the guard and the policy alike.
const uint8_t* (*s_keyboard_source)() = nullptr;
uint32_t (*s_ticks_source)() = nullptr;
int s_dev_input = -1;  // -1 not read yet

const uint8_t* keyboard_state() {
  if (s_keyboard_source) return s_keyboard_source();
  return SDL_GetKeyboardState(nullptr);
}

uint32_t ticks_now() { return s_ticks_source ? s_ticks_source() : SDL_GetTicks(); }

// Both axis comparisons are strict: with a threshold of 3277 a value of 3277 is idle and 3278
// counts, and the negative side needs -3278. An unknown source kind presses nothing.
bool source_active(SDL_GameController* c, const InputSource& s, int threshold) {
  switch (s.kind) {
    case INPUT_SOURCE_BUTTON:
      return SDL_GameControllerGetButton(c, SDL_GameControllerButton(s.index)) != 0;
    case INPUT_SOURCE_AXIS_POS:
      return SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(s.index)) > threshold;
    case INPUT_SOURCE_AXIS_NEG:
      return SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(s.index)) < -threshold;
    default:
      return false;
  }
}

// Axes 0 to 3 are the two sticks. SDL's trigger axes 4 and 5 stay out, so triggers still act as
// buttons in analog mode.
bool is_stick_axis(const InputSource& s) {
  return (s.kind == INPUT_SOURCE_AXIS_POS || s.kind == INPUT_SOURCE_AXIS_NEG) && s.index >= 0 && s.index <= 3;
}

bool entry_active(SDL_GameController* c, const PsxButtonMap& e, int threshold) {
  for (const InputSource& s : e.sources)
    if (source_active(c, s, threshold)) return true;
  return false;
}

// The first entry of that name wins. The pointer leads into the map itself, so it holds only while
// the map is unchanged; null means no such entry.
const PsxButtonMap* find_entry(const PsxControllerMap& m, const char* name) {
  for (const PsxButtonMap& e : m)
    if (e.name && std::strcmp(e.name, name) == 0) return &e;
  return nullptr;
}

bool holds_exactly(const PsxButtonMap* e, int32_t kind, int32_t axis) {
  return e && e->sources.size() == 1 && e->sources[0] == InputSource{kind, axis};
}

// One stick of a controller into two bytes: analog when its four entries
// hold their default axes, otherwise synthesised from the entries.
void stick_bytes(const PsxControllerMap& m, SDL_GameController* c, int threshold, const char* up,
                 const char* down, const char* left, const char* right, int axis_x, int axis_y, uint8_t* out) {
  const PsxButtonMap* u = find_entry(m, up);
  const PsxButtonMap* d = find_entry(m, down);
  const PsxButtonMap* l = find_entry(m, left);
  const PsxButtonMap* r = find_entry(m, right);
  // Each direction must hold its default axis and nothing else. One more source on a single
  // direction, say a button beside the axis on "ls_up", moves the whole stick to the synthesised
  // path with three positions per axis.
  if (holds_exactly(u, INPUT_SOURCE_AXIS_NEG, axis_y) && holds_exactly(d, INPUT_SOURCE_AXIS_POS, axis_y) &&
      holds_exactly(l, INPUT_SOURCE_AXIS_NEG, axis_x) && holds_exactly(r, INPUT_SOURCE_AXIS_POS, axis_x)) {
    host_hook_stick_to_dualshock(SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(axis_x)),
                           SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(axis_y)), threshold,
                           controller_anti_deadzone, &out[0], &out[1]);
    return;
  }
  // Later writes win, so right beats left and down beats up: left and right held together give X =
  // 0xFF. A missing entry leaves its direction unpressed.
  out[0] = out[1] = kCentre;
  if (l && entry_active(c, *l, threshold)) out[0] = 0x00;
  if (r && entry_active(c, *r, threshold)) out[0] = 0xFF;
  if (u && entry_active(c, *u, threshold)) out[1] = 0x00;
  if (d && entry_active(c, *d, threshold)) out[1] = 0xFF;
}

std::string guid_string(SDL_GameController* c) {
  char buf[40] = {};
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(c)), buf, sizeof buf);
  return buf;
}

// The mapping stored for a controller's own GUID, else the default one.
const PsxControllerMap& mapping_of(SDL_GameController* c) {
  auto it = controller_maps_by_guid.find(guid_string(c));
  return it == controller_maps_by_guid.end() ? controller_map : it->second;
}

// Calls fn for every connected game controller, opening those not open yet
// (they stay open). fn returns true to stop.
template <typename Fn>
bool any_connected_controller(Fn fn) {
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; i++) {
    if (!SDL_IsGameController(i)) continue;
    // Looks for an already open handle first. SDL counts opens, so opening the same controller on
    // each sample would raise a count that nothing here lowers.
    SDL_GameController* c = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
    if (!c) c = SDL_GameControllerOpen(i);
    if (!c) continue;
    if (fn(c)) return true;
  }
  return false;
}

// Measures the distance from the centre, not each axis: 2500 on both gives about 3536, beyond a
// threshold of 3277 that neither axis reaches alone. Doubles are needed because two squares of
// -32768 add up to 2^31, one more than a 32-bit int holds.
bool stick_beyond(SDL_GameController* c, int threshold) {
  const double x = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
  const double y = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY);
  return std::sqrt(x * x + y * y) > threshold;
}

bool own_controller(const PadSources& sources, const PlayerInput& p) {
  return sources.own_device && p.kind == PLAYER_KIND_CONTROLLER && p.controller;
}

// open_controller stores the opened controller's GUID, so even an "auto" player then goes through
// controller_map_for; an empty GUID takes the default map.
const PsxControllerMap& player_mapping(const PlayerInput& p) {
  return p.guid[0] ? controller_map_for(p) : controller_map;
}

uint32_t ask_policy(const PadPolicy& policy, uint32_t player, uint32_t slot, int base, uint32_t stick_moved,
                    uint32_t dpad_pressed, uint16_t buttons, const uint8_t sticks[4]) {
  // The query lives in this stack frame, so the callback may use the pointer only during the call.
  // Callers check the callback for null beforehand and must reject answers other than 1 and 2.
  PadPolicyQuery q{};
  q.size = sizeof q;
  q.player = player;
  q.slot = slot;
  q.configured_mode = base == PAD_MODE_DIGITAL ? 2 : 1;
  q.current_mode = q.configured_mode;
  q.stick_moved = stick_moved;
  q.dpad_pressed = dpad_pressed;
  q.buttons = buttons;
  q.left_x = sticks[0];
  q.left_y = sticks[1];
  q.right_x = sticks[2];
  q.right_y = sticks[3];
  return policy.callback(&q);
}

// Anything that should keep the guard's release going: confirm keys, player
// 1's keyboard bindings, any button of any connected controller.
bool anything_held(const uint8_t* keys) {
  if (keys) {
    for (int sc : {SDL_SCANCODE_RETURN, SDL_SCANCODE_KP_ENTER, SDL_SCANCODE_SPACE, SDL_SCANCODE_L})
      if (keys[sc]) return true;
  }
  // The word is active-low, so a clear bit among the low 16 means that a bound key is down. Player
  // 1's bindings are tested whichever slot is being sampled.
  if ((psx_keybinds_pad_word(keys, 1) & 0xFFFF) != 0xFFFF) return true;
  return any_connected_controller([](SDL_GameController* c) {
    for (int b = 0; b <= 20; b++)
      if (SDL_GameControllerGetButton(c, SDL_GameControllerButton(b))) return true;
    return false;
  });
}

// True when the guard keeps the pad released this sample; disarms it once
// it has run out or nothing is held any more.
bool guard_releases(const uint8_t* keys) {
  if (g_savestate_input_guard_max_until == 0) return false;
  const uint32_t now = ticks_now();
  // The difference is read as signed so that the order survives the wrap of the 32-bit tick
  // counter: with now = 5 and a limit of 0xFFFFFFF0 it is 21, so the limit has passed, where a
  // plain comparison would say it had not.
  if (int32_t(now - g_savestate_input_guard_max_until) >= 0) {
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    return false;
  }
  if (int32_t(now - g_savestate_input_guard_min_until) < 0) return true;
  if (anything_held(keys)) return true;
  // Both slots share the guard, so once the sample of slot 0 disarms it, slot 1 reads live input
  // within the same pass. Holding a key later has no effect until the guard is armed again.
  g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
  return false;
}

// The policy is asked before the guard is tested and sees the unguarded pre-sample, so the
// requested pad type keeps following it while the buttons read released.
void sample_one(int slot, bool dev, uint32_t consumer_frame) {
  PlayerInput& p = g_players[slot];
  const int player = slot + 1;
  const uint8_t* keys = keyboard_state();
  const bool has_policy = g_mod_controller_policy[slot].callback != nullptr;
  const bool gc_open = p.kind == PLAYER_KIND_CONTROLLER && p.controller;

  // Base mode.
  const bool multitap_digital = sio_pad_on_multitap(slot) && !sio_get_multitap_analog();
  int base = p.kind == PLAYER_KIND_KEYBOARD ? PAD_MODE_DIGITAL : p.pad_mode;
  // This only sets the starting point; a policy may still answer analog for such a pad.
  if (multitap_digital) base = PAD_MODE_DIGITAL;

  // Pre-sample for the policy.
  uint8_t sticks[4] = {kCentre, kCentre, kCentre, kCentre};
  if (p.kind == PLAYER_KIND_KEYBOARD && has_policy) psx_keybinds_sticks(keys, player, sticks);
  // Without a policy the final mode equals the base, so only an analog base needs the sticks. With
  // one, a digital base may still become analog, and the query carries the bytes in either case.
  if (gc_open && (base == PAD_MODE_ANALOG || has_policy)) pad_sticks_for(p, sticks);
  uint16_t pre = kReleased;
  if (p.kind == PLAYER_KIND_KEYBOARD)
    pre = uint16_t(psx_keybinds_pad_word(keys, player));
  else if (p.kind == PLAYER_KIND_CONTROLLER)
    pre = uint16_t(controller_pad_buttons(player_mapping(p), p.controller, base == PAD_MODE_ANALOG,
                                          player_threshold(p)));

  const PadSources sources{p.kind != PLAYER_KIND_NONE, true, dev};
  const int mode = controller_policy_resolve_mode(slot, player, base, sources, p, pre, sticks);
  const bool analog = mode == PAD_MODE_ANALOG;

  uint16_t word = kReleased;
  if (guard_releases(keys)) {
    sticks[0] = sticks[1] = sticks[2] = sticks[3] = kCentre;
  } else {
    if (p.kind == PLAYER_KIND_KEYBOARD)
      word = uint16_t(psx_keybinds_pad_word(keys, player));
    else if (p.kind == PLAYER_KIND_CONTROLLER)
      word = uint16_t(controller_pad_buttons(player_mapping(p), p.controller, analog, player_threshold(p)));
    // In active-low words AND merges presses: 0xFFF7 & 0xBFFF = 0xBFF7 has both buttons down. The
    // key bindings thus join in for a controller player too; for a keyboard player the repeated
    // merge changes nothing.
    word &= uint16_t(psx_keybinds_pad_word(keys, player));
    if (dev) {
      any_connected_controller([&](SDL_GameController* c) {
        word &= uint16_t(controller_pad_buttons(mapping_of(c), c, analog, controller_deadzone));
        // False moves on to the next controller; true would end the merge after the first.
        return false;
      });
    }
    if (!analog) {
      // Drops stick bytes that the pre-sample may have filled for the policy's query.
      sticks[0] = sticks[1] = sticks[2] = sticks[3] = kCentre;
    } else {
      psx_keybinds_sticks(keys, player, sticks);
      if (dev) {
        any_connected_controller([&](SDL_GameController* c) {
          for (int half = 0; half < 2; half++) {
            uint8_t x = kCentre, y = kCentre;
            // Half 0 turns axes 0 and 1 into sticks[0] and sticks[1], half 1 axes 2 and 3 into
            // sticks[2] and sticks[3], without consulting the controller's mapping.
            host_hook_stick_to_dualshock(SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(2 * half)),
                                   SDL_GameControllerGetAxis(c, SDL_GameControllerAxis(2 * half + 1)),
                                   controller_deadzone, controller_anti_deadzone, &x, &y);
            // Only a deflected stick overwrites, so an idle controller cannot wipe out another
            // one's input. With several deflected, the last in SDL's order wins.
            if (x != kCentre || y != kCentre) {
              sticks[2 * half] = x;
              sticks[2 * half + 1] = y;
            }
          }
          return false;
        });
      }
    }
  }

  // push_capabilities stores a policy's own config_capable even for a pad on a digital multitap;
  // this puts it back to 0 on each sample.
  if (multitap_digital) sio_set_pad_config_capable(slot, 0);
  sio_set_pad_state_slot(slot, word);
  sio_set_pad_sticks(slot, sticks[0], sticks[1], sticks[2], sticks[3]);
  sio_request_pad_type(slot, analog ? 1 : 0);
  psx_selfcheck_note_pad(slot, word, sticks[0], sticks[1], sticks[2], sticks[3], analog ? 1 : 0);

  if (psx_start_consumer_enabled()) psx_start_consumer_note(slot, consumer_frame, word);
  if (slot == 0 && psx_start_bisect_enabled()) {
    const int start_in_word = (word & 0x0008) == 0 ? 1 : 0;
    // A clear bit 3 means pressed. The port is read back after the store above, so the log can
    // show the sampled word beside what the port reports.
    const int start_in_sio = (sio_get_pad_buttons_slot(0) & 0x0008) == 0 ? 1 : 0;
    psx_start_bisect_log("offline", consumer_frame, netplay_sdl_start_held(0), start_in_word, start_in_word,
                         start_in_sio, 1, 0, 0);
  }
}

}  // namespace

const uint8_t* pad_sampling_keyboard_state() { return keyboard_state(); }

const PsxControllerMap& pad_sampling_player_mapping(const PlayerInput& player) { return player_mapping(player); }

int player_threshold(const PlayerInput& player) {
  return player.deadzone > 0 ? player.deadzone : controller_deadzone;
}

bool dev_any_input_enabled() {
  if (s_dev_input < 0) {
    const char* v = std::getenv("PSX_DEV_INPUT");
    std::string t = v ? trim_copy(v) : std::string();
    for (char& ch : t) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    s_dev_input = (t == "1" || t == "true" || t == "yes" || t == "on") ? 1 : 0;
  }
  return s_dev_input == 1;
}

int controller_pad_buttons(const PsxControllerMap& mapping, SDL_GameController* controller, bool analog,
                           int threshold) {
  if (!controller) return 0xFFFF;
  if (threshold <= 0) threshold = controller_deadzone;
  int word = 0xFFFF;
  for (const PsxButtonMap& e : mapping) {
    bool active = false;
    for (const InputSource& s : e.sources) {
      // In analog mode a stick drives the stick bytes, and without this skip it would press its
      // mapped buttons as well. Other sources of the same entry still count.
      if (analog && is_stick_axis(s)) continue;
      if (source_active(controller, s, threshold)) {
        active = true;
        break;
      }
    }
    if (!active) continue;
    // Active entries clear their bits from an all-released word: masks 0x4000 and 0x0008 leave
    // 0xBFF7. Entries sharing a bit do no harm.
    word &= ~int(e.button_mask);
    if (!analog) word &= ~int(e.dpad_mask);
  }
  return word;
}

void pad_sticks_for(const PlayerInput& player, uint8_t out[4]) {
  if (!player.controller) {
    out[0] = out[1] = out[2] = out[3] = kCentre;
    return;
  }
  const PsxControllerMap& m = player_mapping(player);
  const int threshold = player_threshold(player);
  stick_bytes(m, player.controller, threshold, "ls_up", "ls_down", "ls_left", "ls_right", 0, 1, out);
  stick_bytes(m, player.controller, threshold, "rs_up", "rs_down", "rs_left", "rs_right", 2, 3, out + 2);
}

int controller_policy_resolve_mode(int slot, int player, int base, const PadSources& sources,
                                   const PlayerInput& record, uint16_t buttons, const uint8_t sticks[4]) {
  if (slot < 0 || slot > 1) return base;
  const PadPolicy& policy = g_mod_controller_policy[slot];
  if (!policy.callback) return base;
  const bool analog = base != PAD_MODE_DIGITAL;

  uint32_t stick_moved = 0;
  // The player's own open controller answers alone, even when all controllers feed the pad. The
  // keyboard is no source for this question, so with nothing else stick_moved stays 0.
  if (own_controller(sources, record)) {
    stick_moved = stick_beyond(record.controller, player_threshold(record)) ? 1 : 0;
  } else if (sources.all_controllers) {
    stick_moved = any_connected_controller([](SDL_GameController* c) {
      return stick_beyond(c, controller_deadzone);
    }) ? 1 : 0;
  }

  uint32_t dpad = 0;
  if (own_controller(sources, record)) {
    // With an analog base this word ignores the sticks, so pushing one is not a d-pad press; with
    // a digital base a stick mapped to d-pad bits is.
    const int w = controller_pad_buttons(player_mapping(record), record.controller, analog, player_threshold(record));
    dpad = (w & kDpadBits) != kDpadBits ? 1 : 0;
  } else if (sources.all_controllers) {
    dpad = any_connected_controller([analog](SDL_GameController* c) {
      const int w = controller_pad_buttons(mapping_of(c), c, analog, controller_deadzone);
      return (w & kDpadBits) != kDpadBits;
    }) ? 1 : 0;
  } else if (sources.keyboard) {
    dpad = psx_keybinds_dpad_active(keyboard_state(), player) ? 1 : 0;
  }

  const uint32_t answer = ask_policy(policy, uint32_t(player), uint32_t(slot), base, stick_moved, dpad, buttons, sticks);
  if (answer == 1 || answer == 2) return int(answer);
  std::fprintf(stderr, "kestrovan: mod controller policy returned invalid mode %u (player %u)\n", answer,
               unsigned(player));
  return base;
}

void sample_pad_into_sio() {
  // Clamps the count to the size of g_players: 0 samples one slot, 5 samples two.
  const int n = g_offline_pad_count < 1 ? 1 : g_offline_pad_count > 2 ? 2 : int(g_offline_pad_count);
  // Fetched once per pass so that both slots note the same frame number.
  const uint32_t consumer_frame = psx_start_consumer_enabled() ? psx_start_consumer_offline_frame() : 0;
  const bool dev = dev_any_input_enabled();
  for (int slot = 0; slot < n; slot++) {
    const bool dev_here = dev && slot == 0;
    // A skipped slot stores nothing, so the port keeps what it last held for that pad.
    if (g_players[slot].kind == PLAYER_KIND_NONE && !dev_here) continue;
    sample_one(slot, dev_here, consumer_frame);
  }
}

void apply_input_override_to_sio(uint16_t word) {
  sio_set_pad_state_slot(0, word);
  const PlayerInput& p = g_players[0];
  int mode = p.kind == PLAYER_KIND_KEYBOARD ? PAD_MODE_DIGITAL
             : (p.kind == PLAYER_KIND_NONE && dev_any_input_enabled()) ? PAD_MODE_ANALOG
                                                                     : p.pad_mode;
  const PadPolicy& policy = g_mod_controller_policy[0];
  if (policy.callback) {
    const uint8_t centred[4] = {kCentre, kCentre, kCentre, kCentre};
    const uint32_t dpad = (word & kDpadBits) != kDpadBits ? 1 : 0;
    // Asked directly because controller_policy_resolve_mode would look at real devices. Here the
    // d-pad flag comes from the override word and the sticks are reported centred.
    const uint32_t answer = ask_policy(policy, 1, 0, mode, 0, dpad, word, centred);
    if (answer == 1 || answer == 2)
      mode = int(answer);
    else
      std::fprintf(stderr, "kestrovan: mod controller policy returned invalid mode %u (player %u)\n", answer, 1u);
  }
  const bool analog = mode == PAD_MODE_ANALOG;
  uint8_t s[4] = {kCentre, kCentre, kCentre, kCentre};
  if (analog) {
    // A clear bit is a held direction, so 0xFFDF (right) gives X = 0xFF and Y = 0x80. Right and
    // down win over their opposites.
    if (!(word & 0x0020))
      s[0] = 0xFF;
    else if (!(word & 0x0080))
      s[0] = 0x00;
    if (!(word & 0x0040))
      s[1] = 0xFF;
    else if (!(word & 0x0010))
      s[1] = 0x00;
  }
  sio_set_pad_sticks(0, s[0], s[1], s[2], s[3]);
  sio_request_pad_type(0, analog ? 1 : 0);
  psx_selfcheck_note_pad(0, word, s[0], s[1], s[2], s[3], analog ? 1 : 0);
}

void pad_sampling_set_keyboard_source_for_test(const uint8_t* (*source)()) { s_keyboard_source = source; }
void pad_sampling_set_ticks_source_for_test(uint32_t (*source)()) { s_ticks_source = source; }
void pad_sampling_reset_dev_input_for_test() { s_dev_input = -1; }
