// Control, CPU, memory and input commands: liveness, ending the process, the
// guest registers, guest memory reads and writes, BIOS identity, the
// kernel-bless counters, game options, the text-translation and frame
// latency reports, save state requests, the turbo flag and pad input
// injection (a forced pad word or stick position, and a timed route of pad
// words played frame by frame).
//
// The injection state lives here and is touched only on the emulation thread:
// the handlers run inside debug_server_poll and the host's pad sampling asks
// for it through the getters below once per sampled frame.
#include "debug/debug_control.h"

#include <cstdlib>
#include <cstring>

#include "config/game_options.h"
#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "debug/debug_dispatch.h"
#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "devices/sio.h"
#include "host/host_loop.h"
#include "host/latency_ring.h"
#include "mods/text_xlate.h"
#include "state/psx_netplay.h"
#include "state/savestate.h"

namespace {

using namespace debug_reply;

// Upper bound on stored route steps. cmd_input_route_append refuses step 4097, so the index never
// leaves s_input_route.
constexpr uint32_t kRouteSteps = 4096;
// Longest single read in bytes (2 MiB). cmd_read_ram doubles it for the hex text, so the largest
// reply takes 2 * 2097152 + 256 = 4194560 bytes of heap.
constexpr int32_t kReadMax = 2097152;
constexpr size_t kXlateBuf = 1048576;

// One held pad word of the route. cmd_input_route_append admits only frames above 0 and buttons
// from 0 to 0xFFFF, and the playback relies on the former: a step of 0 frames would never count
// down to the next one.
struct RouteStep {
  int32_t frames;
  uint16_t buttons;
};

// Forced pad word, or -1 for none. It is signed so that -1 stays distinct from every 16-bit word,
// including 0 and 0xFFFF.
int32_t s_input_override = -1;
// Samples left for a timed press. 0 means no countdown, so the forced word then stays until
// another command replaces or clears it.
int32_t s_input_frames = 0;
int32_t s_axis_override = 0;
// Stick bytes in the order lx, ly, rx, ry; 128 is the centre. They count only while
// s_axis_override is 1.
uint8_t s_axis_st[4] = {128, 128, 128, 128};
RouteStep s_input_route[kRouteSteps];
// Number of steps filled from the front of s_input_route. Playing does not consume them, so a
// finished route can be started again.
uint32_t s_input_route_count = 0;
int32_t s_input_route_active = 0;
uint32_t s_input_route_index = 0;
// Samples still to come from the current step, not from the whole route.
int32_t s_input_route_remaining = 0;
int32_t s_turbo_enabled = 0;
// Set by cmd_quit and cleared by debug_control_take_quit, which hands the request to the server
// loop.
bool s_quit_requested = false;

// Gives the JSON literals, for use with %s in the reply formats.
const char* tf(bool v) { return v ? "true" : "false"; }

// Stick fields of press and set_input: any field given (>= 0) switches the
// stick override on; every byte is re-set (absent = centre, clamped to 255).
void read_sticks(const char* req) {
  static const char* const keys[4] = {"lx", "ly", "rx", "ry"};
  // Stays false when the request has no stick field, and the assignment at the end then switches
  // off an override left by an earlier press or set_input.
  bool any = false;
  for (int i = 0; i < 4; ++i) {
    // -1 stands for a missing field, so 0 remains usable as a real stick position. A request with
    // only lx=300 gives 255, 128, 128, 128 and turns the override on.
    const int32_t v = json_get_int(req, keys[i], -1);
    if (v >= 0) any = true;
    s_axis_st[i] = v < 0 ? 128 : v > 255 ? 255 : uint8_t(v);
  }
  s_axis_override = any ? 1 : 0;
}

// --- Liveness and process ---------------------------------------------------------

void cmd_ping(int32_t id, const char*) {
  // The miss figures come from the unknown-dispatch records in debug_dispatch.cpp, which count
  // from process start and not from the first connection.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,\"dispatch_miss_unique\":%d}",
                        id, (unsigned long long)s_frame_count, (unsigned long long)crash_trace_unknown_seq_get(),
                        crash_trace_unknown_unique_count());
}

void cmd_frame(int32_t id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, (unsigned long long)s_frame_count);
}

// The process ends only after the reply has gone out (debug_server_poll
// checks the flag once the I/O thread has sent it).
void cmd_quit(int32_t id, const char*) {
  reply_ok(id);
  s_quit_requested = true;
}

void cmd_pause(int32_t id, const char*) {
  // The name stays registered, so a client that sends it is told which ring commands replace it.
  // The same goes for continue, step and run_to_frame.
  reply_error(id,
              "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of "
              "synthesizing a snapshot");
}
void cmd_continue(int32_t id, const char*) {
  reply_error(id, "continue is removed (pause is removed; nothing to resume)");
}
void cmd_step(int32_t id, const char*) {
  reply_error(id,
              "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
              "synchronously");
}
void cmd_run_to_frame(int32_t id, const char*) {
  reply_error(id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead");
}
// Closes the connection without a byte.
void cmd_synth_recurse(int32_t, const char*) {}

// --- CPU and memory -------------------------------------------------------------------

void cmd_get_registers(int32_t id, const char*) {
  // The pointer is tested on each request, so the command can be sent while no CPU state is
  // registered and then gets an error reply.
  const CPUState* c = debug_cpu_ptr;
  if (!c) return reply_error(id, "no cpu");
  ReplyText r(4096);
  if (!r.ok()) return reply_error(id, "alloc failed");
  r.add("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":[", id, (unsigned long long)s_frame_count);
  for (int i = 0; i < 32; ++i) r.add("%s\"0x%08X\"", i ? "," : "", c->gpr[i]);
  // cop0 registers 12, 13 and 14 are the MIPS status, cause and exception PC. i_stat and i_mask
  // are globals of the interrupt code and not fields of CPUState.
  r.add("],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\","
        "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
        c->hi, c->lo, c->cop0[12], c->cop0[13], c->cop0[14], i_stat, i_mask, c->pc);
  r.send();
}

void cmd_read_ram(int32_t id, const char* req) {
  uint32_t addr = 0;
  if (!get_hex(req, "addr", &addr)) return reply_error(id, "missing addr");
  // An absent len reads one byte; zero and negative values are raised to 1 and large ones cut to
  // kReadMax. The reply carries the clamped value, which tells the client how many bytes to
  // expect.
  const int32_t len = clamp_i(json_get_int(req, "len", 1), 1, kReadMax);
  // Two digits for each byte, plus 256 for the JSON head, the closing quote and brace and the
  // terminator. A longer head must still fit in those 256, since the loop below writes without a
  // bounds check.
  const size_t cap = size_t(len) * 2 + 256;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return reply_error(id, "alloc failed");
  size_t n = size_t(std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id, addr, len));
  static const char digits[] = "0123456789abcdef";
  for (int32_t i = 0; i < len; ++i) {
    // Addresses are added as unsigned 32-bit numbers, so a read that runs past 0xFFFFFFFF goes on
    // at 0. The byte 0x3F becomes the two characters 3 and f.
    const uint32_t b = psx_read_byte(addr + uint32_t(i)) & 0xFF;
    buf[n++] = digits[b >> 4];
    buf[n++] = digits[b & 15];
  }
  buf[n++] = '"';
  buf[n++] = '}';
  buf[n] = 0;
  debug_server_send_line(buf);
  // The buffer is freed here, straight after the send; the only earlier return is the one for a
  // failed malloc.
  std::free(buf);
}

void cmd_mem_words(int32_t id, const char* req) {
  uint32_t addr = 0;
  if (!get_hex(req, "addr", &addr)) return reply_error(id, "missing addr");
  const int32_t count = clamp_i(json_get_int(req, "count", 16), 1, 256);
  // One word takes at most 13 characters: comma, two quotes and the ten of 0x%08X. The full 256
  // words need 3328, and the 128 on top hold the head and tail.
  ReplyText r(size_t(count) * 13 + 128);
  if (!r.ok()) return reply_error(id, "oom");
  r.add("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[", id, addr);
  // Words are read at addr, addr + 4, addr + 8 and so on; addr itself is passed on without being
  // aligned first.
  for (int32_t i = 0; i < count; ++i) r.add("%s\"0x%08X\"", i ? "," : "", psx_read_word(addr + uint32_t(i) * 4));
  r.add("]}");
  r.send();
}

void cmd_write_ram(int32_t id, const char* req) {
  uint32_t addr = 0;
  uint32_t val = 0;
  if (!get_hex(req, "addr", &addr)) return reply_error(id, "missing addr");
  if (!get_hex(req, "val", &val)) return reply_error(id, "missing val");
  // One byte per command: only the low 8 bits of val are stored, so 0x1234 writes 0x34. Both
  // fields are parsed before this point, and a request lacking either leaves guest memory
  // untouched.
  psx_write_byte(addr, val & 0xFF);
  reply_ok(id);
}

// --- Images and reports ------------------------------------------------------------------

void cmd_bios_info(int32_t id, const char*) {
  const PsxBiosImage& b = psx_bios_image;
  const uint32_t loaded = memory_get_bios_checksum();
  // The image strings may be null, and null must not reach %s, so they are replaced by empty text.
  // match compares the checksum of the loaded BIOS with the one recorded in the image description,
  // and is 1 only if both are equal.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,\"bundled\":%d,"
      "\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\",\"shell_entry_phys\":\"0x%X\","
      "\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\",\"loaded_wordsum\":\"%08X\",\"match\":%d}",
      id, b.image_id ? b.image_id : "", b.sha256 ? b.sha256 : "", b.crc32, b.size, int(b.bundled), b.kbless_ram_lo,
      b.kbless_ram_hi, b.kbless_rom_off, b.shell_entry_phys, b.deliver_event_ret, b.image_wordsum, loaded,
      loaded == b.image_wordsum ? 1 : 0);
}

void cmd_kernel_bless(int32_t id, const char*) {
  // Six counters, matched to the JSON names purely by position: entries, clean, mismatch,
  // native_hits, verifies, invalidations. A change of order in psx_kernel_bless_stats has to be
  // made in the reply too.
  uint64_t s[6] = {};
  psx_kernel_bless_stats(s);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,\"verifies\":%llu,"
      "\"invalidations\":%llu}",
      id, (unsigned long long)s[0], (unsigned long long)s[1], (unsigned long long)s[2], (unsigned long long)s[3],
      (unsigned long long)s[4], (unsigned long long)s[5]);
}

void cmd_game_options(int32_t id, const char*) {
  char buf[3072];
  // Emptied first, so that a call which writes nothing is caught by the test below. The reply then
  // embeds {} and stays valid JSON.
  buf[0] = 0;
  if (game_options_debug_json(buf, sizeof buf) < 0 || !buf[0]) std::strcpy(buf, "{}");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"go\":%s}", id, buf);
}

void cmd_xlate(int32_t id, const char* req) {
  char sub[32];
  // Without a sub field the stats report is sent. Other names go to text_xlate_debug_json
  // unchecked, so a new report needs no change here.
  if (!json_get_str(req, "sub", sub, sizeof sub)) std::strcpy(sub, "stats");
  // The report buffer is 1 MiB, so it goes on the heap and not on the stack of the emulation
  // thread.
  char* text = static_cast<char*>(std::malloc(kXlateBuf));
  if (!text) return reply_error(id, "oom");
  const int n = text_xlate_debug_json(sub, text, int(kXlateBuf));
  // The report answers "{}" or "[]" itself when it does not fit, so what
  // comes back is always whole JSON; a failure embeds null.
  if (n < 0 || !text[0]) std::strcpy(text, "null");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, text);
  std::free(text);
}

// Frame latency statistics over the last window frames and, with raw, the
// stamps of the last count frames.
void cmd_latency(int32_t id, const char* req) {
  char summary[2048];
  latency_ring_summary_json(summary, sizeof summary, json_get_int(req, "window", 240));
  if (json_get_int(req, "raw", 0) == 0)
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary);
  // Static to keep 16 KiB off the stack. That works because the handlers run one at a time on the
  // emulation thread; calls from a second thread would overwrite each other's text.
  static char frames[16384];
  latency_ring_dump_json(frames, sizeof frames, json_get_int(req, "count", 120));
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary, frames);
}

// --- Save states -------------------------------------------------------------------------------

void cmd_savestate(int32_t id, const char* req) {
  // A negative slot is treated as missing. The upper limit is left to the request functions, whose
  // refusal is reported further down.
  const int32_t slot = json_get_int(req, "slot", -1);
  if (slot < 0) return reply_error(id, "missing slot");
  char op[16];
  if (!json_get_str(req, "op", op, sizeof op)) return reply_error(id, "missing op");
  const bool save = std::strcmp(op, "save") == 0;
  // Only the exact words save and load pass, which also means that op can be echoed in the reply
  // without JSON escaping.
  if (!save && std::strcmp(op, "load") != 0) return reply_error(id, "op must be save|load");
  int ok = 0;
  if (psx_netplay_active()) {
    // In a netplay session the request goes through the netplay layer, and only the host may make
    // it. A guest is turned away before anything is requested.
    if (!psx_netplay_is_host()) return reply_error(id, "savestate refused (netplay guest; host-only)");
    ok = save ? psx_netplay_request_save(slot) : psx_netplay_request_load(slot);
  } else {
    ok = save ? savestate_request_save(slot) : savestate_request_load(slot);
  }
  // Covers the netplay and the local path alike. An ok reply says that the request was accepted;
  // how it went is asked for with savestate_status.
  if (!ok)
    return reply_error(
        id, "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)");
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, op, slot);
}

void cmd_savestate_status(int32_t id, const char*) {
  char buf[256];
  buf[0] = 0;
  savestate_status_json(buf, sizeof buf);
  // The status text is placed directly among the members of the reply object, so it must be bare
  // name and value pairs without braces of its own.
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf);
}

// --- Turbo ----------------------------------------------------------------------------------------

void cmd_turbo(int32_t id, const char* req) {
  int32_t v = json_get_int(req, "enabled", -1);
  // on is a second name for enabled and is looked at only if enabled is absent or negative. With
  // both given, enabled wins. Any positive value is stored as 1.
  if (v < 0) v = json_get_int(req, "on", -1);
  if (v < 0) return reply_error(id, "missing enabled");
  s_turbo_enabled = v != 0 ? 1 : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_turbo_enabled);
}

void cmd_turbo_state(int32_t id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_turbo_enabled);
}

// --- Input injection ------------------------------------------------------------------------------

void cmd_press(int32_t id, const char* req) {
  const int32_t buttons = json_get_int(req, "buttons", -1);
  if (buttons < 0) return reply_error(id, "missing buttons");
  // While a route plays, debug_server_get_input_override never reaches this value, so a press sent
  // in that time waits with its countdown intact and starts when the route ends.
  s_input_override = buttons;
  // Two samples unless the request says otherwise. 0 or less starts no countdown and holds the
  // word. The count applies to the pad word only: the sticks set below stay forced after it has
  // run out.
  s_input_frames = json_get_int(req, "frames", 2);
  read_sticks(req);
  reply_ok(id);
}

void cmd_set_input(int32_t id, const char* req) {
  uint32_t buttons = 0;
  if (!get_hex(req, "buttons", &buttons)) return reply_error(id, "missing buttons");
  s_input_override = int32_t(buttons);
  // No countdown, so the word holds until the next press, set_input, clear_input or route start. A
  // count left over from an earlier press would otherwise end it early.
  s_input_frames = 0;
  read_sticks(req);
  reply_ok(id);
}

void cmd_clear_input(int32_t id, const char*) {
  // Stops a playing route but leaves s_input_route_count alone, so input_route_start can play the
  // same steps again. input_route_clear is the one that drops the steps, and it leaves a forced
  // pad word or stick in place.
  s_input_route_active = 0;
  s_input_route_index = 0;
  s_input_route_remaining = 0;
  s_input_override = -1;
  s_input_frames = 0;
  s_axis_override = 0;
  for (uint8_t& b : s_axis_st) b = 128;
  reply_ok(id);
}

void cmd_pad_status(int32_t id, const char*) {
  ReplyText r(1024);
  if (!r.ok()) return reply_error(id, "oom");
  // The top-level pad field repeats the buttons of slot 0, which also appear under slot0 with the
  // connection, analog and stick values.
  const int b0 = sio_get_pad_buttons_slot(0);
  r.add("{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\"", id, unsigned(b0 & 0xFFFF));
  for (int slot = 0; slot < 2; ++slot) {
    uint8_t st[4] = {};
    sio_get_pad_sticks(slot, st);
    r.add(",\"slot%d\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"sticks\":[%u,%u,%u,%u]}", slot,
          unsigned(sio_get_pad_buttons_slot(slot) & 0xFFFF), tf(sio_get_pad_connected(slot) != 0),
          tf(sio_get_pad_analog(slot) != 0), st[0], st[1], st[2], st[3]);
  }
  // These are the stored requests, not what the pads report: override is decimal with -1 for none,
  // and the axes mean something only if override_axes_valid is true.
  r.add(",\"override\":%d,\"override_frames\":%d,\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%s}",
        s_input_override, s_input_frames, s_axis_st[0], s_axis_st[1], s_axis_st[2], s_axis_st[3],
        tf(s_axis_override != 0));
  r.send();
}

void cmd_input_route_clear(int32_t id, const char*) {
  s_input_route_active = 0;
  s_input_route_count = 0;
  s_input_route_index = 0;
  s_input_route_remaining = 0;
  reply_ok(id);
}

void cmd_input_route_append(int32_t id, const char* req) {
  // Steps can be added only while nothing plays, so the route cannot grow under the playback.
  // After it ends, new steps go behind the old ones and the next start plays them all from the
  // first.
  if (s_input_route_active) return reply_error(id, "input route is active");
  const int32_t frames = json_get_int(req, "frames", 0);
  if (frames <= 0) return reply_error(id, "frames must be positive");
  const int32_t buttons = json_get_int(req, "buttons", -1);
  if (buttons < 0 || buttons > 0xFFFF) return reply_error(id, "buttons must be a 16-bit pad word");
  if (s_input_route_count >= kRouteSteps) return reply_error(id, "input route is full");
  s_input_route[s_input_route_count++] = {frames, uint16_t(buttons)};
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u}", id, s_input_route_count);
}

void cmd_input_route_start(int32_t id, const char*) {
  if (s_input_route_count == 0) return reply_error(id, "input route is empty");
  // Drops any forced word and sticks. The stick getter knows nothing of routes, so an old stick
  // override would otherwise be mixed into the played frames.
  s_input_override = -1;
  s_input_frames = 0;
  s_axis_override = 0;
  s_input_route_index = 0;
  // The countdown must be loaded before the first sample. The empty check above guarantees that
  // step 0 exists, and append that its frames are at least 1.
  s_input_route_remaining = s_input_route[0].frames;
  s_input_route_active = 1;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%llu}", id, s_input_route_count,
                        (unsigned long long)s_frame_count);
}

void cmd_input_route_stop(int32_t id, const char*) {
  // The index is kept, so input_route_status still shows where the route was halted. There is no
  // resume: start goes back to step 0.
  s_input_route_active = 0;
  s_input_route_remaining = 0;
  reply_ok(id);
}

void cmd_input_route_status(int32_t id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%u}", id,
                        tf(s_input_route_active != 0), s_input_route_count, s_input_route_index,
                        unsigned(s_input_route_remaining));
}

}  // namespace

// Names as the client sends them, each with its handler; the handlers are local to this file and
// are reached through this table. read_ram and dump_ram share one handler. The null pair marks the
// end and must stay last.
const DebugCommand g_debug_control_commands[] = {
    {"ping", cmd_ping},
    {"frame", cmd_frame},
    {"quit", cmd_quit},
    {"pause", cmd_pause},
    {"continue", cmd_continue},
    {"step", cmd_step},
    {"run_to_frame", cmd_run_to_frame},
    {"synth_recurse", cmd_synth_recurse},
    {"get_registers", cmd_get_registers},
    {"read_ram", cmd_read_ram},
    {"dump_ram", cmd_read_ram},
    {"mem_words", cmd_mem_words},
    {"write_ram", cmd_write_ram},
    {"bios_info", cmd_bios_info},
    {"kernel_bless", cmd_kernel_bless},
    {"game_options", cmd_game_options},
    {"xlate", cmd_xlate},
    {"latency", cmd_latency},
    {"savestate", cmd_savestate},
    {"savestate_status", cmd_savestate_status},
    {"turbo", cmd_turbo},
    {"turbo_state", cmd_turbo_state},
    {"press", cmd_press},
    {"set_input", cmd_set_input},
    {"clear_input", cmd_clear_input},
    {"pad_status", cmd_pad_status},
    {"input_route_clear", cmd_input_route_clear},
    {"input_route_append", cmd_input_route_append},
    {"input_route_start", cmd_input_route_start},
    {"input_route_stop", cmd_input_route_stop},
    {"input_route_status", cmd_input_route_status},
    {nullptr, nullptr},
};

// A playing route takes priority over a forced word. With steps of 2 frames of A and 1 frame of B,
// the calls return A, A, B; the third call also ends the route, and the fourth falls through to
// s_input_override. Each call uses up one sample, so a second call in the same frame would shorten
// the timing.
int32_t debug_server_get_input_override() {
  if (s_input_route_active && s_input_route_index < s_input_route_count) {
    // Taken before the countdown moves, because the lines below may already step to the next entry
    // or end the route.
    const int32_t result = s_input_route[s_input_route_index].buttons;
    if (s_input_route_remaining != 0 && --s_input_route_remaining == 0) {
      if (++s_input_route_index < s_input_route_count)
        s_input_route_remaining = s_input_route[s_input_route_index].frames;
      else
        s_input_route_active = 0;
    }
    return result;
  }
  const int32_t result = s_input_override;
  if (result >= 0 && s_input_frames > 0) {
    // On the last sample the override is removed while result still holds the word. With frames =
    // 2 the calls return the word, the word, then -1.
    if (s_input_frames == 1) s_input_override = -1;
    --s_input_frames;
  }
  return result;
}

int32_t debug_server_get_axis_override(uint32_t* out) {
  // Unlike the pad word, the sticks have no countdown: reading them changes nothing, and they stay
  // until a command switches them off.
  if (s_axis_override != 1) return 0;
  if (out)
    *out = uint32_t(s_axis_st[0]) | uint32_t(s_axis_st[1]) << 8 | uint32_t(s_axis_st[2]) << 16 |
           uint32_t(s_axis_st[3]) << 24;
  return 1;
}

int32_t debug_server_turbo_enabled() { return s_turbo_enabled != 0 ? 1 : 0; }

bool debug_control_take_quit() {
  // Reads and clears in one step, so one quit command is reported to the caller exactly once.
  const bool q = s_quit_requested;
  s_quit_requested = false;
  return q;
}

void debug_control_reset_for_test() {
  s_input_override = -1;
  s_input_frames = 0;
  s_axis_override = 0;
  for (uint8_t& b : s_axis_st) b = 128;
  // The step array itself is not wiped; with a count of 0 none of its entries can be played.
  s_input_route_count = 0;
  s_input_route_active = 0;
  s_input_route_index = 0;
  s_input_route_remaining = 0;
  s_turbo_enabled = 0;
  s_quit_requested = false;
}
