// Memory-card image store; see devices/memcard.h.
#include "devices/memcard.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "platform/resident_memory.h"

namespace {

// Holds two card images in memory and ties each to a host file. Start-up picks a path per slot and
// loads the file or creates a blank one; after that, sector reads and writes touch only the image
// in the shared `cards` array. A write sets `dirty`, and a flush is what carries the image to disk
// and clears the flag again. Import and directory rebinding set the same flag and go through the
// same flush, so they share its backup and error handling. Rebinding paths only changes names; a
// reload must follow to bring in the contents of the new files.
struct CardSlot {
  uint8_t image[MEMCARD_SIZE];
  char path[MEMCARD_PATH_MAX];  // empty = no file
  // A slot may have a path and still be 0 here, for example when its file was too short. Sector
  // access, export and the debug read refuse such a slot, because its buffer may hold a partly
  // read file.
  int32_t present;
  int32_t dirty;  // the image differs from its file
  bool oversized;  // the file holds more than a card and has not been rewritten yet
  bool failing;    // the last write of this file failed and was reported
};

// Static storage starts zeroed, so before any init both slots already count as empty: no path, no
// card, nothing to flush.
CardSlot cards[2];

constexpr size_t kFrame = MEMCARD_SECTOR_SIZE;

bool slot_ok(int slot) { return slot >= 0 && slot < 2; }

// The XOR of the first 127 bytes, which memcard_format stores in byte 127. It must run after the
// other bytes of the frame are final.
uint8_t xor_127(const uint8_t* frame) {
  uint8_t x = 0;
  for (size_t i = 0; i < kFrame - 1; ++i) x ^= frame[i];
  return x;
}

// Copies `text` into the slot's path; false (path unchanged) when it does not
// fit, because a cut path would name a different file.
bool set_path(CardSlot& c, const char* text) {
  const size_t n = std::strlen(text);
  // The limit counts the terminator: 511 characters fit, 512 do not.
  if (n >= MEMCARD_PATH_MAX) return false;
  std::memcpy(c.path, text, n + 1);
  // The flag described the previous file. Left set, it would make the next flush back up the newly
  // named file.
  c.oversized = false;
  return true;
}

// "<dir>/card<n>.mcd"; false when it does not fit.
bool default_path(char (&out)[MEMCARD_PATH_MAX], const char* dir, int slot) {
  // snprintf returns the length it needed, not what it wrote, so a result of 512 or more means the
  // text was cut. `out` then holds the cut path, and the caller must clear or discard it. Slot 0
  // becomes card1.mcd.
  const int n = std::snprintf(out, sizeof out, "%s/card%d.mcd", dir, slot + 1);
  return n >= 0 && size_t(n) < sizeof out;
}

void warn_path_too_long(int slot, const char* what) {
  std::fprintf(stderr, "kestrovan: WARNING: memory card %d: the path \"%.64s...\" is longer than %zu bytes; %s\n",
               slot + 1, what, MEMCARD_PATH_MAX - 1, "the slot stays as it was");
}

// True when both paths name the same file (the same text, or the same file
// on disk). Two slots on one file would overwrite each other's saves.
bool same_file(const char* a, const char* b) {
  // Two slots without a file do not clash, although their empty paths are equal text.
  if (!a[0] || !b[0]) return false;
  if (std::strcmp(a, b) == 0) return true;
  std::error_code ec;
  // With an error code this gives false when the files cannot be compared, so for files not yet on
  // disk only the text comparison above counts.
  return std::filesystem::equivalent(a, b, ec);
}

void warn_shared_file(int slot, const char* path) {
  std::fprintf(stderr,
               "kestrovan: WARNING: memory card %d: %s is already the other slot's card; the slot stays as it "
               "was\n",
               slot + 1, path);
}

// A file longer than a card still counts as `ok`, with the excess reported through `longer`. A
// zero-length file is `short_file`, not `missing`, so it is not replaced by a blank card at load.
enum class ReadResult { ok, missing, unreadable, short_file };

// Reads the first 131,072 bytes of `path` into `dst`. `longer` tells whether
// the file holds more than that; `got` how many bytes were read; `why` the
// reason an open failed.
ReadResult read_image(const char* path, uint8_t* dst, size_t& got, bool& longer, int& why) {
  got = 0;
  longer = false;
  // Cleared so that a failed open which sets no errno is not reported with a stale reason; it then
  // counts as unreadable, not missing.
  errno = 0;
  std::FILE* f = platform::open_regular_file(path);
  if (!f) {
    why = errno;
    // Only ENOENT counts as missing, since load_slot answers that result by creating a new file.
    // Any other open failure may mean that a card exists.
    return why == ENOENT ? ReadResult::missing : ReadResult::unreadable;
  }
  got = std::fread(dst, 1, MEMCARD_SIZE, f);
  if (got == MEMCARD_SIZE) {
    uint8_t extra;
    // One more byte is enough to tell: a file of 131,072 bytes gives none here, one of 131,073
    // gives one.
    longer = std::fread(&extra, 1, 1, f) == 1;
  }
  std::fclose(f);
  return got == MEMCARD_SIZE ? ReadResult::ok : ReadResult::short_file;
}

void warn_short(int slot, const char* path, size_t got) {
  std::fprintf(stderr,
               "kestrovan: WARNING: memory card %d: %s holds %zu bytes, not a %zu-byte card; the slot stays "
               "empty and the file is left as it is\n",
               slot + 1, path, got, MEMCARD_SIZE);
}

void warn_longer(int slot, const char* path) {
  std::fprintf(stderr,
               "kestrovan: WARNING: memory card %d: %s is larger than %zu bytes; its first %zu bytes are the "
               "card, and the next save keeps the file as %s.bak and rewrites it at that size\n",
               slot + 1, path, MEMCARD_SIZE, MEMCARD_SIZE, path);
}

// Writes the slot's image to `path`. A failure is reported once per file
// until a write of it succeeds again (a game saving sector by sector would
// otherwise repeat the line for every sector); that success is reported too.
// `always_report` (the exit flush) reports either outcome.
bool write_image(int slot, const char* path, const uint8_t* image, bool always_report = false) {
  CardSlot& c = cards[slot];
  std::string error;
  if (platform::write_file_atomic(path, image, MEMCARD_SIZE, &error)) {
    if (c.failing || always_report)
      std::fprintf(stderr, "kestrovan: memory card %d: saved %s%s\n", slot + 1, path,
                   c.failing ? " (the changes that could not be saved before are on disk now)" : "");
    c.failing = false;
    return true;
  }
  if (!c.failing || always_report)
    std::fprintf(stderr, "kestrovan: ERROR: memory card %d: could not save %s (%s)%s\n", slot + 1, path,
                 error.c_str(),
                 always_report ? "; the changes since the last save are not on disk"
                               : "; the changes stay unsaved and every later save tries again");
  c.failing = true;
  return false;
}

// Loads or creates the card file of a slot whose path is set.
void load_slot(int slot) {
  CardSlot& c = cards[slot];
  size_t got = 0;
  bool longer = false;
  int why = 0;
  switch (read_image(c.path, c.image, got, longer, why)) {
    case ReadResult::ok:
      if (longer) warn_longer(slot, c.path);
      c.oversized = longer;
      c.present = 1;
      return;
    case ReadResult::short_file:
      warn_short(slot, c.path, got);
      return;
    case ReadResult::unreadable:
      // An existing file must not be replaced by a blank card.
      std::fprintf(stderr, "kestrovan: WARNING: memory card %d: cannot read %s (%s); the slot stays empty\n",
                   slot + 1, c.path, std::strerror(why));
      return;
    case ReadResult::missing: {
      memcard_format(c.image);
      std::string error;
      // The card is inserted only if its file could be created, so a game does not save to a card
      // that has no file behind it.
      c.present = platform::write_file_atomic(c.path, c.image, MEMCARD_SIZE, &error) ? 1 : 0;
      if (!c.present)
        std::fprintf(stderr, "kestrovan: ERROR: memory card %d: could not create %s (%s); the slot stays empty\n",
                     slot + 1, c.path, error.c_str());
      return;
    }
  }
}

}  // namespace

void memcard_init_slots(const char* dir, const MemcardSlotConfig* slots) {
  // The branches below that skip a slot rely on this reset to leave it empty. It also drops
  // unsaved changes, so a repeated init needs a flush first.
  platform::zero_resident(cards, sizeof cards);
  if (dir && dir[0]) memcard_ensure_dir(dir);
  for (int slot = 0; slot < 2; ++slot) {
    CardSlot& c = cards[slot];
    if (slots && !slots[slot].enabled) continue;
    if (slots && slots[slot].path && slots[slot].path[0]) {
      if (!set_path(c, slots[slot].path)) {
        warn_path_too_long(slot, slots[slot].path);
        continue;
      }
    } else if (dir) {
      if (!default_path(c.path, dir, slot)) {
        // default_path leaves the cut text behind on failure. A non-empty path would let a later
        // import write to that wrong name.
        c.path[0] = '\0';
        warn_path_too_long(slot, dir);
        continue;
      }
    } else {
      continue;
    }
    // Slot 0 has been loaded by now, so a file it had to create is normally on disk and can be
    // recognised under a different spelling. If slot 0 is disabled its path is empty and nothing
    // matches.
    if (slot == 1 && same_file(c.path, cards[0].path)) {
      warn_shared_file(slot, c.path);
      // Without a path, memcard_import_raw refuses the slot, so it cannot write over slot 0's file
      // either.
      c.path[0] = '\0';
      continue;
    }
    load_slot(slot);
  }
}

void memcard_init(const char* dir) { memcard_init_slots(dir, nullptr); }

int memcard_is_present(int slot) { return slot_ok(slot) ? cards[slot].present : 0; }

int memcard_read_sector(int slot, int sector, uint8_t* dst) {
  // The bounds keep the copy inside the image: sector 1023 starts at byte 130,944 and ends exactly
  // at 131,072.
  if (!slot_ok(slot) || !cards[slot].present || sector < 0 || sector >= MEMCARD_SECTORS || !dst) return -1;
  std::memcpy(dst, cards[slot].image + size_t(sector) * kFrame, kFrame);
  return 0;
}

// Changes memory only; the caller has to call memcard_flush to get the sector to disk.
int memcard_write_sector(int slot, int sector, const uint8_t* src) {
  if (!slot_ok(slot) || !cards[slot].present || sector < 0 || sector >= MEMCARD_SECTORS || !src) return -1;
  std::memcpy(cards[slot].image + size_t(sector) * kFrame, src, kFrame);
  cards[slot].dirty = 1;
  return 0;
}

namespace {

// Backs up an oversized file, writes the image, then clears the flags, in that order. A failure at
// either step returns with `dirty` still set, so the next flush starts over.
int flush_slot(int slot, bool at_exit) {
  if (!slot_ok(slot)) return -1;
  CardSlot& c = cards[slot];
  if (!c.dirty || !c.path[0]) return 0;
  // The whole of an oversized file is kept beside it before it is cut to a
  // card; without that copy the file is not touched.
  const std::string backup = std::string(c.path) + ".bak";
  if (c.oversized) {
    std::error_code ec;
    std::filesystem::copy_file(c.path, backup, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr,
                   "kestrovan: ERROR: memory card %d: could not keep %s as %s (%s); the card is not saved\n",
                   slot + 1, c.path, backup.c_str(), ec.message().c_str());
      return -1;
    }
  }
  if (!write_image(slot, c.path, c.image, at_exit)) return -1;
  if (c.oversized) {
    std::fprintf(stderr, "kestrovan: WARNING: memory card %d: %s was rewritten as a %zu-byte card; the original is %s\n",
                 slot + 1, c.path, MEMCARD_SIZE, backup.c_str());
    // Cleared only after the rewrite succeeded. After a failed write the long file is still in
    // place, and the next attempt copies it again.
    c.oversized = false;
  }
  c.dirty = 0;
  return 0;
}

}  // namespace

int memcard_flush(int slot) { return flush_slot(slot, false); }

void memcard_flush_all() {
  // The result is ignored so that a failure in slot 0 does not keep slot 1 from being written.
  flush_slot(0, true);
  flush_slot(1, true);
}

// Works in 128-byte frames: 0 is the header, 1-15 the directory, 16-35 the broken-sector list,
// 36-62 stay zero and 63 repeats the header. The rest, from byte 8,192 on, is filled with 0xFF.
void memcard_format(uint8_t* image) {
  std::memset(image, 0, MEMCARD_SIZE);
  uint8_t* f0 = image;
  f0[0] = 'M';
  f0[1] = 'C';
  // For this frame the result is 0x4D ^ 0x43 = 0x0E, as the other bytes are zero.
  f0[127] = xor_127(f0);
  // Directory: fifteen free blocks.
  for (size_t i = 1; i <= 15; ++i) {
    uint8_t* f = image + i * kFrame;
    f[0] = 0xA0;
    f[8] = f[9] = 0xFF;
    // The two 0xFF bytes cancel out, which leaves 0xA0.
    f[127] = xor_127(f);
  }
  // Broken-sector list: no entries.
  for (size_t i = 16; i <= 35; ++i) {
    uint8_t* f = image + i * kFrame;
    std::memset(f, 0xFF, 4);
    f[8] = f[9] = 0xFF;
    f[127] = xor_127(f);
  }
  // Copied after byte 127 of frame 0 was set, so the copy carries a matching checksum.
  std::memcpy(image + 63 * kFrame, f0, kFrame);
  std::memset(image + 64 * kFrame, 0xFF, MEMCARD_SIZE - 64 * kFrame);
}

// Uses its own heap buffer and leaves both slots alone, even if one of them is bound to `path`. An
// existing file there is replaced.
int memcard_format_file(const char* path) {
  if (!path || !path[0]) return -1;
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[MEMCARD_SIZE]);
  if (!image) return -1;
  memcard_format(image.get());
  std::string error;
  if (platform::write_file_atomic(path, image.get(), MEMCARD_SIZE, &error)) return 0;
  std::fprintf(stderr, "kestrovan: ERROR: could not write a blank memory card to %s (%s)\n", path, error.c_str());
  return -1;
}

int memcard_export_raw(int slot, uint8_t* dst) {
  if (!slot_ok(slot) || !dst || !cards[slot].present) return -1;
  std::memcpy(dst, cards[slot].image, MEMCARD_SIZE);
  return 0;
}

// Needs a path but not an inserted card, so it can fill a slot left empty by a short or unreadable
// file; the flush then replaces that file.
int memcard_import_raw(int slot, const uint8_t* src) {
  if (!slot_ok(slot) || !src || !cards[slot].path[0]) return -1;
  CardSlot& c = cards[slot];
  std::memcpy(c.image, src, MEMCARD_SIZE);
  c.present = 1;
  c.dirty = 1;
  return memcard_flush(slot);
}

int memcard_rebind_dir(const char* dir) {
  if (!dir || !dir[0]) return -1;
  memcard_ensure_dir(dir);
  int rc = 0;
  for (int slot = 0; slot < 2; ++slot) {
    CardSlot& c = cards[slot];
    // A slot with neither card nor path, such as a disabled one, stays without a file.
    if (!c.present && !c.path[0]) continue;
    // Built in a local buffer so that a name that does not fit leaves the slot's old path intact.
    char path[MEMCARD_PATH_MAX];
    if (!default_path(path, dir, slot)) {
      warn_path_too_long(slot, dir);
      rc = -1;
      continue;
    }
    std::memcpy(c.path, path, sizeof path);
    // Still set from the old file, this would make the flush try to back up a file that may not
    // exist at the new path, and fail.
    c.oversized = false;
    // Only an inserted card has an image worth writing; an empty slot's
    // buffer would land as a bogus card in the new directory.
    if (!c.present) continue;
    // The flush skips images that match their file, but the file at the new path has not received
    // this one yet. If the write fails, the slot keeps the new path and stays unsaved, so a later
    // flush tries there again.
    c.dirty = 1;
    if (memcard_flush(slot) != 0) rc = -1;
  }
  return rc;
}

// Leaves the image, `present` and `dirty` as they are. Until memcard_reload_bound runs, a flush of
// unsaved changes would write the old image to the new file.
int memcard_rebind_paths(const char* path1, const char* path2) {
  const char* paths[2] = {path1, path2};
  int rc = 0;
  for (int slot = 0; slot < 2; ++slot) {
    if (!paths[slot] || !paths[slot][0]) continue;
    // Slot 0 is compared with the path slot 1 is about to receive, if one is given, not with its
    // current one. That lets a call swap the two files; slot 1 is then compared with slot 0's
    // updated path.
    const char* other = slot == 0 ? (paths[1] && paths[1][0] ? paths[1] : cards[1].path) : cards[0].path;
    if (same_file(paths[slot], other)) {
      warn_shared_file(slot, paths[slot]);
      rc = -1;
      continue;
    }
    if (!set_path(cards[slot], paths[slot])) {
      warn_path_too_long(slot, paths[slot]);
      rc = -1;
    }
  }
  return rc;
}

// Drops unsaved changes, so flush first if they matter. Unlike load_slot it does not create a
// missing file; the slot just becomes empty.
int memcard_reload_bound() {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[MEMCARD_SIZE]);
  for (int slot = 0; slot < 2; ++slot) {
    CardSlot& c = cards[slot];
    c.dirty = 0;
    c.present = 0;
    // Without a buffer both slots end up empty, though the function still returns 0.
    if (!c.path[0] || !buf) continue;
    size_t got = 0;
    bool longer = false;
    int why = 0;
    // Read into a separate buffer so that a short file does not overwrite part of the slot's
    // image.
    const ReadResult r = read_image(c.path, buf.get(), got, longer, why);
    if (r == ReadResult::short_file) warn_short(slot, c.path, got);
    if (r != ReadResult::ok) continue;
    if (longer) warn_longer(slot, c.path);
    c.oversized = longer;
    std::memcpy(c.image, buf.get(), MEMCARD_SIZE);
    c.present = 1;
  }
  return 0;
}

int memcard_summary_path(const char* path, MemcardSummary* out) {
  if (!out) return -1;
  // Zeroed first, so the early returns below report a file that does not exist, with 0 as the
  // result code.
  std::memset(out, 0, sizeof *out);
  out->total_blocks = 15;
  if (!path || !path[0]) return 0;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[MEMCARD_SIZE]);
  if (!buf) return 0;
  size_t got = 0;
  bool longer = false;
  int why = 0;
  const ReadResult r = read_image(path, buf.get(), got, longer, why);
  if (r == ReadResult::missing || r == ReadResult::unreadable) return 0;
  // Set for a short file too: one of 5,000 bytes gives `exists` 1, `bytes_read` 5000 and `valid`
  // 0, with no block counted.
  out->exists = 1;
  out->bytes_read = int64_t(got);
  out->valid = r == ReadResult::ok && buf[0] == 'M' && buf[1] == 'C';
  if (out->valid) {
    for (int b = 1; b <= 15; ++b) {
      // Only the high four bits decide, so 0x51 counts as used. The 0xA0 that memcard_format
      // writes does not, and a blank card reports 0 used blocks.
      const bool used = (buf[size_t(b) * kFrame] & 0xF0) == 0x50;
      out->block_used[b - 1] = used ? 1 : 0;
      out->used_blocks += used ? 1 : 0;
    }
  }
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(path, ec);
  if (!ec) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    out->mtime = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  }
  return 0;
}

int memcard_debug_info(int slot, const char** path, uint8_t header[2], int* present, int* dirty) {
  if (!slot_ok(slot)) return -1;
  const CardSlot& c = cards[slot];
  // Points into the slot itself, so the text changes when the slot is bound to another path. An
  // empty slot is answered too, unlike in the read functions.
  if (path) *path = c.path;
  if (header) {
    header[0] = c.image[0];
    header[1] = c.image[1];
  }
  if (present) *present = c.present;
  if (dirty) *dirty = c.dirty;
  return 0;
}

size_t memcard_debug_read_buffer(int slot, uint32_t offset, uint32_t len, uint8_t* dst) {
  if (!slot_ok(slot) || !cards[slot].present || !dst || len == 0 || offset >= MEMCARD_SIZE) return 0;
  // Comparing with the remaining room avoids adding `offset` and `len`, which could wrap in 32
  // bits. Offset 131,070 with length 10 copies 2 bytes.
  const size_t n = len < MEMCARD_SIZE - offset ? len : MEMCARD_SIZE - offset;
  std::memcpy(dst, cards[slot].image + offset, n);
  return n;
}

void memcard_ensure_dir(const char* path) {
  if (!path) return;
  char buf[MEMCARD_PATH_MAX];
  std::snprintf(buf, sizeof buf, "%s", path);
  size_t n = std::strlen(buf);
  while (n > 1 && (buf[n - 1] == '/' || buf[n - 1] == '\\')) buf[--n] = '\0';
  std::error_code ec;
  // Cuts the path at each separator in turn to create the parents, outermost first.
  // "C:\saves\cards" skips "C:", creates "C:/saves" and leaves the full path to the call after the
  // loop. Starting at 1 passes over a leading '/'.
  for (size_t i = 1; i < n; ++i) {
    if (buf[i] != '/' && buf[i] != '\\') continue;
    const bool after_drive = i == 2 && buf[1] == ':';
    buf[i] = '\0';
    if (!after_drive) std::filesystem::create_directory(buf, ec);
    buf[i] = '/';
  }
  std::filesystem::create_directory(buf, ec);
}
