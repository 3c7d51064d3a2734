// In-game text translation: tables of translated Shift-JIS text read from
// "<base>/translations/*.toml", and the per-dispatch hook that hands the game
// a translated copy of a text record passed in a0-a3.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CPUState;

// Called after every finished CPU-to-VRAM upload with its rectangle: writes
// the replacement of every loaded VRAM patch that lies wholly inside it and
// whose source pixels are in VRAM.
void text_xlate_vram_upload(int x, int y, int w, int h);
// Has the GPU report its VRAM uploads to text_xlate_vram_upload (the
// start-up calls it before the devices start).
void text_xlate_install_console_hooks();

// The translation report as JSON in `buf` (`size` bytes, always terminated):
// "reload" (reloads the tables), "stats" (also for null), "vpatch" (applies
// the VRAM patches wherever they match), "glyph", "todo" (captures without
// a translation), anything else: every capture. Returns the length written;
// a report that does not fit is answered with "{}" or "[]".
int text_xlate_debug_json(const char* what, char* buf, int size);

// 1 while the per-dispatch hook does anything (capture or apply armed). The
// flags are defined by the console, which tests them at every dispatch.
extern std::atomic<bool> g_text_xlate_capture_on;
extern std::atomic<bool> g_text_xlate_apply_armed;
inline int text_xlate_dispatch_armed() {
  return g_text_xlate_capture_on.load(std::memory_order_relaxed) ||
                 g_text_xlate_apply_armed.load(std::memory_order_relaxed)
             ? 1
             : 0;
}
// Per-dispatch hook: captures Japanese-looking records addressed by a0-a3
// (when capture is on) and points a register at a translated copy placed
// below the guest stack when its record has a translation. Every 512th call
// while armed rewrites the labels, messages and separators at fixed RAM
// addresses. The out-of-line part runs only while armed.
void text_xlate_on_dispatch_armed(CPUState* ctx, uint32_t target);
inline void text_xlate_on_dispatch(CPUState* ctx, uint32_t target) {
  if (text_xlate_dispatch_armed()) text_xlate_on_dispatch_armed(ctx, target);
}

// Sets the language (PSX_LANG, when set and not empty, wins over
// `default_lang`), the tables folder "<base_dir>/translations" and the capture
// switch (PSX_XLATE_CAPTURE "1"/"0"), then loads the tables. Either argument
// may be null or empty.
void text_xlate_init(const char* base_dir, const char* default_lang);
// Switches to `lang` (PSX_LANG still wins; null means "") and reloads when it
// differs from the language in use.
void text_xlate_set_language(const char* lang);
// The language in use ("en" until set).
std::string text_xlate_language();

// How a text record ends.
enum Term : int32_t { kTermNone = 0, kTermNul = 1, kTermFfff = 2 };

// One captured record (one per distinct record hash).
struct CaptureRecord {
  uint8_t bytes[96];  // the first bytes of the record
  uint8_t nbytes;     // valid bytes in `bytes`
  uint16_t len;       // record length, terminator excluded
  uint32_t addr;      // guest address last seen
  uint32_t pc;        // dispatch target last seen
  uint32_t ra;        // ra at that call
  uint64_t count;     // times seen
  Term term;          // how the record ended in RAM (1 or 2)
  bool xl;            // a translation for its hash is loaded
};

// Figures of the loaded tables and the hook.
struct TextXlateStats {
  size_t entries, glyph_labels, vram_patches, msg_inplace, msg_seps, inventory;
  uint64_t calls, hits;
  bool apply_armed, capture_on;
};
TextXlateStats text_xlate_stats();
// Copies the captured record of `hash` into *out; false when not captured.
bool text_xlate_inventory_find(uint64_t hash, CaptureRecord* out);
// Capture switch, for the report and tests.
void text_xlate_set_capture(bool on);

// Reads one Shift-JIS record at guest address `a` of the 2 MiB `ram` into
// `buf` (512 bytes). Accepted records end in 00 or FF FF within 511 bytes and
// hold at least two double-byte characters or three printable ones.
bool sj_read_record(const uint8_t* ram, uint32_t a, uint8_t* buf, uint32_t* len, Term* term);
// Whether a record looks like Japanese text worth capturing.
bool sj_capture_worthy(const uint8_t* bytes, uint32_t n);
// Whether a byte may start a text record.
bool sj_first_byte_textish(uint8_t b);
// Appends the full-width Shift-JIS encoding of UTF-8 `text` to `out`.
void sj_transcode(const std::string& text, std::vector<uint8_t>& out);

// Tests: forget tables, inventory, counters, scratch ring and the folder,
// and read the environment flags again on next use.
void text_xlate_reset_for_test();
