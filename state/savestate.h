// Save-state slots: twelve slot files (0..11, shown as 1..12) per BIOS and
// disc, a thumbnail beside each, and the save and load requests the front
// end stages and the interrupt poll point performs at the next safe point.
//
// Files: "<dir>/state_<entry %08X><disc token>_slot<NN>.pst" (the container
// of boot_state.h) and the same name with ".thumb": {u32 "PSTH", u32 128,
// u32 96} and 128 x 96 pixels 0xAARRGGBB, top row first. Both are written
// to "<name>.tmp" and renamed into place, so a failed save keeps the old.
//
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "state/psx_savestate_menu.h"

struct CPUState;

constexpr int SAVESTATE_SLOTS = 12;
constexpr uint32_t SAVESTATE_THUMB_MAGIC = 0x48545350u;  // "PSTH"
constexpr int SAVESTATE_THUMB_W = 128;
constexpr int SAVESTATE_THUMB_H = 96;
constexpr size_t SAVESTATE_THUMB_BYTES = 12 + size_t(SAVESTATE_THUMB_W) * SAVESTATE_THUMB_H * 4;
// A deferred save gives up after this long without a safe resume pc.
constexpr double SAVESTATE_DEFER_LIMIT_MS = 2000.0;

struct SlotThumbHeader {
  uint32_t magic;
  uint32_t width;
  uint32_t height;
};
static_assert(sizeof(SlotThumbHeader) == 12);

// ---- Configuration and paths ------------------------------------------------
// The disc number (1-based) file names are scoped to; 0 for a one-disc game.
// Called before savestate_configure.
void savestate_set_disc_scope(int disc);
// The writable-state root, the BIOS checksum, the game's entry pc, the BIOS
// token ("openbios" or "scph1001") and the shipped BIOS image's word sum.
// Moves old root-level saves into per-BIOS folders once.
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum);
const char* savestate_dir();
const char* savestate_root_dir();
const char* savestate_bios_token();
uint32_t savestate_openbios_wordsum();
void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry_pc);
// 1 and the slot file's name; 0 when not configured, the buffer is null or
// empty, or the slot is outside 0..11.
int savestate_slot_path(int slot, char* buf, size_t size);

// ---- Slot files (0 when not configured or the slot is outside 0..11) ---------
int savestate_slot_exists(int slot);
int savestate_slot_mtime(int slot, time_t* out);
// Reads a slot file of 1 byte to 8 MiB into a malloc'd buffer.
int savestate_read_slot(int slot, uint8_t** out, size_t* out_len);
// Writes container bytes into the slot file (directory created first); a
// failure leaves any earlier file as it was.
int savestate_write_slot(int slot, const uint8_t* bytes, size_t len);
// The container header check against the configured BIOS and entry;
// reasons "not_configured" and "missing" come first.
int savestate_slot_compatible(int slot, char* reason, size_t size);
// Writes the slot's thumbnail from the current display.
int savestate_capture_thumb(int slot);
// Reads a thumbnail into pixels (width * height words); only 128 x 96.
int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height);

// ---- Requests (1 when staged) ---------------------------------------------
int savestate_request_save(int slot);
int savestate_request_load(int slot);
// The same without the netplay refusal; the load also drops a staged blob.
int savestate_request_save_protocol(int slot);
int savestate_request_load_protocol(int slot);
// Stages a copy of a whole container (1 byte to 64 MiB).
int savestate_request_load_blob_protocol(const uint8_t* bytes, size_t len);

// A save of `slot` requested once the frame counter passed to
// savestate_frame_tick reaches `frame` (slot -1: none).
void savestate_request_save_at(uint64_t frame, int slot);
void savestate_frame_tick(uint64_t frame);

// Performs what is staged at a safe point whose resume hint is hint. A
// successful load does not return: it re-enters the scheduler at the
// restored pc.
void savestate_poll(CPUState* ctx, uint32_t hint);

// ---- Status -------------------------------------------------------------------
int savestate_pending();
// "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d"
void savestate_status_json(char* buf, size_t size);
// Take-once flags: the value, then cleared.
int savestate_take_load_completed();
int savestate_take_load_failed();
int savestate_take_save_failed();
// Resume pc of the last successful save (0 after a failure).
uint32_t savestate_last_save_pc();

// ---- Test seams -------------------------------------------------------------
// The millisecond clock of the deferral (null: the performance counter).
void savestate_set_clock(double (*now_ms)());
// Slot and thumbnail writes stop with a short write after this many bytes
// (negative: no limit).
void savestate_set_write_limit(long long bytes);
// Called at each step of a slot's publication: 1 state written to its
// temporary file, 2 thumbnail written, 3 old thumbnail removed, 4 state in
// place, 5 thumbnail in place (null: none).
void savestate_set_save_step_hook(void (*hook)(int step));
// Forgets configuration, requests and status (as at process start).
void savestate_reset();
