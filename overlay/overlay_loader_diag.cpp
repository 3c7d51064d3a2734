// The overlay loader's diagnostics: the native-execution switch and block
// list, the probe of one address, the status and counter getters, the JSON
// writers of candidates, lazy entries and the native ring, and the
// register fingerprints of native calls.
#include "overlay/overlay_loader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/cpu_state.h"
#include "core/crc32.h"
#include "core/psx_cycles.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_loader_state.h"
#include "platform/atomic_file.h"

using namespace overlay_loader_state;

// --- Diagnostics: switches, block list, probe -------------------------------------------------

namespace {

// Held strictly as 0 or 1, since the setter folds any nonzero flag to 1 and the ring dump prints
// the value as it stands.
int s_native_exec = 1;
// Only the first s_native_block_n slots count. They hold masked addresses in the order they were
// added, without duplicates.
uint32_t s_native_block[64];
int s_native_block_n = 0;
// Subtracted from the dispatcher's running total, so clearing the list restarts the visible hit
// count without writing to the dispatcher's counters.
uint64_t s_block_hits_base = 0;  // the dispatcher's refusal count at the last clear
OverlayCpsProbe s_probe{};

// Fingerprints: the last 65,536, slot = sequence & 0xFFFF.
struct OverlayFingerprint {
  // Zero-based and never wrapped, unlike the slot, so the first record logged has sequence 0.
  uint64_t seq;
  uint64_t cycle;
  uint32_t addr;
  uint32_t in;
  uint32_t out;
  int32_t native;
  // Both register arrays use the layout of regs_words: r0 to r31 at 0-31, hi at 32, lo at 33.
  uint32_t in_regs[34];
  uint32_t out_regs[34];
};
// Must stay a power of two, because slots are found by masking with kFpCap - 1 instead of a
// division.
constexpr uint32_t kFpCap = 65536;
// A record takes 304 bytes, so the ring occupies 19 MiB of static storage whether or not
// fingerprints are switched on.
OverlayFingerprint s_fp[kFpCap];
// Counts every record ever logged, not the number still held. It is also the sequence number the
// next record gets.
uint64_t s_fp_total = 0;

void regs_words(const OverlayRegsSnapshot& r, uint32_t out[34]) {
  for (int i = 0; i < 32; ++i) out[i] = r.gpr[i];
  out[32] = r.hi;
  out[33] = r.lo;
}

// CRC-32 of words 1-33 (r1-r31, hi, lo) as little-endian bytes.
uint32_t regs_crc(const uint32_t w[34]) {
  uint8_t bytes[33 * 4];
  // Word 0 is left out because r0 always reads as zero on this CPU. Shifting the bytes out makes
  // the checksum independent of the host's byte order: 0x12345678 in r1 becomes 78 56 34 12 at
  // bytes 0-3.
  for (int i = 1; i < 34; ++i)
    for (int b = 0; b < 4; ++b) bytes[(i - 1) * 4 + b] = static_cast<uint8_t>(w[i] >> (8 * b));
  return crc32_compute(bytes, sizeof bytes);
}

// A null buffer or a size of zero or less is left untouched. Otherwise snprintf cuts and
// terminates the text, so "abcdef" with size 5 arrives as "abcd".
void copy_text(char* dst, int size, const std::string& src) {
  if (dst && size > 0) std::snprintf(dst, static_cast<size_t>(size), "%s", src.c_str());
}

}  // namespace

int overlay_loader_set_native_exec(int flag) { return s_native_exec = flag ? 1 : 0; }
int overlay_loader_get_native_exec() { return s_native_exec; }

int overlay_loader_native_block_add(uint32_t addr) {
  addr &= kPhysMask;
  // The search for a duplicate comes before the capacity test, so adding a listed address to a
  // full list returns 64 and not -1.
  for (int i = 0; i < s_native_block_n; ++i)
    if (s_native_block[i] == addr) return s_native_block_n;
  if (s_native_block_n >= 64) return -1;
  s_native_block[s_native_block_n++] = addr;
  return s_native_block_n;
}

void overlay_loader_native_block_clear() {
  // The old addresses stay in the array but can't be reached, as every loop over it stops at this
  // count.
  s_native_block_n = 0;
  s_block_hits_base = overlay_dispatch_counters().block_hits;
}

// Returns the full length even when fewer entries were copied: with 5 listed and n = 3, three are
// written and 5 comes back. A null out therefore just asks for the length.
int overlay_loader_native_block_list(uint32_t* out, int n) {
  for (int i = 0; out && i < n && i < s_native_block_n; ++i) out[i] = s_native_block[i];
  return s_native_block_n;
}

// The address is compared as given while the list holds masked ones, so the caller must mask
// first. An entry added as 0x80010000 is stored as 0x00010000 and matches only in that form.
int overlay_loader_native_is_blocked(uint32_t addr) {
  for (int i = 0; i < s_native_block_n; ++i)
    if (s_native_block[i] == addr) return 1;
  return 0;
}

uint64_t overlay_loader_native_block_hits() { return overlay_dispatch_counters().block_hits - s_block_hits_base; }

void overlay_loader_cps_probe_set(uint32_t addr) {
  // Clears count, found and containing from an earlier probe; the fields whose zero is a real
  // result get their own start values below.
  s_probe = OverlayCpsProbe{};
  s_probe.armed = 1;
  s_probe.addr = addr & kPhysMask;
  s_probe.index = -2;
  s_probe.nranges = -1;
  // Zero would already mean "not valid" here and "no candidate" in outcome, so -1 marks that the
  // dispatcher has not reached that step yet.
  s_probe.validation = -1;
  s_probe.outcome = -1;
}

void overlay_loader_cps_probe_get(uint32_t* addr, uint64_t* count, uint32_t* found, int* index, int* nranges,
                                  int* validation, int* outcome, int* containing) {
  if (addr) *addr = s_probe.addr;
  if (count) *count = s_probe.count;
  if (found) *found = s_probe.found;
  if (index) *index = s_probe.index;
  if (nranges) *nranges = s_probe.nranges;
  if (validation) *validation = s_probe.validation;
  if (outcome) *outcome = s_probe.outcome;
  if (containing) *containing = s_probe.containing;
}

// Handed out by reference so that the dispatcher can write its findings straight into the record
// the getter reads. Arming replaces the contents, not the object, so the reference stays good.
OverlayCpsProbe& overlay_cps_probe() { return s_probe; }

// --- Diagnostics: getters ---------------------------------------------------------------------

void overlay_loader_get_status(int* active, int* valid, int* regions_checked, char* cache_dir, int cache_dir_size,
                               char* game_id, int game_id_size, uint32_t* checked, int n, int* checked_n,
                               uint32_t* last_crc, int* file_found) {
  const OverlayDispatchCounters& d = overlay_dispatch_counters();
  // Asked without a buffer, the function is used only for the number of probed regions.
  const int probed = overlay_dispatch_probed_regions(nullptr, 0);
  if (active) *active = s_active;
  if (valid) *valid = s_valid_count;
  if (regions_checked) *regions_checked = probed;
  copy_text(cache_dir, cache_dir_size, s_cache_root);
  copy_text(game_id, game_id_size, s_game_id);
  int copied = 0;
  if (checked && n > 0) {
    overlay_dispatch_probed_regions(checked, n);
    // The list may be longer than the caller's array. With 7 regions probed and n = 4, checked_n
    // becomes 4 while regions_checked still reports 7.
    copied = probed < n ? probed : n;
  }
  if (checked_n) *checked_n = copied;
  if (last_crc) *last_crc = d.last_crc;
  if (file_found) *file_found = d.module_file_found;
}

void overlay_loader_get_counters(int* modules, uint32_t* invalidations, uint32_t* no_manifest,
                                 uint64_t* dispatch_native, uint64_t* dispatch_interp, uint64_t* stale_passed,
                                 uint32_t* write_pc, uint32_t* write_addr, uint32_t* write_size, uint32_t* loads,
                                 uint32_t* revalidations) {
  const OverlayDispatchCounters& d = overlay_dispatch_counters();
  if (modules) *modules = s_ndlls;
  if (invalidations) *invalidations = d.invalidations;
  if (no_manifest) *no_manifest = s_no_manifest;
  if (dispatch_native) *dispatch_native = d.native;
  if (dispatch_interp) *dispatch_interp = d.interpreted;
  if (stale_passed) *stale_passed = d.stale_passed;
  if (write_pc) *write_pc = d.selfmod_pc;
  if (write_addr) *write_addr = d.selfmod_addr;
  if (write_size) *write_size = d.selfmod_size;
  // The same module count as the first output, only converted to unsigned.
  if (loads) *loads = static_cast<uint32_t>(s_ndlls);
  if (revalidations) *revalidations = d.revalidations;
}

void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us) {
  if (total_us) *total_us = s_load_us_total;
  if (max_us) *max_us = s_load_us_max;
  if (last_us) *last_us = s_load_us_last;
}

void overlay_loader_get_reload_debug(int* valid, uint32_t* selfmod_blacklists, uint32_t* registered,
                                     uint32_t* modules, uint32_t* last_crc, uint32_t* crc_computations,
                                     uint32_t* crc_misses, uint32_t* last_crc_again) {
  const OverlayDispatchCounters& d = overlay_dispatch_counters();
  if (valid) *valid = s_valid_count;
  if (selfmod_blacklists) *selfmod_blacklists = d.selfmod_blacklisted;
  if (registered) *registered = static_cast<uint32_t>(s_ncand);
  if (modules) *modules = static_cast<uint32_t>(s_ndlls);
  if (last_crc) *last_crc = d.last_crc;
  if (crc_computations) *crc_computations = d.crc_computations;
  if (crc_misses) *crc_misses = d.crc_misses;
  if (last_crc_again) *last_crc_again = d.last_crc;
}

void overlay_loader_bad_entry_stats(uint32_t* owner, uint32_t* pc, uint64_t* reports) {
  if (owner) *owner = g_native_bad_entry_owner;
  if (pc) *pc = g_native_bad_entry_pc;
  if (reports) *reports = g_native_bad_entry_reports;
}

void overlay_loader_take_hot_native(uint32_t* addr, uint32_t* count) { overlay_dispatch_take_hot(addr, count); }
uint32_t overlay_loader_get_inprogress() { return overlay_loader_native_inprogress(); }
uint64_t overlay_loader_gen_fastpath() { return overlay_dispatch_counters().gen_shortcuts; }
int overlay_loader_range_link_count() { return s_nrange_links; }
int overlay_loader_range_index_overflow() { return s_range_overflow; }
int overlay_loader_lazy_manifest_count() { return s_nlazy; }
int overlay_loader_lazy_manifest_overflow() { return s_lazy_overflow; }
uint64_t overlay_loader_candidate_overflow() { return s_cand_overflow; }
uint64_t overlay_loader_pair_aliases() { return s_pair_aliases; }

// --- Diagnostics: JSON writers ----------------------------------------------------------------

namespace {

// Checksum of what RAM holds in these ranges at this moment, to set against a stored one. Without
// ranges the result is 0 and RAM is not read.
uint32_t live_crc(const uint32_t* starts, const uint32_t* lens, int n) {
  uint32_t crc = 0;
  if (n > 0) overlay_ranges_crc(starts, lens, n, &crc);
  return crc;
}

}  // namespace

int overlay_loader_dump_candidates(char* buf, int size) {
  BoundedText t(buf, size);
  t.add("[");
  int written = 0;
  // The room is tested before a record is begun, so a buffer that is too small loses the
  // candidates with the highest indices. Each record printed costs a fresh CRC over all its
  // ranges.
  for (int i = 0; i < s_ncand && t.room() >= 160; ++i) {
    const OverlayCandidate& c = s_cand[i];
    const uint32_t live = live_crc(c.range_start, c.range_len, c.nranges);
    // val_gen is the value stored in the candidate, while gen is the page generation sum computed
    // now, so the two can be compared in the output.
    t.add("%s{\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
          "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u}",
          written++ ? "," : "", c.addr, c.state, c.nranges, c.crc, live, live == c.crc ? 1 : 0, c.val_gen,
          overlay_ranges_pagegen_sum(c.range_start, c.range_len, c.nranges), c.dll, c.diff_passes);
  }
  t.add("]");
  return t.len;
}

int overlay_loader_dump_candidates_at(uint32_t addr, char* buf, int size) {
  addr &= kPhysMask;
  BoundedText t(buf, size);
  t.add("[");
  // Counts records printed, not slots visited. The comma depends on it because the first match can
  // sit at any index.
  int written = 0;
  for (int i = 0; i < s_ncand && t.room() >= 180; ++i) {
    const OverlayCandidate& c = s_cand[i];
    // The scan goes on after a match, since several candidates can share one address. The index in
    // the output tells them apart.
    if (c.addr != addr) continue;
    const uint32_t live = live_crc(c.range_start, c.range_len, c.nranges);
    t.add("%s{\"index\":%d,\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\","
          "\"match\":%d,\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u,\"device_touch\":%d}",
          written++ ? "," : "", i, c.addr, c.state, c.nranges, c.crc, live, live == c.crc ? 1 : 0, c.val_gen,
          overlay_ranges_pagegen_sum(c.range_start, c.range_len, c.nranges), c.dll, c.diff_passes, c.device_touch);
  }
  t.add("]");
  return t.len;
}

int overlay_loader_dump_lazy_at(uint32_t addr, char* buf, int size) {
  addr &= kPhysMask;
  BoundedText t(buf, size);
  t.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", overlay_dispatch_region_base(addr));
  int written = 0;
  // Follows the hash chain of one bucket through hash_next and ends at a negative index, so only
  // entries that share the bucket are visited.
  for (int i = overlay_lazy_bucket_head(addr); i >= 0 && t.room() >= 320; i = s_lazy_man[i].hash_next) {
    const OverlayLazyEntry& e = s_lazy_man[i];
    const OverlayManifestFunc& f = e.func;
    // Different addresses can fall into the same bucket, so the address itself has to be compared.
    if ((f.addr & kPhysMask) != addr) continue;
    const OverlayCacheEntry& m = s_cache_idx[e.ci];
    uint32_t starts[kOverlayMaxRanges];
    // Keeps the loop inside starts, whatever range count the manifest function carries.
    const int nr = f.nranges < kOverlayMaxRanges ? f.nranges : kOverlayMaxRanges;
    // The CRC is taken over physical addresses, so the manifest's range starts are masked into a
    // local copy and the entry stays unchanged.
    for (int r = 0; r < nr; ++r) starts[r] = f.range_start[r] & kPhysMask;
    const uint32_t live = live_crc(starts, f.range_len, nr);
    const int contains = (f.addr & kPhysMask) == addr || overlay_ranges_contain(starts, f.range_len, nr, addr);
    t.add("%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,\"indexed\":%d,\"loaded\":%d,"
          "\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
          written++ ? "," : "", i, e.ci, m.region, file_name_of(m.path), m.funcs, m.indexed,
          overlay_loader_path_loaded(m.path), f.crc, live, live == f.crc ? 1 : 0, contains);
  }
  t.add("]}");
  return t.len;
}

int overlay_loader_dump_native_ring(char* buf, int size) {
  const OverlayDispatchCounters& d = overlay_dispatch_counters();
  BoundedText t(buf, size);
  t.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
        s_native_exec, static_cast<unsigned long long>(d.native_calls), static_cast<unsigned long long>(d.would_run),
        overlay_loader_native_inprogress());
  // k is the distance from the newest record. No record is skipped before the loop ends, so k
  // itself can decide about the comma.
  for (int k = 0; k < 16384 && t.room() >= 140; ++k) {
    const OverlayNativeRingRecord* r = overlay_native_ring_newest(k);
    // A sequence of 0 marks a slot that was never filled, and everything older is then empty too.
    if (!r || r->seq == 0) break;
    t.add("%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}", k ? "," : "",
          r->addr, r->crc, r->frame, static_cast<unsigned long long>(r->seq), static_cast<int>(r->returned));
  }
  t.add("]}");
  return t.len;
}

// --- Diagnostics: register fingerprints -------------------------------------------------------

int overlay_fp_enabled() {
  // The first call fixes the answer for the whole process; changing the environment later has no
  // effect.
  static const int on = env_set(env_text("PSX_OVERLAY_FP_LOG")) ? 1 : 0;
  return on;
}

// A copy is needed because running the code overwrites the context, and the fingerprint has to
// show the registers from before the call.
void overlay_regs_snap(OverlayRegsSnapshot* snapshot, const CPUState* ctx) {
  for (int i = 0; i < 32; ++i) snapshot->gpr[i] = ctx->gpr[i];
  snapshot->hi = ctx->hi;
  snapshot->lo = ctx->lo;
}

uint32_t overlay_fp_log(uint32_t pc, const OverlayRegsSnapshot* in, const CPUState* ctx, int native) {
  // The slot comes from the total before it is incremented. Once the ring is full the oldest
  // record is overwritten: sequence 65,537 lands in slot 1 and replaces sequence 1.
  OverlayFingerprint& f = s_fp[s_fp_total & (kFpCap - 1)];
  f.seq = s_fp_total++;
  f.cycle = psx_get_cycle_count();
  f.addr = pc & kPhysMask;
  f.native = native ? 1 : 0;
  // Without a snapshot the inputs are logged as zeros, so stale registers from the slot's former
  // record can't show through. The input checksum is then that of 132 zero bytes.
  if (in) regs_words(*in, f.in_regs);
  else std::memset(f.in_regs, 0, sizeof f.in_regs);
  // The outputs take the same path as the inputs, so equal registers give equal checksums on both
  // sides.
  OverlayRegsSnapshot out;
  overlay_regs_snap(&out, ctx);
  regs_words(out, f.out_regs);
  f.in = regs_crc(f.in_regs);
  f.out = regs_crc(f.out_regs);
  return f.out;
}

uint64_t overlay_fp_total() { return s_fp_total; }

int overlay_loader_write_fp_file(const char* path) {
  if (!path || !*path) return -1;
  // Written under a temporary name and renamed, so a reader never sees half
  // a file.
  const std::string tmp = std::string(path) + ".tmp";
  std::string why;
  std::FILE* f = platform::create_temp_stdio(tmp, &why);
  if (!f) {
    std::fprintf(stderr, "kestrovan: ERROR: overlay fingerprints not written: %s\n", why.c_str());
    return -1;
  }
  // Limits the count to what the ring still holds.
  const uint64_t n = s_fp_total < kFpCap ? s_fp_total : kFpCap;
  std::fputs("[", f);
  for (uint64_t k = 0; k < n; ++k) {
    // Starts at the oldest surviving record. With 65,540 logged, n is 65,536 and k = 0 gives slot
    // 4, sequence 4; with only 10 logged it gives slot 0.
    const OverlayFingerprint& r = s_fp[(s_fp_total - n + k) & (kFpCap - 1)];
    std::fprintf(f,
                 "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\","
                 "\"native\":%d,\"in_regs\":[",
                 k ? ",\n" : "", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
                 r.addr, r.in, r.out, r.native);
    // The register lists, "0x%08X" each, formatted here and written at once:
    // a printf per word made nearly all of a full file's time.
    char regs[2 * 34 * 13 + 32];
    // Write position in regs, advanced without bounds checks. Two lists of 34 quoted words with
    // commas take 882 characters and the fixed texts 16, which fits the 916 available. Longer
    // texts or more registers need a larger buffer.
    char* o = regs;
    const auto put_words = [&o](const uint32_t* words) {
      static const char kHex[] = "0123456789ABCDEF";
      for (int i = 0; i < 34; ++i) {
        if (i) *o++ = ',';
        *o++ = '"';
        *o++ = '0';
        *o++ = 'x';
        // Takes the highest four bits first and always gives eight digits, so 0xABCD is written as
        // 0000ABCD.
        for (int shift = 28; shift >= 0; shift -= 4) *o++ = kHex[(words[i] >> shift) & 0xF];
        *o++ = '"';
      }
    };
    // Copies no terminating zero; the length passed to fwrite is what ends the text.
    const auto put_text = [&o](const char* text) {
      const size_t len = std::strlen(text);
      std::memcpy(o, text, len);
      o += len;
    };
    // The inputs have to come first, because the fprintf above has already opened the in_regs
    // list.
    put_words(r.in_regs);
    put_text("],\"out_regs\":[");
    put_words(r.out_regs);
    put_text("]}");
    std::fwrite(regs, 1, size_t(o - regs), f);
  }
  std::fputs("]\n", f);
  // Has to be read before fclose, after which the stream may no longer be used.
  const bool ok = !std::ferror(f);
  // Closing flushes buffered data and can itself fail, for instance on a full disk. It stands
  // first so that the file is closed in every case, and the rename happens only when both writing
  // and closing succeeded.
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), path) != 0) {
    // After a failure the partial temporary file is removed, and nothing has been written under
    // the final name.
    std::remove(tmp.c_str());
    return -1;
  }
  // At most 65,536, so the cast loses nothing. With nothing logged the file holds an empty array
  // and the result is 0.
  return static_cast<int>(n);
}

// The native switch and the block list keep their values. The ring's old records stay in memory
// but are out of reach, since readers go by s_fp_total.
void overlay_loader_diag_reset_for_test() {
  s_block_hits_base = 0;
  s_probe = OverlayCpsProbe{};
  s_fp_total = 0;
}
