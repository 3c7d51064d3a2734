// The memory-card image store: the two cards as raw 131,072-byte image files
// on the host, kept in memory.
//
// A missing card file is created as a freshly formatted card. The card
// protocol reads and writes 128-byte sectors here; after every good sector
// write the image goes back to its file, and the exit flush writes whatever is
// still unsaved. Every file write goes to "<path>.tmp" and is renamed into
// place, so a crash leaves either the old or the new card on disk.
//
// Card files come from outside: a file shorter than a card leaves the slot
// empty and the file untouched; a longer one is accepted (its first 131,072
// bytes are the card) with a warning that the next save rewrites it at card
// size; a file that exists but cannot be read is never replaced by a blank
// card. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t MEMCARD_SIZE = 131072;
constexpr size_t MEMCARD_SECTOR_SIZE = 128;
constexpr int MEMCARD_SECTORS = 1024;
constexpr size_t MEMCARD_PATH_MAX = 512;  // including the terminating zero

// Per-slot settings handed to memcard_init_slots.
struct MemcardSlotConfig {
  const char* path;  // own image path; null or empty = the default name
  int32_t enabled;   // 0 = no card in this slot
};

// What memcard_summary_path reports about an image file.
struct MemcardSummary {
  int32_t exists;        // the file could be opened
  int32_t valid;         // 131,072 bytes could be read and they start with "MC"
  int32_t used_blocks;   // blocks 1-15 whose directory frame marks them in use
  int32_t total_blocks;  // always 15
  uint8_t block_used[15];
  int64_t mtime;       // modification time in seconds; 0 when unknown
  int64_t bytes_read;  // at most 131,072
};

// Sets both slots up. When `dir` is not null and not empty it is created
// first. A slot whose settings say disabled stays empty; otherwise its own
// path, else "<dir>/card<n>.mcd" when `dir` is not null (an empty `dir` gives
// "/card1.mcd"), else the slot stays empty. A second slot whose file is the
// first slot's stays empty (each would overwrite the other's saves). `slots`
// may be null (both enabled, default names).
void memcard_init_slots(const char* dir, const MemcardSlotConfig* slots);
// memcard_init_slots with both slots enabled and default names.
void memcard_init(const char* dir);

int memcard_is_present(int slot);
// Copies one sector out / in. 0, or -1 for a bad slot, an empty slot or a
// sector above 1023. A write marks the image unsaved.
int memcard_read_sector(int slot, int sector, uint8_t* dst);
int memcard_write_sector(int slot, int sector, const uint8_t* src);
// Writes an unsaved image to its file. Returns 0 when the file is up to date
// (written now, or nothing to write), -1 when the write failed: the image
// stays unsaved and the next flush tries again. "kestrovan: ERROR: " says why
// once per file until a write of it succeeds again, which is reported too.
int memcard_flush(int slot);
// memcard_flush for both slots, reporting the outcome of every pending write
// (saved, or the ERROR line again). The start-up runs it at exit and the
// shutdown calls it.
void memcard_flush_all();

// Fills `image` (131,072 bytes) with a blank formatted card.
void memcard_format(uint8_t* image);
// Writes a blank formatted card to `path`. 0, or -1 for an empty path or a
// failed write.
int memcard_format_file(const char* path);
// Copies the slot's whole image out. 0, or -1 for a bad slot, null `dst` or an
// empty slot.
int memcard_export_raw(int slot, uint8_t* dst);
// Replaces the slot's image, inserts the card and writes its file. 0, or -1
// for a bad slot, null `src`, a slot without a path, or a failed file write
// (the imported image stays in the slot, unsaved).
int memcard_import_raw(int slot, const uint8_t* src);
// Moves the cards to "<dir>/card<n>.mcd" (creating `dir`) and writes every
// inserted card there; an empty slot that has a path only takes the new path.
// 0, or -1 for a null or empty `dir`, a path that does not fit, or a failed
// write.
int memcard_rebind_dir(const char* dir);
// Replaces each slot's path with the given one when it is not null or empty.
// 0, or -1 when a path does not fit or names the other slot's file (that slot
// keeps its path).
int memcard_rebind_paths(const char* path1, const char* path2);
// Reads both images again from their files. A slot whose path is empty or
// whose file does not open or holds less than a card becomes empty. Returns 0.
int memcard_reload_bound();
// Describes an image file. 0, or -1 for null `out`.
int memcard_summary_path(const char* path, MemcardSummary* out);
// The slot's path, first two image bytes and flags, through the non-null
// pointers. 0, or -1 for a bad slot.
int memcard_debug_info(int slot, const char** path, uint8_t header[2], int* present, int* dirty);
// Copies up to `len` image bytes from `offset`, cut at the image's end.
// Returns the bytes copied; 0 for a bad or empty slot, null `dst`, zero
// length or an offset past the image.
size_t memcard_debug_read_buffer(int slot, uint32_t offset, uint32_t len, uint8_t* dst);
// Creates the directory and its parents ('/' or '\' separators, written back
// as '/'; a drive-letter prefix such as "C:" is not created). Failures are
// ignored.
void memcard_ensure_dir(const char* path);
