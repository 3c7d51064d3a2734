// Frame recording of the debug server: the per-frame history, display and
// fingerprint rings, the one-frame memory-access recorder and the snapshot
// addresses, shared by the frame, GPU and renderer command families. Also the
// helpers those families use to write client-named files inside debug_out.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

// One recorded frame (920 bytes).
struct FrameHistoryRecord {
  uint32_t frame;        // low 32 bits of the frame number
  int32_t verify_pass;   // -1: no verification result
  int32_t diff_count;
  uint32_t gpr[32];
  uint32_t hi, lo;
  uint32_t sr, cause, epc;
  uint32_t i_stat, i_mask;
  uint16_t disp_x, disp_y, disp_w, disp_h;
  uint8_t disp_disabled;
  uint16_t pad_buttons;
  uint16_t sio_stat, sio_ctrl;
  uint32_t dispatch_count;
  uint64_t total_dispatches;  // the full frame number
  uint8_t reserved0[32];
  char last_func[32];
  uint32_t snapshot_addr[4];
  uint8_t snapshot[4][128];
  uint8_t reserved1[128];
};
static_assert(sizeof(FrameHistoryRecord) == 920, "920-byte frame records");

constexpr uint32_t kFrameHistorySize = 36000;
constexpr uint32_t kDisplayRingSize = 64;
constexpr uint32_t kDisplayRingPixels = 640 * 256;
constexpr size_t kDisplayRingEntryBytes = 1376256;  // display pixels, then the 1 MiB VRAM copy
constexpr uint32_t kFingerprintRingSize = 32768;
constexpr uint32_t kRecordBufferSize = 400000;

struct DisplayRingEntry {
  uint32_t frame;
  uint16_t width, height;
  uint8_t depth24;
  uint8_t valid;
  uint16_t* pixels;  // width-long rows
  uint16_t* vram;    // 1024 x 512
};

struct FingerprintRecord {
  uint32_t frame;
  uint64_t wr_hash, pc_hash, write_count, mmio_hash, mmio_count, sp_hash, sp_count;
  uint64_t cycle;
};

struct FrameRecorderEntry {
  uint8_t kind;  // 0 ramw, 1 spw, 2 mmiow, 3 mmior, 4 ramr
  uint32_t addr, val, pc, ra;
  uint64_t cyc;
};

// Rings, allocated by debug_frames_on_server_start (null before).
extern FrameHistoryRecord* s_frame_history;
extern uint64_t s_history_count;
extern uint32_t s_snapshot_addrs[4];
extern int32_t s_snapshot_active[4];
extern DisplayRingEntry s_disp_ring[kDisplayRingSize];
extern uint8_t* s_disp_ring_px;  // null until the first recorded frame
extern FingerprintRecord* s_fp_ring;
extern uint32_t s_fp_head;
extern uint64_t s_fp_total;
// The one-frame recorder.
extern int64_t s_rec_frame;
extern uint32_t s_rec_count;
extern uint32_t s_rec_overflow;
extern uint32_t s_rwatch_lo, s_rwatch_hi;

// Server start: allocates the history and fingerprint rings (and the GP1
// trace), clears the snapshot slots, arms the recorder from
// PSX_RECORD_FRAME and points the presenter's screenshots at debug_out.
void debug_frames_on_server_start();
// Records the current frame and advances s_frame_count; without the rings
// or a CPU context it records nothing and leaves the counter alone.
void debug_server_record_frame();
// Appends one entry to the one-frame recorder (only while the armed frame is
// the current one); past 400,000 entries only the overflow count grows.
void debug_frames_record_access(uint8_t kind, uint32_t addr, uint32_t val, uint32_t pc, uint32_t ra, uint64_t cyc);
// The freeze dump's frame-history section: the newest n retained frames as
// a JSON array; nothing when f is null.
void debug_server_freeze_dump_frame_history_json(FILE* f, uint32_t n);
// Tests: frees the display store and returns every ring to its start state
// (the server not started); the display ring switch is read again.
void debug_frames_reset_for_test();
// Tests: the display ring switch as read from PSX_DISPLAY_RING (-1 unread).
void debug_frames_set_display_ring_for_test(int on);

// --- GPU family state -------------------------------------------------------------

constexpr uint32_t kGp1TraceSize = 524288;
struct Gp1TraceRecord {
  uint64_t seq;
  uint32_t val;
  uint32_t func, pc, cpu_pc, ra, sp, a0, a1;
  uint32_t sr, epc;
  uint32_t frame;
};
extern Gp1TraceRecord* s_gp1_trace;
extern uint64_t s_gp1_trace_seq;
extern int32_t s_gp1_trace_head;

// --- Client files ---------------------------------------------------------------------

// The path field `key` (default def when absent) confined to debug_out. On a
// refused path the error reply is sent and false returned; *shown is the
// client's text as given (for the reply).
bool debug_out_path(int32_t id, const char* req, const char* key, const char* def, std::filesystem::path* out,
                    std::string* shown);
// The client's text JSON-escaped for a reply.
std::string debug_out_escaped(const std::string& shown);
// Creates the folders above a confined path that do not exist yet (the path
// is inside debug_out, so they are too); false when that fails, for example
// because one of them is a file.
bool debug_out_make_parents(const std::filesystem::path& path);
// Writes `size` bytes through a temporary name and a rename; false, with a
// warning that says why, when that fails.
bool debug_out_write_file(const std::filesystem::path& path, const void* data, size_t size);
// Writes an RGB picture through a temporary name and a rename, creating its
// folders first. Null on success; otherwise the error for the reply, with no
// file left behind: "png encode failed" when the picture cannot be encoded,
// "cannot open file" when it cannot be written there.
const char* debug_out_write_png(const std::filesystem::path& path, const uint8_t* rgb, int w, int h);
