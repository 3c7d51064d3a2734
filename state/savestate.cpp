// Save-state slots, requests and thumbnails.
#include "state/savestate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/cpu_state.h"
#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/psx_scheduler.h"
#include "disc/cdrom_speed.h"
#include "gpu/gpu.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/directory.h"
#include "state/boot_state.h"
#include "state/freeze_watchdog.h"
#include "state/psx_netplay.h"
#include "state/state_hooks.h"

namespace {

// Saves and loads the guest machine to numbered slot files, each with an optional thumbnail beside
// it. Requests only stage a slot number or a copied blob in the static variables here; the work
// happens in savestate_poll, which handles a pending save before a pending load and may hold both
// back until the guest has a program counter it can resume from. Files are written to a temporary
// name, flushed and then renamed, so a slot is replaced as a whole. savestate_configure must run
// first, because slot paths are built from the folder, entry pc and disc token kept here. Outcomes
// are reported through a generation counter, read-once flags and the notify hook.
constexpr size_t kPathMax = 512;
constexpr size_t kMaxSlotFile = 8u << 20;
// Upper bound for a state handed over in memory, 64 MiB; a slot file read from disk is held to 8
// MiB.
constexpr size_t kMaxBlob = 64u << 20;
constexpr const char* kMarkerName = ".pst_bios_isolated";

bool s_configured = false;
uint32_t s_bios_checksum = 0;
uint32_t s_entry_pc = 0;
char s_root[kPathMax] = "";
char s_bios_token[32] = "";
// Header word that identifies OpenBIOS states during the legacy move; 0 means unknown and matches
// no file.
uint32_t s_openbios_wordsum = 0;
// Folder of the slot files. When empty, slot paths are relative to the working directory.
char s_dir[kPathMax] = "";
char s_disc_token[16] = "";

// Slot numbers waiting for the next poll; -1 means nothing is waiting.
int s_save_pending = -1;
int s_save_at_slot = -1;
uint64_t s_save_at_frame = 0;
int s_load_pending = -1;
// Slot whose deferral clock is running, or -1. It differs from the pending slot only before the
// first held-back poll, which is how that poll knows to start the clock and print its message
// once.
int s_save_defer_slot = -1;
double s_save_defer_t0 = 0.0;
uint32_t s_last_save_pc = 0;
int s_save_failed = 0;
int s_load_failed = 0;
int s_load_completed = 0;
// Private malloc copy of a staged blob. While it is set, poll_load uses it instead of a slot file.
uint8_t* s_load_blob = nullptr;
size_t s_load_blob_len = 0;

// Rises by one each time a save or a slot or blob load finishes, with success or failure, so a
// front end can tell a new result from an old one with the same values.
uint32_t s_status_generation = 0;
int s_status_pending = 0;
int s_status_last_ok = 0;
int s_status_last_load = 0;
int s_status_last_slot = -1;

double (*s_clock)() = nullptr;
// Total bytes stage may write before it simulates a full disk; negative means no limit.
long long s_write_limit = -1;
void (*s_save_step_hook)(int) = nullptr;

void save_step(int step) {
  if (s_save_step_hook) s_save_step_hook(step);
}

// Milliseconds from the installed clock or, without one, from the performance counter. Only
// differences between two readings are used.
double now_ms() {
  if (s_clock) return s_clock();
  return double(platform::perf_counter()) * 1000.0 / double(platform::perf_frequency());
}

void copy_text(char* dst, size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src ? src : "");
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Creates every directory of path, each new one flushed to the disk with
// its entry (the slots written into them are durable); errors are ignored.
void make_dirs(const char* path) { platform::create_folders_durable(path); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "state_" + 1..8 hex digits + "_slot" + 2 digits + ".pst": a file without a
// disc token.
bool legacy_name(const char* name) {
  // The digit run is measured in full before its length is checked, so nine digits fail instead of
  // matching the first eight. "state_80010000_slot03.pst" passes, while
  // "state_80010000_disc2_slot03.pst" fails because "_disc" follows the digits where "_slot" must.
  if (std::strncmp(name, "state_", 6) != 0) return false;
  const char* p = name + 6;
  int hex = 0;
  while (is_hex(p[hex])) ++hex;
  if (hex < 1 || hex > 8) return false;
  p += hex;
  if (std::strncmp(p, "_slot", 5) != 0) return false;
  p += 5;
  // The tests stop at the first mismatch, so a name that ends early is not read past its
  // terminator.
  if (!(p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9')) return false;
  return std::strcmp(p + 2, ".pst") == 0;
}

// Regular files of dir matching "state_*.pst" whose names have the legacy form.
template <typename Fn>
void for_each_legacy(const char* dir, Fn fn) {
  std::error_code ec;
  // The error-code forms keep a missing or unreadable folder from throwing; the loop then simply
  // ends.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Ten is the length of "state_" plus ".pst". The check keeps name.size() - 4 from wrapping and
    // prefix and suffix from overlapping.
    if (name.size() < 10 || name.compare(0, 6, "state_") != 0 || name.compare(name.size() - 4, 4, ".pst") != 0)
      continue;
    std::error_code ec2;
    if (it->is_directory(ec2)) continue;
    if (legacy_name(name.c_str())) fn(name);
  }
}

bool file_exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// Writes the chunks to path.tmp and flushes it to the disk; the message
// lines name `what`. On failure the temporary file is removed.
struct Chunk {
  // Borrowed memory: it must stay valid until stage returns.
  const void* data;
  size_t len;
};
bool stage(const char* path, const Chunk* chunks, int count, const char* what) {
  char tmp[kPathMax + 8];
  std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
  std::string why;
  FILE* f = platform::create_temp_stdio(tmp, &why);
  if (!f) {
    std::fprintf(stderr, "savestate: %s failed: %s\n", what, why.c_str());
    return false;
  }
  size_t total = 0, wanted = 0;
  for (int i = 0; i < count; ++i) wanted += chunks[i].len;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    size_t n = chunks[i].len;
    bool cut = false;
    // Shortens the chunk that would cross the limit. With a limit of 100, 60 bytes written and a
    // chunk of 64, n becomes 40 and cut marks the write as failed, even though fwrite itself
    // stores all 40.
    if (s_write_limit >= 0 && total + n > size_t(s_write_limit)) {
      n = size_t(s_write_limit) > total ? size_t(s_write_limit) - total : 0;
      cut = true;
    }
    const size_t put = std::fwrite(chunks[i].data, 1, n, f);
    total += put;
    if (put != n || cut) {
      // The simulated cut leaves no system error behind, so one is set for the message below.
      if (cut) errno = ENOSPC;
      std::fprintf(stderr, "savestate: %s fwrite('%s') %zu/%zu failed: %s\n", what, tmp, total, wanted,
                   std::strerror(errno));
      ok = false;
    }
  }
  // finish_file stands first in the condition so that the file is finished after a failed write
  // too; the message is printed only when no earlier one was.
  if (!platform::finish_file(f) && ok) {
    std::fprintf(stderr, "savestate: %s flush/close('%s') failed: %s\n", what, tmp, std::strerror(errno));
    ok = false;
  }
  if (!ok) std::remove(tmp);
  return ok;
}

// Renames path.tmp over path and flushes the folder; on failure the
// temporary file is removed and path untouched.
bool publish(const char* path, const char* what) {
  char tmp[kPathMax + 8];
  std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
  std::string why;
  if (platform::rename_durable(tmp, path, &why)) return true;
  std::fprintf(stderr, "savestate: %s rename('%s') failed: %s\n", what, path, why.c_str());
  std::remove(tmp);
  return false;
}

// For single files. commit_slot calls the two halves separately, because it has to order two files
// against each other.
bool write_atomic(const char* path, const Chunk* chunks, int count, const char* what) {
  return stage(path, chunks, count, what) && publish(path, what);
}

// Gate for the slot functions: before configuration even a slot number in range is refused.
bool slot_ok(int slot) { return s_configured && slot >= 0 && slot < SAVESTATE_SLOTS; }

// Swaps the ".pst" of the slot path for ".thumb". The result needs n - 4 characters plus 7 with
// the terminator, hence n + 3 bytes: a path of 30 characters needs a buffer of 33.
bool thumb_path(int slot, char* buf, size_t size) {
  char p[kPathMax + 32];
  if (!savestate_slot_path(slot, p, sizeof p)) return false;
  const size_t n = std::strlen(p);
  if (n < 4 || n + 3 > size) return false;
  std::memcpy(buf, p, n - 4);
  std::memcpy(buf + n - 4, ".thumb", 7);
  return true;
}

// The displayed picture scaled to the thumbnail (a buffer of its own).
const uint32_t* thumb_pixels() {
  // Static, so the returned pointer stays valid, but the next call overwrites the picture.
  static uint32_t px[SAVESTATE_THUMB_W * SAVESTATE_THUMB_H];
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  // A display without a size is sampled as 320 by 240, which keeps the scaling below meaningful.
  const int w = info.width > 0 ? info.width : 320;
  const int h = info.height > 0 ? info.height : 240;
  for (int y = 0; y < SAVESTATE_THUMB_H; ++y)
    for (int x = 0; x < SAVESTATE_THUMB_W; ++x)
      px[y * SAVESTATE_THUMB_W + x] =
          info.disabled ? 0xFF000000u
                        : (gpu_display_pixel_argb(&info, (x * w) / SAVESTATE_THUMB_W, (y * h) / SAVESTATE_THUMB_H) |
                           0xFF000000u);
  return px;
}


// Publishes a slot's state and, when given, its thumbnail so that the two
// always belong together: both are written and flushed first, the old
// thumbnail is removed before the new state takes its place, and the new
// thumbnail comes last. A crash at any point leaves the old pair, a state
// without a thumbnail, or the new pair.
bool commit_slot(int slot, const uint8_t* bytes, size_t len, bool with_thumb) {
  char path[kPathMax + 32], tpath[kPathMax + 40], tmp[kPathMax + 48];
  // Both paths are settled before anything is written, so a path that does not fit leaves the slot
  // as it was.
  if (!savestate_slot_path(slot, path, sizeof path) || !thumb_path(slot, tpath, sizeof tpath)) return false;
  if (s_dir[0]) make_dirs(s_dir);
  const Chunk state{bytes, len};
  // A full disk shows up here, while the old state and its thumbnail are still in place.
  if (!stage(path, &state, 1, "write_slot")) return false;
  save_step(1);
  bool thumb = false;
  if (with_thumb) {
    const SlotThumbHeader hdr{SAVESTATE_THUMB_MAGIC, uint32_t(SAVESTATE_THUMB_W), uint32_t(SAVESTATE_THUMB_H)};
    const Chunk c[2] = {{&hdr, sizeof hdr}, {thumb_pixels(), SAVESTATE_THUMB_BYTES - sizeof hdr}};
    // A thumbnail that cannot be written does not fail the save; the slot just ends up without a
    // picture.
    thumb = stage(tpath, c, 2, "thumb");
    save_step(2);
  }
  // From here on the old picture is gone, so if the state's rename fails below, the old state
  // stays without a thumbnail.
  std::remove(tpath);
  // Puts the removal on the disk before the rename. Otherwise a crash could bring the old
  // thumbnail back next to the new state.
  platform::flush_folder(std::filesystem::path(path).parent_path());
  save_step(3);
  std::snprintf(tmp, sizeof tmp, "%s.tmp", tpath);
  if (!publish(path, "write_slot")) {
    // The staged thumbnail belongs to a state that was not published, so its temporary file must
    // go as well.
    if (thumb) std::remove(tmp);
    return false;
  }
  save_step(4);
  if (thumb) publish(tpath, "thumb");
  save_step(5);
  return true;
}

// Sorts slots lying directly in the root into one folder per BIOS, once per root: the marker file
// written at the end makes later starts return at once. It needs s_root and s_openbios_wordsum to
// be set already.
void legacy_move() {
  char marker[kPathMax + 32];
  std::snprintf(marker, sizeof marker, "%s/%s", s_root, kMarkerName);
  if (platform::is_regular_file(marker)) return;
  struct stat st;
  // lstat looks at the entry itself, so even a symbolic link with no target counts as something
  // under the marker's name.
  if (::lstat(marker, &st) == 0) {
    // Something else under the marker's name: whether the slots were moved
    // is unknown, so they stay where they are.
    std::fprintf(stderr, "savestate: legacy slots left in place: %s is not a regular file\n", marker);
    return;
  }
  make_dirs(s_root);
  int moved = 0, skipped = 0;
  for_each_legacy(s_root, [&](const std::string& name) {
    char from[kPathMax + 64];
    std::snprintf(from, sizeof from, "%s/%s", s_root, name.c_str());
    // Default for whatever cannot be recognised as OpenBIOS: a short file, another magic or
    // version, a different third word, or a file that fails to open for a reason other than its
    // type.
    const char* folder = "scph1001";
    errno = 0;
    FILE* f = platform::open_regular_file(from);
    if (!f && errno == EINVAL) {
      // A pipe or device under a slot's name is no save: it stays where it
      // is, and opening it would wait for a writer.
      std::fprintf(stderr, "savestate: legacy slot %s left in place: %s\n", from,
                   platform::open_error_text(errno).c_str());
      ++skipped;
      return;
    }
    if (f) {
      uint8_t h[12];
      if (std::fread(h, 1, 12, f) == 12) {
        uint32_t w[3];
        std::memcpy(w, h, 12);
        // The third header word is compared only when magic and version match, since in another
        // layout it could mean something else.
        if (w[0] == BOOT_STATE_MAGIC && w[1] == BOOT_STATE_VERSION && s_openbios_wordsum != 0 &&
            w[2] == s_openbios_wordsum)
          folder = "openbios";
      }
      std::fclose(f);
    }
    char dir[kPathMax + 16];
    std::snprintf(dir, sizeof dir, "%s/%s", s_root, folder);
    make_dirs(dir);
    char to[kPathMax + 96];
    std::snprintf(to, sizeof to, "%s/%s", dir, name.c_str());
    // A file already at the destination is kept; the legacy one then stays in the root and counts
    // as skipped.
    if (!file_exists(to) && std::rename(from, to) == 0)
      ++moved;
    else
      ++skipped;
  });
  char text[96];
  const int n = std::snprintf(text, sizeof text, "kestrovan-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved,
                              skipped);
  const Chunk c{text, size_t(n)};
  // Written even when nothing was moved, so the folder is not scanned at each start. Skipped files
  // are therefore not tried again while the marker exists.
  write_atomic(marker, &c, 1, "marker");
  if (moved || skipped)
    std::printf("kestrovan: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n", moved, skipped,
                s_root);
}

// Counts names without a disc token in the slot folder. savestate_configure calls it only when a
// token is set, because only then do slot paths differ from those names.
void unscoped_note() {
  int n = 0;
  for_each_legacy(s_dir, [&](const std::string&) { ++n; });
  if (n > 0)
    std::printf(
        "kestrovan: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them says which "
        "disc they were taken on, so rename with the disc token to use one.\n",
        n, s_dir);
}

// Refusals shared by the front end's requests.
bool refused_in_netplay() {
  if (!psx_netplay_active()) return false;
  if (psx_netplay_is_host())
    std::fprintf(stderr, "savestate: during netplay use host Shift+F / F (synced path)\n");
  else
    std::fprintf(stderr, "savestate: netplay guest cannot save/load (host-only)\n");
  return true;
}

bool refused_unconfigured() {
  if (s_configured) return false;
  std::fprintf(stderr, "savestate: not configured\n");
  return true;
}

// Records the request; poll_save carries it out. A newer request replaces a waiting one, and
// clearing the deferral slot gives it the full waiting time.
int stage_save(int slot) {
  if (refused_unconfigured()) return 0;
  if (slot < 0 || slot >= SAVESTATE_SLOTS) return 0;
  s_save_failed = 0;
  s_last_save_pc = 0;
  s_save_defer_slot = -1;
  s_save_pending = slot;
  s_status_pending = 1;
  s_status_last_load = 0;
  s_status_last_slot = slot;
  return 1;
}

int stage_load(int slot) {
  if (refused_unconfigured()) return 0;
  if (slot < 0 || slot >= SAVESTATE_SLOTS) return 0;
  // Checked when the request is made, since poll_load ends by handing the resume address to the
  // scheduler.
  if (!psx_hle_scheduler_enabled()) {
    std::fprintf(stderr,
                 "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load "
                 "states.\n");
    return 0;
  }
  s_load_pending = slot;
  s_load_failed = 0;
  s_load_completed = 0;
  s_status_pending = 1;
  s_status_last_load = 1;
  s_status_last_slot = slot;
  return 1;
}

void drop_blob() {
  std::free(s_load_blob);
  s_load_blob = nullptr;
  s_load_blob_len = 0;
}

// Addresses at which a saved state must not resume: 0 and 0x80000000 (the mask drops the top bit),
// misaligned ones, the two exception vectors, and those the dispatcher cannot enter.
bool rejected(uint32_t pc) {
  return (pc & 0x7FFFFFFFu) == 0 || (pc & 3u) || pc == 0xBFC00180u || pc == 0x80000080u || !psx_is_dispatchable(pc);
}

// The save half; false when a deferred save holds the poll back.
bool poll_save(CPUState* ctx, uint32_t hint) {
  const int slot = s_save_pending;
  const uint32_t site = psx_irq_resume_context_snapshot_site();
  const uint32_t compiled = psx_compiled_irq_resume_pc();
  const uint32_t last = psx_last_irq_check_pc();
  const uint32_t sticky = 0;
  const uint32_t ra = ctx->gpr[31];
  uint32_t cand[7];
  int n = 0;
  // Candidates in order of preference, as the first one not rejected wins: the interrupt
  // snapshot's pc if there is one, the caller's hint, the current pc, two addresses from the
  // interrupt checks, and finally the return address register.
  if (site) cand[n++] = psx_irq_resume_context_snapshot_pc();
  cand[n++] = hint;
  cand[n++] = ctx->pc;
  cand[n++] = compiled;
  cand[n++] = last;
  cand[n++] = sticky;
  cand[n++] = ra;
  uint32_t pick = 0;
  for (int i = 0; i < n && !pick; ++i)
    if (!rejected(cand[i])) pick = cand[i];
  const int safe = psx_irq_resume_context_snapshot_safe_at(pick);
  // Without a hint, the pick must be the current pc, because the saved registers belong to that
  // place. The mask ignores the segment bits: 0x80012340 and 0x00012340 differ only in the top
  // bit, so they count as the same address.
  const bool now = pick && psx_is_dispatchable(pick) && safe &&
                   (hint != 0 || ((pick ^ ctx->pc) & 0x1FFFFFFFu) == 0);
  if (now) {
    s_save_pending = -1;
    s_save_defer_slot = -1;
    if (hint == 0) std::fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot, pick);
    char path[kPathMax + 32];
    savestate_slot_path(slot, path, sizeof path);
    // The pick goes into a copy; the running guest keeps its own pc.
    CPUState copy = *ctx;
    copy.pc = pick;
    uint8_t* buf = nullptr;
    size_t len = 0;
    bool ok = boot_state_save_buffer(&copy, s_bios_checksum, s_entry_pc, &buf, &len) == 1;
    if (ok) ok = commit_slot(slot, buf, len, true);
    std::free(buf);
    if (ok) {
      s_last_save_pc = pick;
      s_save_failed = 0;
    } else {
      s_last_save_pc = 0;
      s_save_failed = 1;
    }
    s_status_last_ok = ok ? 1 : 0;
    s_status_pending = 0;
    ++s_status_generation;
    std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot, pick, path);
    if (g_state_hooks.savestate_notify) g_state_hooks.savestate_notify(0, slot, ok ? 1 : 0);
    return true;
  }
  // No usable address yet. The first such poll starts the clock, and later ones return false until
  // the limit has passed, which also keeps a pending load from overtaking the save.
  const double t = now_ms();
  if (s_save_defer_slot != slot) {
    s_save_defer_slot = slot;
    s_save_defer_t0 = t;
    std::fprintf(stderr,
                 "savestate: deferring slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X "
                 "last=0x%08X sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
                 slot, hint, ctx->pc, compiled, last, sticky, ra, safe, int(site));
  }
  if (t - s_save_defer_t0 < SAVESTATE_DEFER_LIMIT_MS) return false;
  // Time is up: the request is dropped and reported as failed, and returning true lets a waiting
  // load proceed in this same poll.
  ++s_status_generation;
  s_save_pending = -1;
  s_save_defer_slot = -1;
  s_last_save_pc = 0;
  s_save_failed = 1;
  s_status_pending = 0;
  s_status_last_ok = 0;
  std::fprintf(stderr,
               "savestate: SAVE FAILED slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X "
               "last=0x%08X sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
               slot, hint, ctx->pc, compiled, last, sticky, ra, safe, int(site));
  if (g_state_hooks.savestate_notify) g_state_hooks.savestate_notify(0, slot, 0);
  return true;
}

void load_failed(int slot) {
  s_load_failed = 1;
  ++s_status_generation;
  s_status_pending = 0;
  s_status_last_ok = 0;
  if (g_state_hooks.savestate_notify) g_state_hooks.savestate_notify(1, slot, 0);
}

// PSX_SAVESTATE_CD_BOOST starting with "0" leaves the drive's post-load
// boost unarmed, so that a loaded run keeps the saving run's drive timing.
bool cd_boost_enabled() {
  const char* v = std::getenv("PSX_SAVESTATE_CD_BOOST");
  return !(v && v[0] == '0');
}

// Accepts exactly the addresses that rejected lets through. Keep the two in step, or a state could
// be saved at an address that a load then refuses.
bool resume_pc_ok(uint32_t pc) {
  return pc != 0 && (pc & 3u) == 0 && psx_is_dispatchable(pc) && pc != 0x80000000u && pc != 0x80000080u &&
         pc != 0xBFC00180u;
}

// Loads the staged blob or the slot file into ctx, checks the resume address, resynchronises the
// clock and interrupts, and resumes the guest. The request is cleared first, so a failed load is
// not repeated at the next poll.
void poll_load(CPUState* ctx) {
  const int slot = s_load_pending;
  s_load_pending = -1;
  const double t0 = now_ms();
  // Remembered here because drop_blob clears the pointer long before the last message needs to
  // know the source.
  const bool blob = s_load_blob != nullptr;
  // The machine as it is, to put back when the loaded state cannot resume.
  uint8_t* undo = nullptr;
  size_t undo_len = 0;
  bool ok = false;
  // The load sets the guest clock and its counters back or forward.
  freeze_heartbeat_note_rewind();
  if (blob) {
    boot_state_save_buffer_raw(ctx, s_bios_checksum, s_entry_pc, &undo, &undo_len);
    ok = boot_state_load_buffer(s_load_blob, s_load_blob_len, s_bios_checksum, s_entry_pc, ctx) == 1;
    if (!ok) std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", s_load_blob_len, s_entry_pc);
    // The blob is used up whether or not it loaded, so it cannot take the place of a later slot
    // load.
    drop_blob();
  } else if (!slot_ok(slot)) {
    std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot);
  } else {
    char path[kPathMax + 32];
    savestate_slot_path(slot, path, sizeof path);
    boot_state_save_buffer_raw(ctx, s_bios_checksum, s_entry_pc, &undo, &undo_len);
    ok = boot_state_load(path, s_bios_checksum, s_entry_pc, ctx) == 1;
    if (!ok) std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s\n", slot, path);
  }
  // By now ctx already holds the loaded state, so an unusable address means putting the earlier
  // machine back. If the undo snapshot could not be taken, there is nothing to restore and the
  // load is only reported as failed.
  if (ok && !resume_pc_ok(ctx->pc)) {
    std::fprintf(stderr, "savestate: LOAD FAILED slot %d — resume pc=0x%08X (null/undispatchable)%s\n", slot, ctx->pc,
                 blob ? " [blob]" : "");
    if (undo) boot_state_load_buffer(undo, undo_len, s_bios_checksum, s_entry_pc, ctx);
    ok = false;
  }
  std::free(undo);
  if (!ok) {
    load_failed(slot);
    return;
  }
  const double t1 = now_ms();
  // Reached only once the resume address has been accepted, so a refused load triggers neither the
  // drive boost nor the loaded hook.
  psx_cycles_resync_after_restore(ctx);
  interrupts_resync_after_restore();
  if (cd_boost_enabled()) cdrom_accelerate_after_savestate();
  ++s_status_generation;
  s_load_completed = 1;
  s_status_pending = 0;
  s_status_last_ok = 1;
  if (g_state_hooks.savestate_loaded) g_state_hooks.savestate_loaded();
  const double t2 = now_ms();
  const uint32_t pc = ctx->pc;
  std::fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
               slot, pc, t1 - t0, t2 - t1, t2 - t0, blob ? " [blob]" : "");
  if (g_state_hooks.savestate_notify) g_state_hooks.savestate_notify(1, slot, 1);
  // Comes last: control goes to the guest's new address, so buffers, status and hooks must be
  // dealt with before it.
  psx_scheduler_resume_at(pc);
}

}  // namespace

// ---- Configuration and paths ------------------------------------------------

void savestate_set_disc_scope(int disc) {
  // Disc 2 gives "_disc2", which becomes part of slot paths at once; 0 or less removes it. Set it
  // before savestate_configure if the note about unscoped files is wanted, as that is printed only
  // there.
  if (disc > 0)
    std::snprintf(s_disc_token, sizeof s_disc_token, "_disc%d", disc);
  else
    s_disc_token[0] = '\0';
}

// Without a root, slots are configured but have no folder. With a root and no BIOS token, files
// lie directly in the root and no legacy move takes place. With both, they go into a subfolder
// named after the token.
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum) {
  s_configured = true;
  s_bios_checksum = bios_checksum;
  s_entry_pc = entry_pc;
  s_root[0] = s_dir[0] = s_bios_token[0] = '\0';
  s_openbios_wordsum = 0;
  if (!root || !*root) return;
  if (!bios_token || !*bios_token) {
    copy_text(s_root, sizeof s_root, root);
    copy_text(s_dir, sizeof s_dir, root);
    make_dirs(s_dir);
    return;
  }
  copy_text(s_root, sizeof s_root, root);
  size_t n = std::strlen(s_root);
  while (n > 1 && is_sep(s_root[n - 1])) s_root[--n] = '\0';
  copy_text(s_bios_token, sizeof s_bios_token, bios_token);
  // Must be set before legacy_move, which reads it to recognise OpenBIOS files.
  s_openbios_wordsum = openbios_wordsum;
  legacy_move();
  const int w = std::snprintf(s_dir, sizeof s_dir, "%s/%s", s_root, s_bios_token);
  // A joined path that would be cut short could name a different folder, so the root itself is
  // used instead.
  if (w < 0 || size_t(w) >= sizeof s_dir) copy_text(s_dir, sizeof s_dir, s_root);
  make_dirs(s_dir);
  if (s_disc_token[0]) unscoped_note();
}

const char* savestate_dir() { return s_dir; }
const char* savestate_root_dir() { return s_root; }
const char* savestate_bios_token() { return s_bios_token; }
uint32_t savestate_openbios_wordsum() { return s_openbios_wordsum; }

void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry_pc) {
  if (bios_checksum) *bios_checksum = s_bios_checksum;
  if (entry_pc) *entry_pc = s_entry_pc;
}

// With entry pc 0x80010000, disc 2 and slot 3, the name is "state_80010000_disc2_slot03.pst".
// Returns 0 when the path does not fit, and buf may then hold a shortened one that must not be
// used.
int savestate_slot_path(int slot, char* buf, size_t size) {
  if (!slot_ok(slot) || !buf || size == 0) return 0;
  const int n = std::snprintf(buf, size, "%s%sstate_%08X%s_slot%02d.pst", s_dir, s_dir[0] ? "/" : "", s_entry_pc,
                              s_disc_token, slot);
  return n > 0 && size_t(n) < size ? 1 : 0;
}

// ---- Slot files ---------------------------------------------------------------

int savestate_slot_exists(int slot) {
  char path[kPathMax + 32];
  if (!savestate_slot_path(slot, path, sizeof path)) return 0;
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? 1 : 0;
}

// *out is cleared first, so it reads 0 on each failure; an empty file counts as no save.
int savestate_slot_mtime(int slot, time_t* out) {
  if (out) *out = 0;
  char path[kPathMax + 32];
  if (!out || !savestate_slot_path(slot, path, sizeof path)) return 0;
  struct stat st;
  if (::stat(path, &st) != 0 || st.st_size <= 0) return 0;
  *out = st.st_mtime;
  return 1;
}

// On success the caller owns the buffer and releases it with free(); on failure the outputs are
// null and 0.
int savestate_read_slot(int slot, uint8_t** out, size_t* out_len) {
  if (!out || !out_len) return 0;
  *out = nullptr;
  *out_len = 0;
  char path[kPathMax + 32];
  if (!savestate_slot_path(slot, path, sizeof path)) return 0;
  errno = 0;
  FILE* f = platform::open_regular_file(path);
  if (!f) {
    // An absent file is the normal state of an unused slot and gets no message.
    if (errno != ENOENT)
      std::fprintf(stderr, "savestate: cannot read slot %d (%s): %s\n", slot, path,
                   platform::open_error_text(errno).c_str());
    return 0;
  }
  struct stat st;
  // The size is taken from the open file rather than the path, so it describes the file being read
  // even if the slot is replaced meanwhile.
  if (::fstat(fileno(f), &st) != 0 || st.st_size < 1 || uint64_t(st.st_size) > kMaxSlotFile) {
    std::fclose(f);
    return 0;
  }
  const size_t len = size_t(st.st_size);
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(len));
  const bool ok = buf && std::fread(buf, 1, len, f) == len;
  std::fclose(f);
  if (!ok) {
    std::free(buf);
    return 0;
  }
  *out = buf;
  *out_len = len;
  return 1;
}

int savestate_write_slot(int slot, const uint8_t* bytes, size_t len) {
  if (!bytes || len == 0) return 0;
  if (!slot_ok(slot)) {
    std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n", slot,
                 s_dir, s_configured ? 1 : 0);
    return 0;
  }
  // Container bytes come without a picture: the slot is left without one.
  return commit_slot(slot, bytes, len, false) ? 1 : 0;
}

// Returns the verdict of boot_state_check_buffer without loading anything. The reason "missing"
// also covers files that are empty, too large or unreadable.
int savestate_slot_compatible(int slot, char* reason, size_t size) {
  auto say = [&](const char* r) {
    if (reason && size) copy_text(reason, size, r);
  };
  if (reason && size) reason[0] = '\0';
  if (!s_configured) {
    say("not_configured");
    return 0;
  }
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (!savestate_read_slot(slot, &buf, &len)) {
    say("missing");
    return 0;
  }
  const int ok = boot_state_check_buffer(buf, len, s_bios_checksum, s_entry_pc, reason, size);
  std::free(buf);
  return ok;
}

// Renews only the picture of a slot, from what is displayed now; it does not check that the slot
// has a state.
int savestate_capture_thumb(int slot) {
  char path[kPathMax + 40];
  if (!thumb_path(slot, path, sizeof path)) return 0;
  const SlotThumbHeader hdr{SAVESTATE_THUMB_MAGIC, uint32_t(SAVESTATE_THUMB_W), uint32_t(SAVESTATE_THUMB_H)};
  const Chunk c[2] = {{&hdr, sizeof hdr}, {thumb_pixels(), SAVESTATE_THUMB_BYTES - sizeof hdr}};
  if (write_atomic(path, c, 2, "thumb")) return 1;
  // An old thumbnail would show another save's picture.
  std::remove(path);
  return 0;
}


// The requested size must equal the thumbnail size, as nothing is scaled here. After a short read,
// pixels may be partly overwritten although 0 is returned.
int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height) {
  if (!pixels || width != SAVESTATE_THUMB_W || height != SAVESTATE_THUMB_H) return 0;
  char path[kPathMax + 40];
  if (!thumb_path(slot, path, sizeof path)) return 0;
  errno = 0;
  FILE* f = platform::open_regular_file(path);
  if (!f) {
    if (errno != ENOENT)
      std::fprintf(stderr, "savestate: cannot read thumbnail %s: %s\n", path, platform::open_error_text(errno).c_str());
    return 0;
  }
  SlotThumbHeader hdr{};
  const size_t count = size_t(width) * size_t(height);
  const bool ok = std::fread(&hdr, 1, sizeof hdr, f) == sizeof hdr && hdr.magic == SAVESTATE_THUMB_MAGIC &&
                  hdr.width == uint32_t(width) && hdr.height == uint32_t(height) &&
                  std::fread(pixels, sizeof(uint32_t), count, f) == count;
  std::fclose(f);
  return ok ? 1 : 0;
}

// ---- Requests -------------------------------------------------------------------

int savestate_request_save(int slot) {
  if (refused_in_netplay()) return 0;
  return stage_save(slot);
}

int savestate_request_load(int slot) {
  if (refused_in_netplay()) return 0;
  return stage_load(slot);
}

// The protocol forms skip the netplay refusal, so they can stage a request while a session is
// active.
int savestate_request_save_protocol(int slot) { return stage_save(slot); }

int savestate_request_load_protocol(int slot) {
  // A blob still waiting would be loaded in place of the requested slot.
  drop_blob();
  return stage_load(slot);
}

int savestate_request_load_blob_protocol(const uint8_t* bytes, size_t len) {
  if (!s_configured) {
    std::fprintf(stderr, "savestate: load_blob — not configured\n");
    return 0;
  }
  if (!bytes || len == 0 || len > kMaxBlob) return 0;
  if (!psx_hle_scheduler_enabled()) {
    std::fprintf(stderr, "savestate: load_blob requires the HLE scheduler\n");
    return 0;
  }
  // The bytes are copied, so the caller may release its own at once. An earlier blob is dropped
  // only after the copy succeeded, and so survives a failed allocation.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(len));
  if (!copy) {
    std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", len);
    return 0;
  }
  std::memcpy(copy, bytes, len);
  drop_blob();
  s_load_blob = copy;
  s_load_blob_len = len;
  s_load_failed = 0;
  s_load_completed = 0;
  // Any value from 0 up marks a load as pending. Slot 0 is just a placeholder here, but it is the
  // number that messages and the notify hook show for a blob.
  s_load_pending = 0;
  return 1;
}

// Holds a single scheduled save: a new call replaces the earlier one, and an invalid slot cancels
// it.
void savestate_request_save_at(uint64_t frame, int slot) {
  s_save_at_frame = frame;
  s_save_at_slot = slot_ok(slot) ? slot : -1;
}

void savestate_frame_tick(uint64_t frame) {
  // Fires at the first tick at or after the target, so skipped frames do no harm: with target 600
  // and ticks 598 and 603, the request is made at 603.
  if (s_save_at_slot < 0 || frame < s_save_at_frame) return;
  if (savestate_request_save(s_save_at_slot))
    std::fprintf(stderr, "savestate: save of slot %d requested at frame %llu\n", s_save_at_slot,
                 (unsigned long long)frame);
  // Cleared even when the request was refused, so it is not repeated on each later frame.
  s_save_at_slot = -1;
}

// With both kinds pending, the save comes first and so captures the machine before the load
// replaces it.
void savestate_poll(CPUState* ctx, uint32_t hint) {
  if (!ctx) return;
  if (s_save_pending >= 0 && !poll_save(ctx, hint)) return;
  if (s_load_pending >= 0) poll_load(ctx);
}

// ---- Status -------------------------------------------------------------------

int savestate_pending() { return s_save_pending >= 0 || s_load_pending >= 0 ? 1 : 0; }

// Writes only the members, without braces, for the caller to place inside an object of its own.
void savestate_status_json(char* buf, size_t size) {
  if (!buf || size == 0) return;
  std::snprintf(buf, size, "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                s_status_generation, s_status_pending, s_status_last_ok, s_status_last_load ? "load" : "save",
                s_status_last_slot);
}

// Reading clears the flag, so each completed load is seen by one caller only; the two functions
// below work the same way.
int savestate_take_load_completed() {
  const int v = s_load_completed;
  s_load_completed = 0;
  return v;
}

int savestate_take_load_failed() {
  const int v = s_load_failed;
  s_load_failed = 0;
  return v;
}

int savestate_take_save_failed() {
  const int v = s_save_failed;
  s_save_failed = 0;
  return v;
}

uint32_t savestate_last_save_pc() { return s_last_save_pc; }

// ---- Test seams -------------------------------------------------------------

void savestate_set_clock(double (*fn)()) { s_clock = fn; }
void savestate_set_write_limit(long long bytes) { s_write_limit = bytes; }
void savestate_set_save_step_hook(void (*hook)(int step)) { s_save_step_hook = hook; }

// Returns to the unconfigured start, including the clock, write limit and step hook. Files on disk
// are untouched.
void savestate_reset() {
  s_configured = false;
  s_bios_checksum = s_entry_pc = s_openbios_wordsum = 0;
  s_root[0] = s_bios_token[0] = s_dir[0] = s_disc_token[0] = '\0';
  s_save_pending = s_load_pending = s_save_defer_slot = s_save_at_slot = -1;
  s_save_at_frame = 0;
  s_save_defer_t0 = 0.0;
  s_last_save_pc = 0;
  s_save_failed = s_load_failed = s_load_completed = 0;
  drop_blob();
  s_status_generation = 0;
  s_status_pending = s_status_last_ok = s_status_last_load = 0;
  s_status_last_slot = -1;
  s_clock = nullptr;
  s_write_limit = -1;
  s_save_step_hook = nullptr;
}
