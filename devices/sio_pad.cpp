// The pads behind the serial port: the pad side of the byte exchange and the
// host interface that stores sampled input and reads the motors back.
#include <cstring>
#include <initializer_list>

#include "core/psx_devices.h"
#include "devices/sio.h"

// Plays both pads for the serial port and stores what the host feeds them. An exchange runs
// through pad_state: a select byte picks the pad, a command byte builds the whole reply at once,
// and each later byte returns one reply byte while apply_tx acts on the byte received. Host
// setters write the same per-slot arrays directly, so new buttons or sticks appear from the next
// command byte, not in the middle of a reply. A requested pad type waits until the machine is
// idle.
uint16_t pad_buttons[2] = {0xFFFF, 0xFFFF};
uint8_t pad_stick[2][4] = {{0x80, 0x80, 0x80, 0x80}, {0x80, 0x80, 0x80, 0x80}};
uint8_t pad_analog[2] = {0, 0};
uint8_t pad_supports_config[2] = {1, 1};
uint8_t pad_in_config[2] = {0, 0};
uint8_t analog_mode_locked[2] = {0, 0};
int8_t pad_type_req[2] = {-1, -1};
// At 0xFF no position drives a motor, so motor bytes in a poll do nothing until the guest sends a
// map with 0x4D.
uint8_t pad_rumble_map[2][6] = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
uint8_t pad_rumble_small[2] = {0, 0};
uint8_t pad_rumble_large[2] = {0, 0};
uint8_t pad_connected = 0;
int g_pad_legacy_cfg = 0;

int32_t pad_state = 0;
// -1 means no pad has been selected; slot_ok rejects it, so it is not used as an index.
int32_t pad_active_logical = -1;
uint8_t pad_current_cmd = 0;
uint8_t pad_response[8] = {};
uint8_t pad_response_len = 0;
uint8_t pad_response_idx = 0;

namespace {

constexpr uint8_t kIdDigital = 0x41, kIdAnalog = 0x73, kIdConfig = 0xF3;

// Fixed replies of 0x46-0x4C, indexed by command - 0x46.
const uint8_t pad_config_reply_table[7][8] = {
    {0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A},  // 0x46
    {0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00},  // 0x47
    {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 0x48
    {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 0x49
    {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 0x4A
    {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // 0x4B
    {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00},  // 0x4C
};

bool slot_ok(int slot) { return slot >= 0 && slot < 2; }
// The range test must come first, since shifting by a negative slot is undefined.
bool connected(int slot) { return slot_ok(slot) && (pad_connected >> slot) & 1u; }

void reply(uint8_t v, bool ack) {
  sio_rx_data = v;
  sio_stat |= SIO_STAT_TX_READY | SIO_STAT_RX_READY | SIO_STAT_TX_IDLE;
  if (ack) sio_stat |= SIO_STAT_ACK;
}

// Leaves pad_active_logical and the reply bytes in place; a zero length is enough to make them
// unreadable.
void go_idle() {
  pad_state = 0;
  pad_response_len = 0;
  pad_response_idx = 0;
  pad_current_cmd = 0;
}

// The tail is cut at 8 bytes but the head is not checked, so a caller must pass at most 8 head
// bytes.
void set_reply(std::initializer_list<uint8_t> head, const uint8_t* tail, size_t tail_len) {
  uint8_t n = 0;
  for (uint8_t b : head) pad_response[n++] = b;
  for (size_t i = 0; i < tail_len && n < 8; ++i) pad_response[n++] = tail[i];
  pad_response_len = n;
}

// Builds the reply of a command byte; false when the pad does not answer it.
bool build_reply(int s, uint8_t cmd) {
  // Configuration mode hides the pad's type: an analog pad answers 0xF3 instead of 0x73 until the
  // guest leaves it.
  const uint8_t id = pad_in_config[s] ? kIdConfig : pad_analog[s] ? kIdAnalog : kIdDigital;
  const uint8_t lo = uint8_t(pad_buttons[s]), hi = uint8_t(pad_buttons[s] >> 8);
  // The wire sends the right stick first, while pad_stick stores the left one first.
  const uint8_t sticks[4] = {pad_stick[s][2], pad_stick[s][3], pad_stick[s][0], pad_stick[s][1]};
  static const uint8_t kZeros[6] = {};
  const bool legacy = g_pad_legacy_cfg != 0;
  // In legacy mode cfg is false, so commands below that accept only cfg go unanswered.
  const bool cfg = !legacy && pad_in_config[s];
  if (cmd == 0x42) {
    // A digital pad's reply ends after the buttons, 4 bytes; an analog or configuring pad adds the
    // sticks for 8.
    set_reply({id, 0x5A, lo, hi}, sticks, (pad_in_config[s] || pad_analog[s]) ? 4 : 0);
    return true;
  }
  if (!pad_supports_config[s]) return false;
  switch (cmd) {
    case 0x43:
      // Outside configuration mode this command answers like a poll, with live buttons. The mode
      // change itself happens later, in apply_tx.
      if (legacy || pad_in_config[s])
        set_reply({kIdConfig, 0x5A}, kZeros, 6);
      else
        set_reply({id, 0x5A, lo, hi}, sticks, pad_analog[s] ? 4 : 0);
      return true;
    case 0x44:
    case 0x4F:
      if (!cfg) return false;
      set_reply({kIdConfig, 0x5A}, kZeros, 6);
      return true;
    case 0x45:
      if (!cfg && !legacy) return false;
      set_reply({kIdConfig, 0x5A, 0x03, uint8_t(pad_analog[s] ? 1 : 0), 0x01, 0x02, 0x01, 0x00}, nullptr, 0);
      return true;
    case 0x46:
    case 0x47:
    case 0x4C:
      if (!cfg && !legacy) return false;
      std::memcpy(pad_response, pad_config_reply_table[cmd - 0x46], 8);
      pad_response_len = 8;
      return true;
    case 0x4D:
      if (legacy)
        set_reply({kIdConfig, 0x5A}, kZeros, 6);
      else if (cfg)
        set_reply({kIdConfig, 0x5A}, pad_rumble_map[s], 6);
      else
        return false;
      return true;
    default:
      return false;
  }
}

// Side effects of a byte the guest transmits inside a command.
void apply_tx(int s, uint8_t b, uint8_t idx) {
  const bool legacy = g_pad_legacy_cfg != 0;
  switch (pad_current_cmd) {
    case 0x42:
      if (idx >= 2 && idx <= 7) {
        // With a map starting 0x00, 0x01, the byte at idx 2 sets the small motor and the one at
        // idx 3 the large motor. A digital reply ends at idx 3, so only the first two entries
        // apply there.
        const uint8_t m = pad_rumble_map[s][idx - 2];
        if (m == 0) pad_rumble_small[s] = b;
        if (m == 1) pad_rumble_large[s] = b;
      }
      break;
    case 0x4D:
      if (idx >= 2 && idx <= 7) pad_rumble_map[s][idx - 2] = b;
      break;
    case 0x43:
      // Any value other than 0x01 leaves configuration mode.
      if (!legacy && idx == 2) pad_in_config[s] = b == 0x01;
      break;
    case 0x44:
      if (legacy) break;
      if (idx == 2) {
        pad_analog[s] = b == 0x01;
        // The guest's choice replaces a host request still waiting, which would otherwise undo it
        // at a later exchange.
        pad_type_req[s] = -1;
      } else if (idx == 3) {
        // Other values keep the present lock.
        if (b == 0x03) analog_mode_locked[s] = 1;
        if (b == 0x02) analog_mode_locked[s] = 0;
      }
      break;
    default:
      break;
  }
}

}  // namespace

// Does not check s; the caller must pass 0 or 1.
void pad_reset_slot(int s) {
  pad_buttons[s] = 0xFFFF;
  std::memset(pad_stick[s], 0x80, 4);
  pad_analog[s] = 0;
  pad_supports_config[s] = 1;
  pad_in_config[s] = 0;
  analog_mode_locked[s] = 0;
  pad_type_req[s] = -1;
  std::memset(pad_rumble_map[s], 0xFF, 6);
  pad_rumble_small[s] = pad_rumble_large[s] = 0;
}

void pad_reset_all() {
  for (int s = 0; s < 2; ++s) pad_reset_slot(s);
  pad_connected = 0;
  go_idle();
  pad_active_logical = -1;
  std::memset(pad_response, 0, sizeof pad_response);
}

void pad_process_byte(uint8_t byte) {
  if (pad_state == 0) {
    for (int s = 0; s < 2; ++s) {
      // Applied only between exchanges, so the ID and reply length cannot change within one. Both
      // slots are checked whichever is addressed, and a request for a locked or configuring pad
      // stays pending.
      if (pad_type_req[s] != -1 && !pad_in_config[s] && !analog_mode_locked[s]) {
        pad_analog[s] = uint8_t(pad_type_req[s]);
        pad_type_req[s] = -1;
      }
    }
    if (byte == 0x01 && connected(selected_slot)) {
      pad_active_logical = selected_slot;
      pad_state = 1;
      reply(0xFF, true);
    } else {
      reply(0xFF, false);
    }
    return;
  }
  if (pad_state == 1) {
    pad_current_cmd = byte;
    // Reply byte 0 goes out with the command itself, so the next one sent is index 1.
    pad_response_idx = 1;
    // Checked again because the host may have disconnected the pad since the select.
    if (!connected(pad_active_logical) || !build_reply(pad_active_logical, byte)) {
      go_idle();
      reply(0xFF, false);
      return;
    }
    pad_state = 2;
    reply(pad_response[0], true);
    return;
  }
  // In a command.
  if (pad_response_idx >= pad_response_len || !slot_ok(pad_active_logical)) {
    go_idle();
    reply(0xFF, false);
    return;
  }
  // Runs before the index advances, so the byte is matched with the reply position it accompanies.
  // The last byte is applied too.
  apply_tx(pad_active_logical, byte, pad_response_idx);
  const uint8_t v = pad_response[pad_response_idx++];
  const bool last = pad_response_idx >= pad_response_len;
  if (last) pad_state = 0;
  // The final byte is not acknowledged, which tells the guest the reply is over.
  reply(v, !last);
}

// --- Host interface ------------------------------------------------------------

void sio_set_pad_connected(int slot, int on) {
  psx_devices_changed();
  if (!slot_ok(slot)) return;
  if (on) {
    pad_connected |= uint8_t(1u << slot);
  } else {
    pad_connected &= uint8_t(~(1u << slot));
    // Cleared so that a reconnected pad does not report the old motor values.
    pad_rumble_small[slot] = pad_rumble_large[slot] = 0;
  }
}

void sio_connect_pad(int slot) {
  psx_devices_changed();
  if (slot_ok(slot)) pad_connected |= uint8_t(1u << slot);
}

int sio_get_pad_connected(int slot) { return connected(slot) ? 1 : 0; }

void sio_set_pad_config_capable(int slot, int on) {
  psx_devices_changed();
  if (!slot_ok(slot)) return;
  pad_supports_config[slot] = on ? 1 : 0;
  // Such a pad no longer answers 0x43, so the guest could not take it out of configuration mode;
  // it is cleared here.
  if (!on) {
    pad_in_config[slot] = 0;
    pad_rumble_small[slot] = pad_rumble_large[slot] = 0;
  }
}

void sio_set_pad_state_slot(int slot, uint16_t word) {
  if (slot_ok(slot)) pad_buttons[slot] = word;
}

void sio_set_pad_state(uint16_t word) { pad_buttons[0] = word; }

uint16_t sio_get_pad_buttons() { return pad_buttons[0]; }

int sio_get_pad_buttons_slot(int slot) { return slot_ok(slot) ? pad_buttons[slot] : -1; }

void sio_set_pad_analog(int slot, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  if (!slot_ok(slot)) return;
  pad_analog[slot] = analog ? 1 : 0;
  // A type set directly takes effect at once and drops any pending request.
  pad_type_req[slot] = -1;
  sio_set_pad_sticks(slot, lx, ly, rx, ry);
}

void sio_set_pad_sticks(int slot, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
  if (!slot_ok(slot)) return;
  pad_stick[slot][0] = lx;
  pad_stick[slot][1] = ly;
  pad_stick[slot][2] = rx;
  pad_stick[slot][3] = ry;
}

void sio_get_pad_sticks(int slot, uint8_t* out) {
  if (!out) return;
  if (slot_ok(slot))
    std::memcpy(out, pad_stick[slot], 4);
  else
    std::memset(out, 0x80, 4);
}

int sio_get_pad_analog(int slot) { return slot_ok(slot) ? pad_analog[slot] : 0; }

void sio_request_pad_type(int slot, int analog) {
  psx_devices_changed();
  if (!slot_ok(slot)) return;
  const uint8_t want = analog ? 1 : 0;
  // Asking for the type the pad already has cancels a waiting request: a digital pad with 1
  // pending goes back to -1 when 0 is asked for.
  pad_type_req[slot] = want == pad_analog[slot] ? int8_t(-1) : int8_t(want);
}

int sio_get_pad_rumble(int slot, uint8_t* small_motor, uint8_t* large_motor) {
  const bool ok = connected(slot);
  const uint8_t sm = ok ? pad_rumble_small[slot] : 0, lg = ok ? pad_rumble_large[slot] : 0;
  if (small_motor) *small_motor = sm;
  if (large_motor) *large_motor = lg;
  return lg;
}

void sio_set_legacy_cfg(int on) {
  psx_devices_changed();
  g_pad_legacy_cfg = on ? 1 : 0;
  // Both pads leave configuration mode, since legacy handling ignores the 0x43 parameter that
  // would end it.
  pad_in_config[0] = pad_in_config[1] = 0;
}

int sio_get_legacy_cfg() { return g_pad_legacy_cfg; }
