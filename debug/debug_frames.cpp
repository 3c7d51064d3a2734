// Frame recording: the per-frame hook that fills the history, display and
// fingerprint rings, the one-frame memory-access recorder and its dumps,
// read_frame_ram over the recorded snapshots, the event-ring commands, the
// freeze check and the starvation ring.
#include "debug/debug_frames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cpu_state.h"
#include "core/dirty_ram_interp.h"
#include "core/event_ring.h"
#include "core/frame_fingerprint.h"
#include "core/interpreter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/starvation_ring.h"
#include "core/traps.h"
#include "debug/debug_dispatch.h"
#include "debug/debug_reply.h"
#include "debug/debug_server.h"
#include "devices/sio.h"
#include "gpu/gpu.h"
#include "host/host_loop.h"
#include "host/host_present.h"
#include "host/png_writer.h"
#include "platform/atomic_file.h"
#include "platform/exe_path.h"
#include "render/gpu_gl_renderer.h"

// Ring indexed by frame number modulo kFrameHistorySize. It stays null until
// debug_frames_on_server_start allocates it, so readers check for null first.
FrameHistoryRecord* s_frame_history = nullptr;
// One past the newest frame counted. FMV-quiet frames raise it without writing a slot, so a number
// below it does not prove that the frame was recorded; readers also compare the slot's own frame
// field.
uint64_t s_history_count = 0;
// Base addresses of up to four 128-byte guest memory regions copied into each history record; a
// zero address is never captured.
uint32_t s_snapshot_addrs[4] = {};
int32_t s_snapshot_active[4] = {};
DisplayRingEntry s_disp_ring[kDisplayRingSize] = {};
// Single heap block behind the pixel and VRAM pointers of all s_disp_ring entries. Freeing it
// leaves those pointers dangling, so the entries must be cleared along with it.
uint8_t* s_disp_ring_px = nullptr;
FingerprintRecord* s_fp_ring = nullptr;
// Next fingerprint slot to write, wrapping at kFingerprintRingSize, while s_fp_total keeps the
// unwrapped number of records.
uint32_t s_fp_head = 0;
uint64_t s_fp_total = 0;
// Frame whose memory accesses are being collected, or -1 when nothing is armed. It keeps its value
// after the frame ends, so the dump commands can report which frame the buffer belongs to.
int64_t s_rec_frame = -1;
uint32_t s_rec_count = 0;
// Accesses of the armed frame that came after the buffer was full; they are counted but not
// stored.
uint32_t s_rec_overflow = 0;
uint32_t s_rwatch_lo = 0, s_rwatch_hi = 0;

namespace {

using namespace debug_reply;
using ull = unsigned long long;

FrameRecorderEntry* s_rec_buf = nullptr;
int s_display_ring_on = -1;  // -1 until PSX_DISPLAY_RING is read

// The index is the kind code passed to debug_frames_record_access, so the order of the names
// matters: cmd_record_reads_dump relies on 3 being "mmior". Codes above 4 give "?" instead of
// reading past the table.
const char* rec_kind_name(uint8_t k) {
  static const char* const names[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
  return k <= 4 ? names[k] : "?";
}

// Reads the environment once and caches the answer in s_display_ring_on. The ring is on by
// default: only a value whose first character is '0' turns it off, while an unset or empty
// variable leaves it on.
bool display_ring_enabled() {
  if (s_display_ring_on < 0) {
    const char* v = std::getenv("PSX_DISPLAY_RING");
    s_display_ring_on = (v && v[0] == '0') ? 0 : 1;
  }
  return s_display_ring_on == 1;
}

// Allocates the pixel store on first use, so a run with the display ring off never pays for it.
// After a failed malloc the pointer stays null and the next frame tries again.
bool display_ring_store() {
  if (s_disp_ring_px) return true;
  s_disp_ring_px = static_cast<uint8_t*>(std::malloc(kDisplayRingSize * kDisplayRingEntryBytes));
  if (!s_disp_ring_px) return false;
  // Cuts the block into equal entries, each holding kDisplayRingPixels 16-bit display pixels
  // followed by its VRAM copy, hence the offset of kDisplayRingPixels * 2 bytes.
  for (uint32_t i = 0; i < kDisplayRingSize; ++i) {
    uint8_t* base = s_disp_ring_px + i * kDisplayRingEntryBytes;
    s_disp_ring[i].pixels = reinterpret_cast<uint16_t*>(base);
    s_disp_ring[i].vram = reinterpret_cast<uint16_t*>(base + kDisplayRingPixels * 2);
  }
  return true;
}

// Stores what frame f displays plus a full 1024x512 VRAM copy. The entry is marked invalid before
// anything else is checked, so a disabled or empty display leaves a slot that names the frame but
// does not pass off the previous occupant's pixels as its own.
void record_display(uint64_t f) {
  if (!display_ring_enabled() || !display_ring_store()) return;
  DisplayRingEntry& e = s_disp_ring[f % kDisplayRingSize];
  e.frame = uint32_t(f);
  e.valid = 0;
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  if (d.disabled || d.width <= 0 || d.height <= 0) return;
  // Clamps the copied area to 640x256. The clamped size is what gets stored, and it is also the
  // row stride of e.pixels: with w = 320, column 5 of row 2 lands at index 2 * 320 + 5 = 645.
  const int w = std::min(d.width, 640), h = std::min(d.height, 256);
  e.width = uint16_t(w);
  e.height = uint16_t(h);
  e.depth24 = d.depth24 != 0;
  // The renderer's framebuffer is asked first, and only for a rectangle lying wholly inside the
  // 1024x512 area. If it is not asked or returns zero, the pixels are fetched one at a time with
  // gpu_vram_peek.
  bool copied = false;
  if (d.display_x + w <= 1024 && d.display_y + h <= 512)
    copied = gl_renderer_fbo_peek(d.display_x, d.display_y, w, h, e.pixels) != 0;
  if (!copied)
    for (int row = 0; row < h; ++row)
      for (int col = 0; col < w; ++col) e.pixels[row * w + col] = gpu_vram_peek(d.display_x + col, d.display_y + row);
  if (!gl_renderer_fbo_peek(0, 0, 1024, 512, e.vram)) {
    if (const uint16_t* v = gpu_get_vram()) std::memcpy(e.vram, v, 1024 * 512 * 2);
  }
  e.valid = 1;
}

}  // namespace

// --- The per-frame hook ----------------------------------------------------------------

void debug_server_record_frame() {
  const uint64_t f = s_frame_count;
  // In FMV-quiet mode the frame is counted but nothing is captured. Both counters still move
  // together, which keeps frame numbers and ring slots aligned once recording resumes; the skipped
  // slots keep their older contents.
  if (debug_server_fmv_quiet()) {
    s_history_count = s_frame_count = f + 1;
    return;
  }
  const CPUState* cpu = debug_cpu_ptr;
  // Without a history ring or a CPU the hook returns before the counters move, so frame numbering
  // does not advance until both exist.
  if (!s_frame_history || !cpu) return;

  FrameHistoryRecord& r = s_frame_history[f % kFrameHistorySize];
  // The slot still holds a frame from one ring length ago. Clearing it makes inactive snapshot
  // regions and fields not assigned below read as zero.
  std::memset(&r, 0, sizeof r);
  r.frame = uint32_t(f);
  r.verify_pass = -1;
  std::memcpy(r.gpr, cpu->gpr, sizeof r.gpr);
  r.hi = cpu->hi;
  r.lo = cpu->lo;
  r.sr = cpu->cop0[PSX_COP0_SR];
  r.cause = cpu->cop0[PSX_COP0_CAUSE];
  r.epc = cpu->cop0[PSX_COP0_EPC];
  r.i_stat = i_stat;
  r.i_mask = i_mask;
  // These are the display values as the GPU reports them, cut to 16 bits but not clamped to
  // 640x256 as record_display does, so the two rings can show different sizes for the same frame.
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  r.disp_x = uint16_t(d.display_x);
  r.disp_y = uint16_t(d.display_y);
  r.disp_w = uint16_t(d.width);
  r.disp_h = uint16_t(d.height);
  r.disp_disabled = uint8_t(d.disabled != 0);
  r.pad_buttons = sio_get_pad_buttons();
  r.sio_stat = uint16_t(sio_peek_stat());
  r.sio_ctrl = uint16_t(sio_peek_ctrl());
  // Holds the full 64-bit frame number, whereas r.frame keeps only the low 32 bits.
  // cmd_read_frame_ram compares both to decide whether the slot belongs to the requested frame.
  r.total_dispatches = f;
  std::snprintf(r.last_func, sizeof r.last_func, "(no tracking)");
  for (int i = 0; i < 4; ++i) {
    r.snapshot_addr[i] = s_snapshot_addrs[i];
    // Copies 128 bytes through psx_read_byte, one byte at a time, for each region that is active
    // and has a nonzero address.
    if (s_snapshot_active[i] && s_snapshot_addrs[i])
      for (uint32_t b = 0; b < 128; ++b) r.snapshot[i][b] = uint8_t(psx_read_byte(s_snapshot_addrs[i] + b));
  }

  record_display(f);

  s_frame_count = s_history_count = f + 1;
  // The fingerprint is stamped f + 1, the count after this frame, so it is one higher than the
  // frame field of the history record written in the same call. The hashes and counts are the
  // running globals as they stand now.
  if (s_fp_ring) {
    s_fp_ring[s_fp_head] = {uint32_t(f + 1), g_fp_wr_hash,    g_fp_pc_hash, g_fp_write_count,    g_fp_mmio_hash,
                            g_fp_mmio_count, g_fp_sp_hash,    g_fp_sp_count, psx_get_cycle_count()};
    ++s_fp_total;
    s_fp_head = (s_fp_head + 1) % kFingerprintRingSize;
  }
}

// Appends one access if it happens during the armed frame, that is while s_frame_count still
// equals s_rec_frame. The frame hook ends the collection simply by raising the count.
void debug_frames_record_access(uint8_t kind, uint32_t addr, uint32_t val, uint32_t pc, uint32_t ra, uint64_t cyc) {
  // The sign test has to come before the cast, since -1 converted to uint64_t would become a huge
  // frame number.
  if (s_rec_frame < 0 || uint64_t(s_rec_frame) != s_frame_count || !s_rec_buf) return;
  // A full buffer keeps the earliest accesses and drops the later ones, so the stored entries are
  // an unbroken run from the start of the collection.
  if (s_rec_count >= kRecordBufferSize) {
    ++s_rec_overflow;
    return;
  }
  s_rec_buf[s_rec_count++] = {kind, addr, val, pc, ra, cyc};
}

// Allocates whatever is still missing, so a second call keeps the existing buffers and their
// contents. The snapshot regions and the GP1 trace position are reset on each call. A failed
// calloc leaves its pointer null, which the users of the rings in this file test for.
void debug_frames_on_server_start() {
  if (!s_frame_history)
    s_frame_history = static_cast<FrameHistoryRecord*>(std::calloc(kFrameHistorySize, sizeof(FrameHistoryRecord)));
  if (!s_fp_ring) s_fp_ring = static_cast<FingerprintRecord*>(std::calloc(kFingerprintRingSize, sizeof(FingerprintRecord)));
  if (!s_rec_buf) s_rec_buf = static_cast<FrameRecorderEntry*>(std::calloc(kRecordBufferSize, sizeof(FrameRecorderEntry)));
  if (!s_gp1_trace) s_gp1_trace = static_cast<Gp1TraceRecord*>(std::calloc(kGp1TraceSize, sizeof(Gp1TraceRecord)));
  s_gp1_trace_seq = 0;
  s_gp1_trace_head = 0;
  std::memset(s_snapshot_addrs, 0, sizeof s_snapshot_addrs);
  std::memset(s_snapshot_active, 0, sizeof s_snapshot_active);
  // Arms the recorder from the environment, which makes it possible to catch a frame that passes
  // before a client could send record_frame. Base 0 accepts decimal, 0x hex and octal, so "0x10"
  // arms frame 16; a negative value disarms.
  if (const char* v = std::getenv("PSX_RECORD_FRAME"); v && *v) {
    const long long fr = std::strtoll(v, nullptr, 0);
    s_rec_frame = fr < 0 ? -1 : fr;
    s_rec_count = s_rec_overflow = 0;
  }
  const std::filesystem::path exe = platform::executable_path();
  if (!exe.empty()) present_shot_set_dir(exe.parent_path() / "debug_out");
}

void debug_frames_reset_for_test() {
  std::free(s_frame_history);
  std::free(s_fp_ring);
  std::free(s_rec_buf);
  std::free(s_disp_ring_px);
  std::free(s_gp1_trace);
  s_frame_history = nullptr;
  s_fp_ring = nullptr;
  s_rec_buf = nullptr;
  s_disp_ring_px = nullptr;
  s_gp1_trace = nullptr;
  // The entries point into the block just freed, so they are zeroed; display_ring_store sets the
  // pointers again after its next allocation.
  std::memset(s_disp_ring, 0, sizeof s_disp_ring);
  s_history_count = s_fp_total = s_gp1_trace_seq = 0;
  s_fp_head = 0;
  s_gp1_trace_head = 0;
  s_rec_frame = -1;
  s_rec_count = s_rec_overflow = 0;
  // Back to "not read yet", so the next recorded frame looks at PSX_DISPLAY_RING again.
  s_display_ring_on = -1;
  present_shot_set_dir({});
}

void debug_frames_set_display_ring_for_test(int on) { s_display_ring_on = on; }

// --- Client files ---------------------------------------------------------------------

bool debug_out_path(int32_t id, const char* req, const char* key, const char* def, std::filesystem::path* out,
                    std::string* shown) {
  char buf[512];
  const char* p = json_get_str(req, key, buf, sizeof buf);
  if (!p) p = def;
  *shown = p ? p : "";
  std::string error;
  if (!p || !debug_server_confine_path(p, out, &error)) {
    debug_server_reply_path_error(id, p ? p : "", error.empty() ? "path outside debug_out" : error);
    return false;
  }
  return true;
}

// The result is raw JSON string content without surrounding quotes; the callers' format strings
// supply those.
std::string debug_out_escaped(const std::string& shown) {
  char esc[kJsonEscapeSize];
  json_escape_string(esc, shown.c_str());
  return esc;
}

// Judges success by the error code, because create_directories also returns false when the
// directory already exists.
bool debug_out_make_parents(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return !ec;
}

// The detailed reason for a failure goes to stderr; the caller learns only that the write failed
// and picks its own reply text.
bool debug_out_write_file(const std::filesystem::path& path, const void* data, size_t size) {
  std::string why;
  if (platform::write_file_atomic(path, data, size, &why)) return true;
  std::fprintf(stderr, "kestrovan: WARNING: debug server: %s\n", why.c_str());
  return false;
}

// Returns null on success, otherwise a fixed message that the caller must not free. The image is
// encoded fully in memory before the file is touched, so an encoding failure leaves an existing
// file as it was.
const char* debug_out_write_png(const std::filesystem::path& path, const uint8_t* rgb, int w, int h) {
  if (!debug_out_make_parents(path)) return "cannot open file";
  std::vector<uint8_t> png;
  if (!png_encode_rgb(rgb, w, h, &png)) return "png encode failed";
  return debug_out_write_file(path, png.data(), png.size()) ? nullptr : "cannot open file";
}

namespace {

// --- One-frame recorder commands -------------------------------------------------------

void cmd_record_frame(int32_t id, const char* req) {
  const int32_t f = json_get_int(req, "frame", -1);
  s_rec_frame = f < 0 ? -1 : f;
  s_rec_count = s_rec_overflow = 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed_frame\":%lld,\"cur_frame\":%llu}", id, (long long)s_rec_frame,
                        (ull)s_frame_count);
}

// Pages through the recorded accesses. Here offset is an index into the whole buffer, before the
// kind filter, and each entry reports its index as i, so a client continues with the last i + 1.
void cmd_record_frame_dump(int32_t id, const char* req) {
  const int32_t offset = std::max(0, json_get_int(req, "offset", 0));
  const int32_t count = clamp_i(json_get_int(req, "count", 1500), 1, 4000);
  const int32_t kind = json_get_int(req, "kind", -1);
  // Reserves 160 bytes per requested entry plus 512 for the framing: the default count of 1500
  // gives 240512 bytes.
  ReplyText t(size_t(count) * 160 + 512);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"overflow\":%u,\"offset\":%d,\"entries\":[", id,
        (long long)s_rec_frame, s_rec_count, s_rec_overflow, offset);
  int emitted = 0;
  for (uint32_t i = uint32_t(offset); s_rec_buf && i < s_rec_count && emitted < count; ++i) {
    const FrameRecorderEntry& e = s_rec_buf[i];
    // Filtered entries do not use up count, so the scan goes on until enough matches are found or
    // the buffer ends.
    if (kind >= 0 && e.kind != kind) continue;
    t.add("%s{\"i\":%u,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\",\"ra\":\"0x%08X\","
          "\"cyc\":%llu}",
          emitted ? "," : "", i, rec_kind_name(e.kind), e.addr, e.val, e.pc, e.ra, (ull)e.cyc);
    ++emitted;
  }
  t.add("]}");
  t.send();
}

// Lists the I/O reads (kind 3) of the recorded frame.
void cmd_record_reads_dump(int32_t id, const char* req) {
  const int32_t offset = std::max(0, json_get_int(req, "offset", 0));
  const int32_t count = clamp_i(json_get_int(req, "count", 1500), 1, 4000);
  ReplyText t(size_t(count) * 112 + 512);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"frame\":%lld,\"total\":%u,\"offset\":%d,\"entries\":[", id, (long long)s_rec_frame,
        s_rec_count, offset);
  int skipped = 0, emitted = 0;
  for (uint32_t i = 0; s_rec_buf && i < s_rec_count && emitted < count; ++i) {
    const FrameRecorderEntry& e = s_rec_buf[i];
    if (e.kind != 3) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    t.add("%s{\"i\":%u,\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"pc\":\"0x%08X\"}", emitted ? "," : "", i, e.addr,
          e.val, e.pc);
    ++emitted;
  }
  t.add("]}");
  t.send();
}

// Returns up to 128 bytes of guest memory as they were when the given frame was recorded. It works
// only for addresses inside one of that frame's snapshot regions; live memory is never consulted.
void cmd_read_frame_ram(int32_t id, const char* req) {
  const int32_t frame = json_get_int(req, "frame", -1);
  if (frame < 0) return reply_error(id, "missing frame");
  if (!s_frame_history) return reply_error(id, "ring buffer not allocated");
  uint32_t addr = 0;
  if (!get_hex(req, "addr", &addr)) return reply_error(id, "missing addr");
  const int32_t len = clamp_i(json_get_int(req, "len", 1), 1, 128);
  // The ring holds at most the last kFrameHistorySize counted frames, so valid numbers run from
  // oldest up to, but not including, s_history_count.
  const uint64_t oldest = s_history_count > kFrameHistorySize ? s_history_count - kFrameHistorySize : 0;
  if (uint64_t(frame) < oldest || uint64_t(frame) >= s_history_count) return reply_error(id, "frame not in buffer");
  const FrameHistoryRecord& r = s_frame_history[uint64_t(frame) % kFrameHistorySize];
  // A slot holds another frame when frames were counted without being
  // recorded (FMV-quiet mode): it does not answer for this one.
  if (r.frame != uint32_t(frame) || r.total_dispatches != uint64_t(frame)) return reply_error(id, "frame not in buffer");
  for (int i = 0; i < 4; ++i) {
    const uint32_t a = r.snapshot_addr[i];
    // The whole range must fit in one region. For a region at 0x80010000, address 0x80010070 is
    // offset 112, so a length of 16 ends exactly at 128 and passes while 17 does not. The sums are
    // 64-bit so that an address near the top of the range cannot wrap to a small value.
    if (a == 0 || addr < a || uint64_t(addr) + uint64_t(len) > uint64_t(a) + 128) continue;
    // Room for 128 bytes at two digits each plus the terminator. Each snprintf writes two digits
    // and a zero that the next one overwrites.
    char hex[257];
    for (int b = 0; b < len; ++b) std::snprintf(hex + b * 2, 3, "%02x", r.snapshot[i][addr - a + uint32_t(b)]);
    hex[len * 2] = 0;
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}", id,
                                 frame, addr, len, hex);
  }
  reply_error(id, "address not in any snapshot region for this frame");
}

// --- Event ring ---------------------------------------------------------------------------

void cmd_event_ring_dump(int32_t id, const char* req) {
  std::filesystem::path path;
  std::string shown;
  if (!debug_out_path(id, req, "path", "event_ring.json", &path, &shown)) return;
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  const int n = event_ring_dump_file(tmp.c_str());
  std::error_code ec;
  if (n < 0) return reply_error(id, "event_ring file open failed");
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return reply_error(id, "event_ring file open failed");
  }
  // The reply shows the name the client asked for, not the resolved path. The escaped string is a
  // temporary that lives until the end of this statement, which is long enough for its c_str().
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, debug_out_escaped(shown).c_str(),
                        n);
}

void cmd_event_ring_tail(int32_t id, const char* req) {
  const int32_t n = clamp_i(json_get_int(req, "n", 64), 1, 4000);
  // Budgets 256 bytes per event plus two spare units: the default of 64 events gives 66 * 256 =
  // 16896 bytes.
  const size_t size = size_t(n + 2) * 256;
  char* buf = static_cast<char*>(std::malloc(size));
  if (!buf) return reply_error(id, "alloc failed");
  event_ring_dump_json(buf, int(size), n);
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, buf);
  std::free(buf);
}

void cmd_event_ring_clear(int32_t id, const char*) {
  event_ring_clear();
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cleared\":true}", id);
}

// --- Freeze check ---------------------------------------------------------------------------

struct HistSlot {
  uint32_t func;
  uint32_t count;
};

// The 16-slot table of the functions entered most in the window; returns the
// slots used, sorted by count (stable).
int function_histogram(uint64_t total, int32_t window, HistSlot* slots, uint32_t* fmin, uint32_t* fmax,
                                    uint32_t* recent) {
  const DebugFnEntryRecord* ring = debug_fn_entry_ring();
  // Start of the window, or 0 when fewer entries exist: total 1000 with window 256 starts at 744,
  // while total 100 starts at 0 and sets *recent to 100. The only caller limits window to 65536,
  // well below the ring's 262144 slots, so entries in the window have not been overwritten.
  const uint64_t start = uint64_t(window) < total ? total - uint64_t(window) : 0;
  *recent = uint32_t(total - start);
  *fmin = *fmax = 0;
  int used = 0;
  bool any = false;
  for (uint64_t n = start; ring && n < total; ++n) {
    const uint32_t fn = ring[n % kFnRingSize].func;
    // The any flag lets the first entry set both bounds; otherwise the initial 0 would always win
    // as the minimum.
    if (!any || fn < *fmin) *fmin = fn;
    if (!any || fn > *fmax) *fmax = fn;
    any = true;
    int at = -1;
    for (int i = 0; i < used; ++i)
      if (slots[i].func == fn) at = i;
    if (at >= 0) {
      ++slots[at].count;
    } else if (used < 16) {
      slots[used++] = {fn, 1};
    } else {
      // With all 16 slots taken, a new function may replace only a slot whose count is still 1; if
      // the lowest count is 2 or more, the entry is left out of the table. The counts are
      // therefore approximate once more than 16 functions occur, although fmin and fmax still
      // cover every entry.
      int low = 0;
      for (int i = 1; i < 16; ++i)
        if (slots[i].count < slots[low].count) low = i;
      if (slots[low].count == 1) slots[low] = {fn, 1};
    }
  }
  std::stable_sort(slots, slots + used, [](const HistSlot& a, const HistSlot& b) { return a.count > b.count; });
  return used;
}

// Gathers interrupt, serial I/O, interpreter and dispatch state into one reply for diagnosing a
// hang. It only reads counters and globals and changes none of them here.
void cmd_freeze_check(int32_t id, const char* req) {
  const int32_t window = clamp_i(json_get_int(req, "window", 256), 1, 65536);
  uint64_t checks = 0, entries = 0, reentry = 0;
  uint32_t dispatch = 0, in_exc = 0, cooldown = 0;
  psx_get_freeze_diag(&checks, &dispatch, &in_exc, &cooldown, &entries, &reentry);
  int irq_pending = 0, countdown = 0, card_active = 0;
  uint32_t sstat = 0, sctrl = 0;
  sio_get_freeze_diag(&irq_pending, &countdown, &sstat, &sctrl, &card_active);
  const SioIrqEntry* irq_ring = nullptr;
  uint32_t irq_write = 0;
  const uint32_t irq_total = sio_get_irq_ring(&irq_ring, &irq_write);

  // Read once so that the histogram window and the reported fn_entry_total describe the same
  // point.
  const uint64_t fn_total = debug_fn_entry_total();
  HistSlot slots[16] = {};
  uint32_t fmin = 0, fmax = 0, recent = 0;
  const int used = function_histogram(fn_total, window, slots, &fmin, &fmax, &recent);

  ReplyText t(8192);
  if (!t.ok()) return reply_error(id, "oom");
  t.add("{\"id\":%d,\"ok\":true,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"total_checks\":%llu,"
        "\"dispatch_count\":%u,\"in_exception\":%d,\"post_exception_cooldown\":%d,\"exception_entries\":%llu,"
        "\"exception_reentry_blocks\":%llu,\"sio_irq_pending\":%d,\"sio_irq_countdown\":%d,\"sio_stat\":\"0x%04X\","
        "\"sio_ctrl\":\"0x%04X\",\"sio_card_active\":%d,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",",
        id, g_debug_current_func_addr, g_debug_last_store_pc, (ull)checks, dispatch, int(in_exc), int(cooldown),
        (ull)entries, (ull)reentry, irq_pending, countdown, sstat & 0xFFFF, sctrl & 0xFFFF, card_active, i_stat, i_mask);
  // Nothing in this runtime counts the asynchronous-return arming.
  t.add("\"async_rfe_resume_pc\":\"0x%08X\",\"dirty_safe_resume_pc\":\"0x%08X\",\"async_rfe_set\":%llu,"
        "\"async_rfe_fire\":%llu,\"reach_dirty\":%llu,\"reach_traps\":%llu,\"reach_async\":\"0x%08X\","
        "\"dirty_ram_blocks\":%llu,\"dirty_ram_insns\":%llu,\"dirty_ram_aborts\":%llu,\"dirty_ram_guard_yields\":%llu,"
        "\"slice_fired\":%llu,\"slice_irq_taken\":%llu,\"slice_block\":\"0x%08X\",\"slice_first_pc\":\"0x%08X\","
        "\"slice_first_insn\":\"0x%08X\",\"slice_committed\":\"0x%08X\",\"slice_istat\":\"0x%08X\","
        "\"slice_imask\":\"0x%08X\",\"slice_sr\":\"0x%08X\",\"slice_entry_deliverable\":%u,",
        g_async_rfe_resume_pc, g_dirty_safe_resume_pc, 0ull, (ull)g_async_rfe_fire_count, (ull)g_sentinel_reach_dirty,
        (ull)g_sentinel_reach_traps, g_sentinel_reach_async, (ull)g_dirty_ram_blocks_run, (ull)g_dirty_ram_insns_run,
        (ull)g_dirty_ram_aborts, (ull)g_dirty_ram_guard_yields, (ull)g_slice_fired, (ull)g_slice_irq_taken,
        g_slice_last_block, g_slice_last_first_pc, g_slice_last_first_insn, g_slice_last_committed, g_slice_last_istat,
        g_slice_last_imask, g_slice_last_sr, g_slice_entry_deliverable);
  // The values for paused, step_count, run_to and client_connected are constant zeros here, so
  // they carry no information about the server's state.
  t.add("\"fn_entry_total\":%llu,\"sio_irq_total\":%u,\"sio_byte_seq\":%u,\"mc_max_state\":%d,\"mc_aborts\":%d,"
        "\"mc_read_done\":%d,\"tx_writes\":%d,\"psx_cycle_count\":%llu,\"frame_count\":%llu,\"paused\":%d,"
        "\"step_count\":%d,\"run_to\":%u,\"client_connected\":%d,\"window\":%d,\"recent_func_min\":\"0x%08X\","
        "\"recent_func_max\":\"0x%08X\",\"recent_total\":%u,",
        (ull)fn_total, irq_total, uint32_t(sio_get_seq()), int(sio_get_mc_max_state()), int(sio_get_mc_abort_count()),
        int(sio_get_mc_read_done()), int(sio_get_tx_writes()), (ull)psx_get_cycle_count(), (ull)s_frame_count, 0, 0, 0u,
        0, window, fmin, fmax, recent);
  t.add("\"pczero_count\":%llu,\"pczero_addr\":\"0x%08X\",\"pczero_ra\":\"0x%08X\",\"pczero_in_exc\":%u,"
        "\"pczero_async_rfe\":\"0x%08X\",\"pczero_dirty_safe\":\"0x%08X\",\"nestgate_depth\":%llu,"
        "\"nestgate_rfepend\":%llu,\"nestgate_escreason\":%llu,\"nestgate_iec\":%llu,\"hist\":[",
        (ull)g_pczero_count, g_pczero_addr, g_pczero_ra, g_pczero_in_exc, g_pczero_async_rfe, g_pczero_dirty_safe,
        (ull)g_nestgate_depth, (ull)g_nestgate_rfepend, (ull)g_nestgate_escreason, (ull)g_nestgate_iec);
  // Stops adding entries within 64 bytes of the 8192-byte reply size. One entry takes at most 41
  // characters, so the last one and the closing brackets still fit.
  for (int i = 0; i < used && t.len() < 8128; ++i)
    t.add("%s{\"func\":\"0x%08X\",\"count\":%u}", i ? "," : "", slots[i].func, slots[i].count);
  t.add("]}");
  t.send();
}

// --- Starvation ring ---------------------------------------------------------------------

struct StarvEntry {
  uint64_t seq;
  uint8_t kind;
  uint64_t cyc, us;
  uint32_t func, store_pc;
  uint8_t in_exc;
};

// Collects the newest count entries, optionally of one kind, and lists them oldest first.
void cmd_starv_ring(int32_t id, const char* req) {
  const int32_t count = clamp_i(json_get_int(req, "count", 128), 1, 2048);
  const int32_t kind = json_get_int(req, "kind", -1);
  const uint64_t total = starvation_ring_total();
  if (total == 0)
    return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"returned\":%d,\"entries\":[]}", id, 0ull, 0);
  StarvEntry* got = static_cast<StarvEntry*>(std::calloc(size_t(count), sizeof(StarvEntry)));
  if (!got) return reply_error(id, "oom");
  int n = 0;
  // Walks back from sequence total - 1 to 0; the test uses s before the decrement, so the unsigned
  // counter does not run below zero inside the loop. A failed lookup ends the walk, and only
  // matching entries count towards n.
  for (uint64_t s = total; s-- > 0 && n < count;) {
    StarvEntry e{};
    if (!starvation_ring_get(s, &e)) break;
    if (kind < 0 || e.kind == kind) got[n++] = e;
  }
  ReplyText t(size_t(n + 2) * 160);
  if (!t.ok()) {
    std::free(got);
    return reply_error(id, "oom");
  }
  t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"returned\":%d,\"entries\":[", id, (ull)total, n);
  // The entries were gathered newest first, so going backwards through the array puts them in time
  // order. Index n - 1 is the first one printed and gets no comma.
  for (int i = n - 1; i >= 0; --i)
    if (!t.add_whole(192, "%s{\"seq\":%llu,\"kind\":%u,\"cyc\":%llu,\"us\":%llu,\"func\":\"0x%08X\",\"store_pc\":\"0x%08X\","
                          "\"in_exc\":%u}",
                     i == n - 1 ? "" : ",", (ull)got[i].seq, got[i].kind, (ull)got[i].cyc, (ull)got[i].us, got[i].func,
                     got[i].store_pc, got[i].in_exc))
      break;
  t.add("]}");
  t.send();
  std::free(got);
}

}  // namespace

// --- Freeze dump ---------------------------------------------------------------------------

void debug_server_freeze_dump_frame_history_json(FILE* f, uint32_t n) {
  if (!f) return;
  const uint64_t count = s_history_count;
  if (!s_frame_history || count == 0 || n == 0) {
    std::fputs("[]", f);
    return;
  }
  const uint64_t oldest = count > kFrameHistorySize ? count - kFrameHistorySize : 0;
  // Takes the later of two limits: n frames back, and the oldest frame still in the ring. With
  // count 1000 and n 60 it starts at 940 and ends at 999, provided the ring reaches back that far.
  const uint64_t from = std::max(count > n ? count - n : 0, oldest);
  std::fputc('[', f);
  bool first = true;
  for (uint64_t s = from; s < count; ++s) {
    const FrameHistoryRecord& r = s_frame_history[s % kFrameHistorySize];
    // Skips slots that still hold an older frame because this one was counted in FMV-quiet mode.
    // That is why the comma depends on a flag and not on the loop index.
    if (r.frame != uint32_t(s)) continue;
    std::fprintf(f,
                 "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\","
                 "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\","
                 "\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
                 "\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
                 first ? "" : ",", r.frame, r.verify_pass, r.sr, r.cause, r.epc, r.i_stat, r.i_mask, r.pad_buttons,
                 r.sio_stat, r.sio_ctrl, r.dispatch_count, (ull)r.total_dispatches, r.disp_x, r.disp_y, r.disp_w,
                 r.disp_h, r.disp_disabled, r.last_func);
    first = false;
  }
  std::fputc(']', f);
}

// The null pair marks the end of the table, so new commands go above it. The explicit extern is
// needed because a const array at namespace scope otherwise has internal linkage.
extern const DebugCommand g_debug_frames_commands[] = {
    {"record_frame", cmd_record_frame},
    {"record_frame_dump", cmd_record_frame_dump},
    {"record_reads_dump", cmd_record_reads_dump},
    {"read_frame_ram", cmd_read_frame_ram},
    {"event_ring_dump", cmd_event_ring_dump},
    {"event_ring_tail", cmd_event_ring_tail},
    {"event_ring_clear", cmd_event_ring_clear},
    {"freeze_check", cmd_freeze_check},
    {"starv_ring", cmd_starv_ring},
    {nullptr, nullptr},
};
