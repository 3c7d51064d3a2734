// SPU, audio, timer and interrupt commands: the SPU's registers, voices,
// sound RAM and event log, the audio tracer's taps and events (with a WAV
// export of a tap), the root counters, the interrupt controller, the I_MASK
// write history, the cycles until the next device event and the BIOS
// kernel's event control blocks read from guest RAM. Only spu_events_reset
// (clears the SPU log) and audio_wav (writes a file) change anything.
#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/timers.h"
#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "debug/debug_sound.h"
#include "devices/dma.h"
#include "devices/sio.h"
#include "disc/audio_trace.h"
#include "disc/cdrom.h"
#include "disc/spu.h"
#include "host/host_audio_output.h"
#include "host/host_loop.h"
#include "platform/exe_path.h"

// Stays null until debug_sound_on_server_start allocates it, and also if that allocation fails, so
// check it before indexing.
EvcbSnapshot* s_evcb_ring = nullptr;
// Counts snapshots rather than naming a slot: snapshot s is in slot s % kEvcbRingSize, and the
// newest is number s_evcb_ring_seq - 1.
uint64_t s_evcb_ring_seq = 0;
uint64_t s_evcb_ring_entry_count = 0;
uint64_t s_evcb_ring_exit_count = 0;
uint64_t s_evcb_unwound_count = 0;
int32_t s_evcb_pending_active = 0;

namespace {

using namespace debug_reply;
using ull = unsigned long long;

// Sends its fixed text directly, since the ReplyText buffer may be the very thing that could not
// be allocated.
void reply_alloc(int32_t id) { debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"alloc\"}", id); }

// Holds the host audio device's lock for its lifetime, so the SDL audio
// thread does not append to the tracer's taps while a command reads them.
class AudioLock {
 public:
  // Keeps its own copy of the device id, so the destructor unlocks the device that was locked even
  // if the global changes meanwhile. An id of 0 means no device is open, and then nothing is
  // locked.
  AudioLock() : dev_(sdl_audio_device) {
    if (dev_) SDL_LockAudioDevice(dev_);
  }
  ~AudioLock() {
    if (dev_) SDL_UnlockAudioDevice(dev_);
  }
  // A copy would unlock the device a second time, so copying is ruled out.
  AudioLock(const AudioLock&) = delete;
  AudioLock& operator=(const AudioLock&) = delete;

 private:
  SDL_AudioDeviceID dev_;
};

// k is unsigned, so one upper bound is enough. A new kind needs both a name in the array and a
// higher limit.
const char* spu_kind_name(uint8_t k) {
  static const char* const names[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
  return k <= 5 ? names[k] : "?";
}
// The position in the array is the event's type number, so names must not be reordered, and the
// limit of 10 must grow with the list.
const char* audio_kind_name(uint16_t k) {
  static const char* const names[] = {"?",    "REG",    "RENDER",  "SKIP",    "UNDERRUN", "MUTE",
                                      "UNMUTE", "CD_PUSH", "DMA", "XA_ZERO", "SINK_DROP"};
  return k <= 10 ? names[k] : "?";
}

// Builds the word from single bytes, lowest address in the lowest bits, so the address need not be
// aligned: bytes 78 56 34 12 give 0x12345678.
uint32_t read_guest_word(uint32_t addr) {
  return psx_read_byte(addr) | psx_read_byte(addr + 1) << 8 | psx_read_byte(addr + 2) << 16 |
         psx_read_byte(addr + 3) << 24;
}

// Combines two separate SPU queries. The voice masks are cut to 24 bits, one for each voice, and
// the addresses to 20, so each fits the hex width it is printed with. Some keys differ from their
// fields: cd_frames, for example, carries cd_fill.
void cmd_spu_status(int32_t id, const char*) {
  SpuDebugInfo d{};
  SpuGlobalState g{};
  spu_debug_info(&d);
  spu_get_global_state(&g);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,"
      "\"cd_l\":%d,\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,"
      "\"last_peak\":%d,\"peak\":%d,\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,"
      "\"cd_underflow_frames\":%llu,\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
      "\"irq_flag\":%u,\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,\"reverb_mbase\":\"0x%05X\","
      "\"reverb_cur\":\"0x%05X\",\"capture_pos\":\"0x%03X\",\"noise_lfsr\":\"0x%04X\","
      "\"sweep_l_mask\":\"0x%06X\",\"sweep_r_mask\":\"0x%06X\",\"sweep_main\":%u}",
      id, unsigned(d.ctrl), d.active_mask & 0xFFFFFFu, int(d.main_l), int(d.main_r), int(d.cd_vol_l),
      int(d.cd_vol_r), d.key_on_count, ull(d.render_frames), ull(d.nonzero_frames), int(d.last_peak), int(d.peak),
      d.cd_fill, ull(d.cd_pushed), ull(d.cd_overflow), ull(d.cd_underflow), g.pmon & 0xFFFFFFu,
      g.non & 0xFFFFFFu, g.eon & 0xFFFFFFu, g.endx & 0xFFFFFFu, unsigned(g.irq_flag), g.irq_addr & 0xFFFFFu,
      unsigned(g.reverb_enable), g.reverb_base & 0xFFFFFu, g.reverb_cur & 0xFFFFFu, g.capture_pos & 0xFFFu,
      unsigned(g.noise_lfsr), g.sweep_mask_l & 0xFFFFFFu, g.sweep_mask_r & 0xFFFFFFu, unsigned(g.sweep_main));
}

void cmd_spu_voices(int32_t id, const char*) {
  // One voice takes fewer than 400 characters, so 24 of them stay below 9600 and leave ample room
  // for the header. Recheck this size when adding fields.
  ReplyText r(16384);
  if (!r.ok()) return reply_alloc(id);
  SpuGlobalState g{};
  spu_get_global_state(&g);
  r.add("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\",\"kon\":\"0x%06X\","
        "\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
        "\"active_mask\":\"0x%06X\",\"voices\":[",
        id, unsigned(g.ctrl), unsigned(g.main_vol_l), unsigned(g.main_vol_r), g.kon & 0xFFFFFFu,
        g.koff & 0xFFFFFFu, g.pmon & 0xFFFFFFu, g.non & 0xFFFFFFu, g.eon & 0xFFFFFFu, g.endx & 0xFFFFFFu,
        g.active_mask & 0xFFFFFFu);
  for (int v = 0; v < 24; ++v) {
    SpuVoiceState s{};
    spu_get_voice_state(v, &s);
    // The start and loop registers hold addresses in units of 8 bytes, hence the multiplication:
    // 0x0200 prints as 0x01000. The loop address comes from regs[7], out of sequence. The key
    // "phase" is the low half of the pitch counter, while the envelope's phase is "env_phase".
    // Narrowing the level to 16 bits keeps a negative one to four hex digits.
    r.add("%s{\"v\":%d,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\","
          "\"start\":\"0x%05X\",\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\","
          "\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%d,"
          "\"phase\":\"0x%04X\",\"env\":\"0x%04X\",\"env_phase\":%d,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
          v ? "," : "", v, s.active, unsigned(s.regs[0]), unsigned(s.regs[1]), unsigned(s.regs[2]),
          unsigned(s.regs[3]) * 8u, unsigned(s.regs[7]) * 8u, unsigned(s.regs[4]), unsigned(s.regs[5]),
          s.address, s.repeat_address, unsigned(s.block_flags), s.position, s.pitch_counter & 0xFFFFu,
          unsigned(uint16_t(s.level)), int(s.phase), int(s.cur_vol_l), int(s.cur_vol_r));
  }
  r.add("]}");
  r.send();
}

void cmd_spu_ram(int32_t id, const char* req) {
  const uint32_t addr = uint32_t(json_get_int(req, "addr", 0));
  // The upper limit equals the size of the local array, so raising it means enlarging the array
  // and the reply buffer too.
  const uint32_t len = uint32_t(clamp_i(json_get_int(req, "len", 16), 1, 4096));
  uint8_t bytes[4096];
  // n is the number of bytes the SPU handed back. The reply reports this as len, so it can differ
  // from the length requested.
  const uint32_t n = spu_ram_peek(addr, bytes, len);
  // Two hex digits for each byte, plus 128 characters for the header and the closing text.
  ReplyText r(2 * 4096 + 128);
  if (!r.ok()) return reply_alloc(id);
  r.add("{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"", id, addr, n);
  for (uint32_t i = 0; i < n; ++i) r.add("%02X", unsigned(bytes[i]));
  r.add("\"}");
  r.send();
}

// Copies the events to a heap array first, then formats them. From here on, each way out must free
// that array.
void cmd_spu_events(int32_t id, const char* req) {
  const uint32_t count = uint32_t(clamp_i(json_get_int(req, "count", 256), 1, 4096));
  auto* ev = static_cast<SpuEvent*>(std::malloc(count * sizeof(SpuEvent)));
  if (!ev) return reply_alloc(id);
  const uint32_t n = spu_event_get(ev, count);
  // Allows 256 characters for each event and one more share for the header, so an empty log still
  // gets a usable buffer.
  ReplyText r((size_t(n) + 1) * 256);
  if (!r.ok()) {
    std::free(ev);
    return reply_alloc(id);
  }
  r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id, ull(spu_event_total()), n);
  for (uint32_t i = 0; i < n; ++i) {
    // The two ADSR registers are packed into one word, low register in the low half: 0x1FC080FF
    // prints as adsr_lo 0x80FF and adsr_hi 0x1FC0.
    const SpuEvent& e = ev[i];
    r.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"v\":%d,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
          "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
          i ? "," : "", ull(e.seq), e.frame, spu_kind_name(e.type), int(e.voice), unsigned(e.pitch), e.value,
          e.adsr & 0xFFFFu, e.adsr >> 16, unsigned(e.vol_l), unsigned(e.vol_r));
  }
  r.add("]}");
  // The events are already formatted into r, so the array can go before the reply is sent.
  std::free(ev);
  r.send();
}

void cmd_spu_events_reset(int32_t id, const char*) {
  spu_event_reset();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void cmd_audio_stats(int32_t id, const char*) {
  AudioTraceStats s{};
  {
    // The inner block releases the lock before the reply is formatted and sent. SDL's audio
    // callback waits while the device is locked, so a slow client must not be able to prolong
    // that.
    AudioLock lock;
    audio_trace_get_stats(&s);
  }
  // Starting from zero gives every field a defined value, even one that the call might leave
  // unset.
  double fill = 0, target = 0, corr = 0;
  uint64_t under = 0, drops = 0;
  int legacy = 0, rate = 0;
  const int active = psx_audio_out_stats(&fill, &target, &under, &drops, &corr, &legacy, &rate);
  // Tap numbers are fixed by position: 0 spu_out, 1 cd_in, 2 host. The same numbers select the
  // rate here and the tap in audio_wav. The reply has two underrun counts: the outer one is from
  // the tracer and the one under "out" is from the host output.
  const AudioTraceTapStats* t = s.taps;
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"taps\":[{\"name\":\"spu_out\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,"
      "\"peak\":%d,\"rate\":%u},{\"name\":\"cd_in\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,"
      "\"peak\":%d,\"rate\":%u},{\"name\":\"host\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,"
      "\"peak\":%d,\"rate\":%u}],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,"
      "\"queue_hiwater\":%u,\"queue_lowater\":%u,\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,"
      "\"out\":{\"active\":%d,\"mode\":\"%s\",\"host_rate\":%d,\"fill_ms\":%.1f,\"target_ms\":%.1f,"
      "\"underruns\":%llu,\"overflow_drops\":%llu,\"correction\":%.5f}}",
      id, ull(t[0].frames), ull(t[0].nonzero), ull(t[0].loud), t[0].peak, unsigned(audio_trace_tap_rate(0)),
      ull(t[1].frames), ull(t[1].nonzero), ull(t[1].loud), t[1].peak, unsigned(audio_trace_tap_rate(1)),
      ull(t[2].frames), ull(t[2].nonzero), ull(t[2].loud), t[2].peak, unsigned(audio_trace_tap_rate(2)),
      ull(s.pump_calls), ull(s.pump_skips), ull(s.underruns), s.queue_high_water, s.queue_low_water,
      ull(s.mutes), ull(s.unmutes), ull(s.events_total), active, legacy ? "legacy-push" : "bridge-pull", rate,
      fill, target, ull(under), ull(drops), corr);
}

// A 64-bit number field (automatic base), signed or unsigned as read.
bool get_i64(const char* req, const char* key, int64_t* out) {
  char b[32];
  // A missing key leaves *out alone, so the caller's default survives.
  if (!json_get_str(req, key, b, sizeof b)) return false;
  *out = std::strtoll(b, nullptr, 0);
  return true;
}

// Checks the path, reads the optional range, exports under the audio lock and then reports the
// frames written.
void cmd_audio_wav(int32_t id, const char* req) {
  char path[512];
  if (!json_get_str(req, "path", path, sizeof path))
    return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"missing path\"}", id);
  std::filesystem::path resolved;
  std::string error;
  // Runs before the lock is taken and before any file is written, so a refused path ends the
  // command without side effects.
  if (!debug_server_confine_path(path, &resolved, &error)) return debug_server_reply_path_error(id, path, error);
  const int tap = json_get_int(req, "tap", 0);
  // Signed, so that -1 can stand for an absent start and reach the export unchanged.
  int64_t start = -1;
  uint64_t count = 0;
  get_i64(req, "start", &start);
  get_num(req, "count", &count);
  // Kept in a named string because the export receives only its c_str() pointer, which must stay
  // valid for the whole call. Building it here also keeps that work out of the locked block.
  const std::string dir = debug_sound_out_dir();
  int64_t frames;
  uint64_t total;
  {
    // Covers both calls, so the exported frames and the tap's total belong to the same moment. The
    // lock is held while the file is written, so a long export delays the audio callback.
    AudioLock lock;
    frames = audio_trace_dump_wav_confined(tap, dir.c_str(), path, start, count);
    total = audio_trace_tap_total(tap);
  }
  // Only a negative result is a failure; a result of zero frames is answered as success.
  if (frames < 0)
    return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"dump failed (bad tap/path or empty ring)\"}", id);
  // The path is echoed inside a JSON string, where a raw quote or backslash would break the reply.
  char esc[kJsonEscapeSize];
  json_escape_string(esc, path);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%lld,\"rate\":%u,\"tap_total\":%llu,\"path\":\"%s\"}",
                        id, tap, static_cast<long long>(frames), unsigned(audio_trace_tap_rate(tap)), ull(total), esc);
}

// Works like cmd_spu_events, with a limit of 8192 events: copy to the heap, format, free, send.
void cmd_audio_events(int32_t id, const char* req) {
  const uint32_t count = uint32_t(clamp_i(json_get_int(req, "count", 256), 1, 8192));
  auto* ev = static_cast<AudioTraceEvent*>(std::malloc(count * sizeof(AudioTraceEvent)));
  if (!ev) return reply_alloc(id);
  const uint32_t n = audio_trace_events_get(ev, count);
  // An event needs about 130 characters even with its numbers at full width, so 192 leaves a
  // margin. The largest request takes 8192 * 192 + 256 = 1573120 bytes.
  ReplyText r(size_t(n) * 192 + 256);
  if (!r.ok()) {
    std::free(ev);
    return reply_alloc(id);
  }
  r.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id, ull(audio_trace_events_total()), n);
  for (uint32_t i = 0; i < n; ++i) {
    const AudioTraceEvent& e = ev[i];
    r.add("%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%u,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}", i ? "," : "",
          ull(e.seq), ull(e.tap0_frames), e.frame, audio_kind_name(e.type), e.value, e.extra);
  }
  r.add("]}");
  std::free(ev);
  r.send();
}

void cmd_timers_state(int32_t id, const char*) {
  // These arrays start uninitialised, so the snapshot call has to fill all three channels of each.
  // The toggle values are reported as irq_line.
  uint16_t count[3], target[3];
  uint32_t mode[3], toggle[3], frac[3];
  timers_get_snapshot(count, mode, target, toggle, frac);
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"timers\":[{\"ch\":0,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,"
      "\"frac\":%u},{\"ch\":1,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,\"frac\":%u},"
      "{\"ch\":2,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,\"frac\":%u}]}",
      id, unsigned(count[0]), mode[0], unsigned(target[0]), int(toggle[0]), frac[0], unsigned(count[1]), mode[1],
      unsigned(target[1]), int(toggle[1]), frac[1], unsigned(count[2]), mode[2], unsigned(target[2]),
      int(toggle[2]), frac[2]);
}

void cmd_irq_state(int32_t id, const char*) {
  // Register 12 of coprocessor 0 is the status register. Without a CPU it reads as 0, which the
  // reply does not distinguish from a real zero.
  const uint32_t sr = debug_cpu_ptr ? debug_cpu_ptr->cop0[12] : 0;
  // The CPU takes a hardware interrupt only if pending is nonzero and both IEc (bit 0) and IM2
  // (bit 10) are set. With i_stat 0x05 and i_mask 0x04, pending is 0x04. BEV is bit 22, so a
  // status of 0x00400401 shows all three flags as 1.
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
      "\"cop0_sr\":\"0x%08X\",\"IEc\":%d,\"IM2\":%d,\"BEV\":%d,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\"}",
      id, i_stat, i_mask, i_stat & i_mask, sr, int(sr & 1), int((sr >> 10) & 1), int((sr >> 22) & 1),
      dma_get_dpcr(), dma_get_dicr());
}

void cmd_imask_trace(int32_t id, const char* req) {
  // Only the lower limit is set here; the upper one follows from the minimum with the ring size
  // below.
  const int32_t count = std::max(json_get_int(req, "count", 64), 1);
  // The filter applies to the records already chosen, so count can be higher than the number of
  // entries sent: 64 chosen records with two bit-7 clears give count 64 and two entries.
  const bool only_b7c = json_get_int(req, "only_b7c", 0) != 0;
  int32_t idx = 0;
  uint32_t total = 0;
  const PsxImaskTraceRecord* ring = memory_get_imask_trace(&idx, &total);
  const uint32_t n = std::min({uint32_t(count), total, PSX_IMASK_TRACE_SIZE});
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"bit7_sets\":%d,\"bit7_clears\":%d,\"total\":%d,\"count\":%d,\"entries\":[",
                        id, int(memory_get_imask_bit7_set_count()), int(memory_get_imask_bit7_clear_count()),
                        int(total), int(n));
  bool first = true;
  for (uint32_t k = 0; ring && k < n; ++k) {
    // idx is taken as the next slot to write, so the last n records end just before it. Adding the
    // ring size before subtracting n avoids unsigned wraparound.
    const PsxImaskTraceRecord& e = ring[(uint32_t(idx) + PSX_IMASK_TRACE_SIZE - n + k) % PSX_IMASK_TRACE_SIZE];
    if (only_b7c && !e.bit7_clear) continue;
    // A flag decides on the comma, because the first record sent need not be the first one
    // visited.
    if (!first) debug_server_send_line(",");
    first = false;
    debug_server_send_fmt("{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%d,"
                          "\"b7s\":%d,\"b7c\":%d,\"exc\":%d}",
                          e.old_mask, e.new_mask, e.func, e.store_pc, int(e.width), int(e.bit7_set),
                          int(e.bit7_clear), int(e.in_exception));
  }
  debug_server_send_line("]}");
}

// Each device is asked with the current i_mask. The combined figure comes from its own call and is
// not a minimum worked out here, so the two can be compared.
void cmd_cycles_to_next_event(int32_t id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"cycles_to_next_event\":%u,\"timers\":%u,"
      "\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
      id, i_stat, i_mask, cycles_to_next_event(), timers_cycles_to_irq(i_mask), cdrom_cycles_to_irq(i_mask),
      dma_cycles_to_irq(i_mask), sio_cycles_to_irq(i_mask));
}

// Reads only counters and constants, so it also answers when the ring has not been allocated.
void cmd_evcb_walk_stats(int32_t id, const char*) {
  debug_server_send_fmt(
      "{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"unwound_count\":%llu,"
      "\"pending_active\":%d,\"ring_cap\":%d,\"max_entries\":%d}",
      id, ull(s_evcb_ring_seq), ull(s_evcb_ring_entry_count), ull(s_evcb_ring_exit_count), ull(s_evcb_unwound_count),
      s_evcb_pending_active, int(kEvcbRingSize), int(kEvcbMaxEntries));
}

void cmd_evcb_walk_dump(int32_t id, const char* req) {
  if (!s_evcb_ring)
    return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, "evcb ring not allocated");
  const uint64_t count = uint64_t(clamp_i(json_get_int(req, "count", 8), 1, int32_t(kEvcbRingSize)));
  // The limits keep the start from going below zero and keep it within the snapshots still held:
  // with ten taken and count 8, numbers 2 to 9 are sent, provided the ring holds that many.
  const uint64_t shown = std::min({s_evcb_ring_seq, uint64_t(kEvcbRingSize), count});
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entry_count\":%llu,\"exit_count\":%llu,\"shown\":%d,"
                        "\"snapshots\":[",
                        id, ull(s_evcb_ring_seq), ull(s_evcb_ring_entry_count), ull(s_evcb_ring_exit_count),
                        int(shown));
  for (uint64_t s = s_evcb_ring_seq - shown; s < s_evcb_ring_seq; ++s) {
    if (s != s_evcb_ring_seq - shown) debug_server_send_line(",");
    emit_evcb_snapshot_json(s_evcb_ring[s % kEvcbRingSize]);
  }
  debug_server_send_line("]}");
}

// Captures the current state into a local snapshot, so it needs no ring and leaves the counters
// unchanged. Its seq is printed as 18446744073709551615, the marker set by debug_evcb_capture.
void cmd_evcb_snapshot(int32_t id, const char*) {
  if (!debug_cpu_ptr) return debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, "no cpu ptr");
  EvcbSnapshot s{};
  debug_evcb_capture(&s, debug_cpu_ptr);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
  emit_evcb_snapshot_json(s);
  debug_server_send_line("}");
}

}  // namespace

// Only builds the path, next to the executable; it does not create the directory.
std::string debug_sound_out_dir() {
  const std::filesystem::path exe = platform::executable_path();
  return (exe.parent_path() / "debug_out").string();
}

// Needs a valid cpu pointer, which it reads without a check. It overwrites the whole snapshot, so
// fields such as tag must be set after the call and not before.
void debug_evcb_capture(EvcbSnapshot* s, const CPUState* cpu) {
  *s = EvcbSnapshot{};
  // All bits set means no sequence number has been assigned; a caller that stores the snapshot in
  // the ring has to fill in its own.
  s->seq = ~0ull;
  s->fn_entry_seq = ~0ull;
  s->evcb_base = read_guest_word(0x120);
  s->evcb_total_bytes = read_guest_word(0x124);
  // By the MIPS calling convention registers 4 and 5 are a0 and a1, the first two arguments, and
  // register 2 is v0, the return value.
  s->a0 = cpu->gpr[4];
  s->a1 = cpu->gpr[5];
  s->v0 = cpu->gpr[2];
  s->counter_7514 = read_guest_word(0x7514);
  s->flag_755A = psx_read_byte(0x755A);
  s->flag_75C0 = read_guest_word(0x75C0);
  s->frame = uint32_t(s_frame_count);
  // A record is 28 bytes and a partial one at the end is dropped: 448 bytes give 16 entries. 923
  // is the largest size that still gives 32, as 33 * 28 = 924, and from there on the cap applies.
  s->entry_count = s->evcb_total_bytes > 923 ? kEvcbMaxEntries : s->evcb_total_bytes / 28;
  // The base is masked to the 2 MiB of RAM and the walk stops at its end, so
  // a corrupt pointer or size never reads outside RAM.
  const uint32_t base = s->evcb_base & 0x1FFFFF;
  for (uint32_t i = 0; i < s->entry_count; ++i) {
    // Masking turns a pointer such as 0x8000E028 into 0x00E028. The test covers the whole record:
    // at 0x1FFFF0 it would end at 0x20000C, so the walk stops. entry_count is not reduced then,
    // and the entries not read keep their initial values.
    const uint32_t at = base + 28 * i;
    if (at + 28 > 0x200000) break;
    // Takes the first five words of each record, 20 of its 28 bytes, in the order
    // emit_evcb_snapshot_json prints them.
    for (uint32_t w = 0; w < 5; ++w) s->entries[i][w] = read_guest_word(at + 4 * w);
  }
}

// Sends the header and then each entry in its own call, without a comma around the snapshot; the
// caller separates snapshots.
void emit_evcb_snapshot_json(const EvcbSnapshot& s) {
  debug_server_send_fmt(
      "{\"seq\":%llu,\"fn_entry_seq\":%llu,\"tag\":\"%s\",\"evcb_base\":\"0x%08X\",\"evcb_total_bytes\":%u,"
      "\"entry_count\":%u,\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"v0\":\"0x%08X\",\"counter_7514\":%u,"
      "\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\",\"frame\":%u,\"entries\":[",
      ull(s.seq), ull(s.fn_entry_seq), s.tag ? "exit" : "entry", s.evcb_base, s.evcb_total_bytes, s.entry_count,
      s.a0, s.a1, s.v0, s.counter_7514, s.flag_755A, s.flag_75C0, s.frame);
  // Limits the count again, because a snapshot from the ring may not have gone through the cap in
  // debug_evcb_capture. The header still shows the stored entry_count.
  const uint32_t n = std::min(s.entry_count, kEvcbMaxEntries);
  for (uint32_t i = 0; i < n; ++i) {
    if (i) debug_server_send_line(",");
    debug_server_send_fmt("{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
                          "\"fhandler\":\"0x%08X\"}",
                          i, s.entries[i][0], s.entries[i][1], s.entries[i][2], s.entries[i][3], s.entries[i][4]);
  }
  debug_server_send_line("]}");
}

// Can run again on a restart: the ring's memory is kept, and zeroing the counters puts the old
// snapshots out of reach of the dump. If calloc fails the pointer stays null, and the next start
// tries again.
void debug_sound_on_server_start() {
  if (!s_evcb_ring) s_evcb_ring = static_cast<EvcbSnapshot*>(std::calloc(kEvcbRingSize, sizeof(EvcbSnapshot)));
  s_evcb_ring_seq = s_evcb_ring_entry_count = s_evcb_ring_exit_count = s_evcb_unwound_count = 0;
  s_evcb_pending_active = 0;
}

// Ends with a null pair in place of a length. Each handler takes the request id and the request
// text, and those without parameters ignore the text.
const DebugCommand g_debug_sound_commands[] = {
    {"spu_status", cmd_spu_status},
    {"spu_voices", cmd_spu_voices},
    {"spu_ram", cmd_spu_ram},
    {"spu_events", cmd_spu_events},
    {"spu_events_reset", cmd_spu_events_reset},
    {"audio_stats", cmd_audio_stats},
    {"audio_wav", cmd_audio_wav},
    {"audio_events", cmd_audio_events},
    {"timers_state", cmd_timers_state},
    {"irq_state", cmd_irq_state},
    {"imask_trace", cmd_imask_trace},
    {"cycles_to_next_event", cmd_cycles_to_next_event},
    {"evcb_walk_stats", cmd_evcb_walk_stats},
    {"evcb_walk_dump", cmd_evcb_walk_dump},
    {"evcb_snapshot", cmd_evcb_snapshot},
    {nullptr, nullptr},
};
