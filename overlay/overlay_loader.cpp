// The overlay loader: start, the cache index, the lazy index of every
// indexed manifest function, the ABI preflight, the BIOS-resident preload,
// and the loading of modules into registered candidates. Its diagnostics
// are in overlay_loader_diag.cpp.
#include "overlay/overlay_loader.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/dirty_ram.h"
#include "core/psx_cycles.h"
#include "generated/codegen_fingerprint.h"
#include "overlay/data_shards.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_loader_state.h"
#include "overlay/overlay_module.h"
#include "overlay/overlay_path_canon.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/directory.h"
#include "platform/shared_library.h"
#include "state/psx_netplay.h"

namespace overlay_loader_state {

// Bounds the addresses the entry bitmap and the page lists accept. With 4 KiB pages, 0x200000
// bytes make 512 pages, numbered 0 to 511.
constexpr uint32_t kRamBytes = 0x200000u;
constexpr int kPageShift = 12;

// --- Loader state -------------------------------------------------------------

int s_active = 0;
std::string s_cache_root;  // at most 511 characters kept
std::string s_game_id;     // at most 63
// Goes into the module folder path together with the codegen fingerprint, so it must be set before
// the folders are scanned.
uint32_t s_config_hash = 0;
// The cache root with every link resolved; the files the scan takes must lie
// inside it. Computed when first needed after each start.
std::string s_canon_root;
// A separate flag, because an empty s_canon_root can also be the result of a root that was already
// looked up.
bool s_canon_root_done = false;
char s_last_msg[256];
int s_load_freeze = 0;
OverlayLoaderEnv s_env{};

// The tick counter behind every timing here. Tests replace it together with s_clock_freq; a
// frequency of 0 means the platform's own frequency is asked for.
uint64_t (*s_clock)() = platform::perf_counter;
uint64_t s_clock_freq = 0;

// --- Cache index --------------------------------------------------------------

OverlayCacheEntry s_cache_idx[kOverlayCacheIdxCap];
int s_ncache = 0;
// Per entry, a hash of its path as compared (case and separators folded),
// so that finding a path does not walk every byte of every entry.
uint64_t s_cache_path_key[kOverlayCacheIdxCap];

// --- Lazy index ---------------------------------------------------------------

OverlayLazyEntry s_lazy_man[kOverlayLazyCap];
int s_nlazy = 0;
// Head of the chain of lazy entries for each address hash, linked through hash_next. -1 ends a
// chain, and different addresses may share one bucket.
int32_t s_lazy_bucket[kOverlayLazyBuckets];
// Head of the chain of lazy entries that came from one cache entry, linked through bundle_next and
// indexed like s_cache_idx.
int32_t s_lazy_bundle[kOverlayCacheIdxCap];
// Per RAM page, a linked list of the lazy entries whose ranges touch it. The tail is kept so that
// links can be appended without walking the list.
int32_t s_lazy_page_head[kOverlayRamPages];
int32_t s_lazy_page_tail[kOverlayRamPages];
int32_t s_lazy_range_links[kOverlayLazyLinkCap];  // entry of each link
int32_t s_lazy_link_next[kOverlayLazyLinkCap];
int s_nlazy_links = 0;
// Set when the entries or the links ran out. Indexing stops at that point, so a function absent
// from the index may still exist in a manifest.
int s_lazy_overflow = 0;
// One bit for each aligned 32-bit word of RAM, set where an indexed or registered function starts.
uint32_t s_exact_entry_bitmap[kRamBytes / 4 / 32];
uint32_t s_lazy_loader_gen = 1;
// Zeroed arrays would read as links to entry 0, so the tables must be filled with -1 before use.
// Until then the guarded views answer as if the index were empty.
bool s_lazy_tables_ready = false;

// --- Candidates -----------------------------------------------------------------

OverlayCandidate s_cand[kOverlayCandCap];
int s_ncand = 0;
// One slot of an open-addressed hash table over candidate addresses. Candidates sharing an address
// hang on one slot, chained through their next field.
struct IdxSlot {
  uint32_t addr;  // 0 = empty
  int32_t first;
};
IdxSlot s_idx[kOverlayIdxSlots];
int32_t s_range_page_head[kOverlayRamPages];
int32_t s_range_page_tail[kOverlayRamPages];
int32_t s_range_links[kOverlayRangeLinkCap];  // candidate of each link
int32_t s_range_link_next[kOverlayRangeLinkCap];
int s_nrange_links = 0;
// Once set, register_candidate adds no more page links, so the page lists may miss later
// candidates.
int s_range_overflow = 0;
// Changes with each registration, so that results worked out from the candidate list can be
// recognised as outdated. The value 0 is skipped on a wrap.
uint32_t s_range_candidate_generation = 1;

// Indexed by owner slot, the number each candidate keeps in its dll field. The library handle of
// the same module sits at the same position in s_dll_lib.
OverlayFlushCyclesFn s_dll_flush[kOverlayMaxDlls];
platform::SharedLibrary* s_dll_lib[kOverlayMaxDlls];
int s_ndlls = 0;
// Paths whose load gave a nonzero result. Duplicates of a registered pair are listed too, so they
// are not opened again.
char s_loaded_paths[kOverlayMaxLoadedPaths][kOverlayPathMax];
int s_nloaded_paths = 0;
// Record lists of completely registered pairs, each an own heap copy. A later module with the same
// content is recognised by comparing against them.
OverlayLoadedPair s_loaded_pairs[kOverlayMaxLoadedPairs];
int s_nloaded_pairs = 0;
// Candidates currently in the valid state, which can be fewer than s_ncand. Code that changes a
// state elsewhere corrects it through overlay_valid_count_add.
int s_valid_count = 0;
// Manifest functions that found no candidate slot, added up over whole refused modules and single
// dropped functions.
uint64_t s_cand_overflow = 0;
uint32_t s_no_manifest = 0;
uint32_t s_pair_aliases = 0;
uint64_t s_load_us_last = 0, s_load_us_max = 0, s_load_us_total = 0;
// Libraries of duplicate pairs and refused loads are released at once; the
// libraries of loaded modules live in s_dll_lib for the rest of the process.

}  // namespace overlay_loader_state

using namespace overlay_loader_state;

namespace {

// --- Small helpers ----------------------------------------------------------------

bool path_char_eq(char a, char b) {
  if (a == '\\') a = '/';
  if (b == '\\') b = '/';
  // The casts to unsigned char are required: std::tolower is undefined for negative values, which
  // a plain char above 127 can give.
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Folds case and separators as path_equal does, because find_cache_entry tests the key first and
// would miss an equal path with another key. "A\B" and "a/b" give the same key.
uint64_t path_key(const char* p) {
  uint64_t h = 1469598103934665603ull;
  for (; *p; ++p) {
    char c = *p == '\\' ? '/' : *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  }
  return h;
}

bool path_equal(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // A shorter string fails here, since its terminator differs from the other's next character.
    // The end test below is therefore reached with both strings ending together.
    if (!path_char_eq(*a, *b)) return false;
    if (!*a) return true;
  }
}

void copy_path(char* dst, const char* src) {
  std::snprintf(dst, kOverlayPathMax, "%s", src);
}

// "*_*<suffix>": the listing pattern of module files.
bool matches_module_pattern(const std::string& name) {
  // The underscore must stand before the suffix. Without one, find returns npos, which is larger
  // than any position and fails the comparison.
  const size_t n = platform::kModuleSuffixLen;
  if (name.size() < n + 1 || name.compare(name.size() - n, n, platform::kModuleSuffix) != 0) return false;
  return name.find('_') < name.size() - n;
}

// The shape of a module name the preflight takes (digits not tested).
bool has_module_shape(const std::string& name) {
  // The two lengths are 8+1+8 = 17 and 8+1+8+1+8 = 26 characters before the suffix, with
  // underscores at positions 8 and 17.
  const size_t n = platform::kModuleSuffixLen;
  if (!matches_module_pattern(name)) return false;
  if (name.size() == 17 + n) return name[8] == '_';
  if (name.size() == 26 + n) return name[8] == '_' && name[17] == '_';
  return false;
}

void set_exact_bit(uint32_t phys) {
  // Unaligned addresses and those beyond RAM have no bit and are ignored. For 0x80 the word number
  // is 32, which is bit 0 of bitmap word 1.
  if ((phys & 3) || phys >= kRamBytes) return;
  const uint32_t word = phys >> 2;
  s_exact_entry_bitmap[word >> 5] |= 1u << (word & 31);
}

void bump_lazy_loader_gen() {
  // The dispatcher's miss cache is keyed by this generation; it restarts
  // at 1 after a wrap (the dispatcher clears its cache when it sees 1 again).
  if (++s_lazy_loader_gen == 0) {
    overlay_dispatch_clear_miss_cache();
    s_lazy_loader_gen = 1;
  }
}

// Multiplies before dividing so that fractions of a second survive: 5000 ticks at 10,000,000 per
// second give 500 microseconds. An unknown frequency gives 0 instead of a division by zero.
uint64_t clock_us(uint64_t ticks) {
  const uint64_t f = s_clock_freq ? s_clock_freq : platform::perf_frequency();
  return f ? ticks * 1000000ull / f : 0;
}

// The publication worker asks for it too: computed once under the lock,
// cleared by the start.
std::mutex s_canon_root_mtx;

// Returns a copy, because a new start may clear the shared string as soon as the lock is released.
// Whatever real_path gives, even an empty result, is kept until the next start.
std::string canonical_root() {
  std::lock_guard<std::mutex> lock(s_canon_root_mtx);
  if (!s_canon_root_done) {
    s_canon_root = platform::real_path(s_cache_root);
    s_canon_root_done = true;
  }
  return s_canon_root;
}

// A file the scan and the preflight may take: a regular file whose final
// path lies inside the cache root.
bool trusted_cache_file(const std::string& path) {
  return overlay_cache_file_confined(canonical_root(), path) != 0;
}

std::string module_dir(OverlayCompilerDir compiler) {
  return overlay_cache_module_dir(s_cache_root, s_game_id, compiler, PSX_CODEGEN_FINGERPRINT, s_config_hash);
}

// Filling with 0xFF bytes turns each 32-bit link into -1, the end mark. The entries and links
// themselves are not erased; with the counters at 0 and the heads at -1 they can no longer be
// reached.
void clear_lazy_tables() {
  std::memset(s_exact_entry_bitmap, 0, sizeof s_exact_entry_bitmap);
  std::memset(s_lazy_bucket, 0xFF, sizeof s_lazy_bucket);
  std::memset(s_lazy_bundle, 0xFF, sizeof s_lazy_bundle);
  std::memset(s_lazy_page_head, 0xFF, sizeof s_lazy_page_head);
  std::memset(s_lazy_page_tail, 0xFF, sizeof s_lazy_page_tail);
  s_nlazy = 0;
  s_nlazy_links = 0;
  s_lazy_overflow = 0;
  s_lazy_tables_ready = true;
}

// Empties the page lists of the candidates but leaves the candidates and their address index
// alone.
void clear_range_links() {
  std::memset(s_range_page_head, 0xFF, sizeof s_range_page_head);
  std::memset(s_range_page_tail, 0xFF, sizeof s_range_page_tail);
  s_nrange_links = 0;
  s_range_overflow = 0;
}

// The 4 KiB pages a range touches, from its start's page to its last byte's
// (at most page 511); false for a range starting beyond RAM.
bool range_pages(uint32_t phys_start, uint32_t len, int* first, int* last) {
  // A start of 0x1FFF with length 2 ends at 0x2000 and touches pages 1 and 2. The end is computed
  // in 64 bits so that a huge length cannot wrap to a low address. A range running past RAM is
  // cut: 0x1FF000 with length 0x2000 would reach page 512 and gives 511.
  if (phys_start >= kRamBytes || len == 0) return false;
  uint64_t end = static_cast<uint64_t>(phys_start) + len - 1;
  int l = static_cast<int>(end >> kPageShift);
  if (l > kOverlayRamPages - 1) l = kOverlayRamPages - 1;
  *first = static_cast<int>(phys_start >> kPageShift);
  *last = l;
  return true;
}

// --- Cache scan ---------------------------------------------------------------------

int find_cache_entry(const char* path) {
  // The key rules out nearly all entries cheaply; the full comparison still decides, since two
  // paths may share a key. Returns -1 when the path is not indexed.
  const uint64_t key = path_key(path);
  for (int i = 0; i < s_ncache; ++i)
    if (s_cache_path_key[i] == key && path_equal(s_cache_idx[i].path, path)) return i;
  return -1;
}

void scan_one_cache_dir(const std::string& dir, uint8_t tier) {
  // Appends the folder's modules that are not indexed yet. Known entries stay untouched, so a
  // rescan keeps marks such as suppressed. A folder that cannot be listed adds nothing.
  std::vector<platform::DirEntry> entries;
  if (!platform::list_directory(dir, &entries)) return;
  for (const platform::DirEntry& e : entries) {
    if (!matches_module_pattern(e.name)) continue;
    uint32_t region = 0, key = 0;
    // The pattern above is loose; this parse decides whether the name really carries a region and
    // a key.
    if (!psx_overlay_cache_name_parse(e.name.c_str(), &region, &key)) continue;
    const std::string path = dir + "/" + e.name;
    if (!trusted_cache_file(path)) continue;
    if (s_ncache >= kOverlayCacheIdxCap) {
      loader_log("*** CACHE INDEX FULL (%d): further DLLs in %s are being IGNORED — their regions will run "
                 "interpreted. Raise CACHE_IDX_CAP.",
                 kOverlayCacheIdxCap, dir.c_str());
      return;
    }
    // copy_path would cut a longer path, and the entry would then name a different file.
    if (path.size() >= static_cast<size_t>(kOverlayPathMax)) continue;
    if (find_cache_entry(path.c_str()) >= 0) continue;
    OverlayCacheEntry& c = s_cache_idx[s_ncache];
    std::memset(&c, 0, sizeof c);
    c.region = region;
    c.crc_key = key;
    c.mtime = e.mtime_ns;
    c.tier = tier;
    copy_path(c.path, path.c_str());
    c.bios_resident = cache_path_is_bios_resident(c.path);
    s_cache_path_key[s_ncache] = path_key(c.path);
    // The new entry has no lazy records until rebuild_lazy_index reads its manifest.
    s_lazy_bundle[s_ncache] = -1;
    ++s_ncache;
  }
}

void remove_cache_entry(int i) {
  // Accepts the -1 of find_cache_entry, so a path that was not indexed needs no test by the
  // caller.
  if (i < 0 || i >= s_ncache) return;
  // Fills the gap with the last entry: removing 2 of 5 moves entry 4 to position 2. The lazy
  // bundles and the ci numbers are not moved along, so the lazy index must be rebuilt afterwards,
  // as scan_cache_dir does.
  if (i != s_ncache - 1) {
    s_cache_idx[i] = s_cache_idx[s_ncache - 1];
    s_cache_path_key[i] = s_cache_path_key[s_ncache - 1];
  }
  --s_ncache;
}

// Opens each module of one folder and drops those with another ABI from the cache index. The files
// stay on disk. It must run after the folder was scanned, since it removes entries the scan added.
// A marker file records a folder without rejections, so later starts need not open every module
// again.
void abi_preflight_sweep(const std::string& dir) {
  const std::string marker = overlay_abi_marker_path(dir);
  if (std::FILE* probe = platform::open_regular_file(marker.c_str())) {
    std::fclose(probe);
    return;
  }
  std::vector<platform::DirEntry> entries;
  platform::list_directory(dir, &entries);
  int rejected = 0, kept = 0;
  for (const platform::DirEntry& e : entries) {
    if (!has_module_shape(e.name)) continue;
    const std::string path = dir + "/" + e.name;
    // Opening a shared object runs its constructors: only files that really
    // lie inside the cache root are opened.
    if (!trusted_cache_file(path)) continue;
    bool ok = false;
    if (platform::SharedLibrary* lib = platform::shared_library_open(path)) {
      auto abi = reinterpret_cast<OverlayAbiFn>(platform::shared_library_symbol(lib, kOverlayExportAbi));
      // A module without the ABI export is rejected just like one with a different number.
      ok = abi && abi() == OVERLAY_MODULE_ABI;
      // Closed again even when it passes. load_one_dll opens the module anew and repeats the ABI
      // test, so a marker left from an earlier start does not replace that test.
      platform::shared_library_close(lib);
    }
    if (ok) {
      ++kept;
      continue;
    }
    ++rejected;
    remove_cache_entry(find_cache_entry(path.c_str()));
  }
  if (rejected) {
    // No marker is written after a rejection, so the folder is checked again at the next scan.
    loader_log("abi preflight: rejected %d stale DLL(s), kept %d in %s", rejected, kept, dir.c_str());
    return;
  }
  // A folder that is not there holds no modules to check; anything else in
  // the marker's way is said.
  std::string why;
  // Creates the marker; its existence is the whole message, so nothing is written into it.
  const int fd = platform::create_temp_file(marker, &why);
  if (fd >= 0) ::close(fd);
  else if (errno != ENOENT) loader_log("abi preflight: %s", why.c_str());
}

// Adds one link from each page the record's ranges touch to the entry; false
// when the links ran out.
template <int Cap>
bool link_pages(const uint32_t* starts, const uint32_t* lens, int nranges, int32_t item, int32_t* head,
                int32_t* tail, int32_t* links, int32_t* next, int* nlinks) {
  // Remembers the pages already linked, so an item gets one link per page even when its ranges
  // share one. Ranges at 0x1000 and 0x1800, each 0x10 bytes long, both lie in page 1 and give a
  // single link.
  uint32_t seen[kOverlayRamPages / 32] = {};
  for (int r = 0; r < nranges; ++r) {
    int first = 0, last = -1;
    // Empty ranges and ranges that start beyond RAM get no link; the item's other ranges are still
    // linked.
    if (!range_pages(starts[r] & kPhysMask, lens[r], &first, &last)) continue;
    for (int p = first; p <= last; ++p) {
      if (seen[p >> 5] & (1u << (p & 31))) continue;
      // Links made before the space ran out stay in place, so after a false result the item is
      // listed under only some of its pages.
      if (*nlinks >= Cap) return false;
      seen[p >> 5] |= 1u << (p & 31);
      const int l = (*nlinks)++;
      links[l] = item;
      next[l] = -1;
      // Appends at the tail, so walking a page gives the items in the order they were added.
      if (tail[p] >= 0) next[tail[p]] = l;
      else head[p] = l;
      tail[p] = l;
    }
  }
  return true;
}

void rebuild_lazy_index() {
  // The index is built from nothing each time, because cache entries may have been added or moved
  // since the last build and the lazy entries refer to them by position.
  clear_lazy_tables();
  for (int ci = 0; ci < s_ncache; ++ci) {
    OverlayCacheEntry& c = s_cache_idx[ci];
    c.funcs = 0;
    c.indexed = 0;
    c.has_manifest = 0;
    const std::string man = overlay_module_sibling_path(c.path, kOverlayManifestSuffix);
    if (man.empty()) continue;
    int count = 0;
    OverlayManifestFunc* recs = parse_manifest(man.c_str(), &count, nullptr, nullptr, nullptr);
    if (!recs) continue;
    c.has_manifest = 1;
    // funcs counts all manifest records, indexed only those that enter the index. Other methods
    // require both to be equal before they treat a module as fully checkable against RAM.
    c.funcs = count;
    for (int k = 0; k < count; ++k) {
      const OverlayManifestFunc& f = recs[k];
      // A record without a checksum or without ranges cannot be compared with RAM. Skipping it
      // leaves indexed below funcs.
      if (!f.has_crc || f.nranges < 1) continue;
      const uint32_t phys = f.addr & kPhysMask;
      set_exact_bit(phys);
      if (s_nlazy >= kOverlayLazyCap) {
        // Building ends for all remaining modules too, and the overflow flag tells readers that
        // the index is incomplete.
        s_lazy_overflow = 1;
        std::free(recs);
        return;
      }
      const int e = s_nlazy++;
      OverlayLazyEntry& le = s_lazy_man[e];
      le.ci = ci;
      le.func = f;
      le.val_gen = 0;
      le.match_state = 255;
      const uint32_t b = overlay_addr_hash(phys);
      // New entries go to the front of both chains. A manifest listing A, B, C is therefore walked
      // as C, B, A in its bundle.
      le.hash_next = s_lazy_bucket[b];
      s_lazy_bucket[b] = e;
      le.bundle_next = s_lazy_bundle[ci];
      s_lazy_bundle[ci] = e;
      ++c.indexed;
      for (int r = 0; r < f.nranges; ++r) overlay_watch_set_range(f.range_start[r] & kPhysMask, f.range_len[r]);
      if (!link_pages<kOverlayLazyLinkCap>(f.range_start, f.range_len, f.nranges, e, s_lazy_page_head,
                                           s_lazy_page_tail, s_lazy_range_links, s_lazy_link_next,
                                           &s_nlazy_links)) {
        // The entry is already in its bucket and bundle at this point; what is incomplete is its
        // page links.
        s_lazy_overflow = 1;
        std::free(recs);
        return;
      }
    }
    std::free(recs);
  }
}

void warn_on_cgtag_mismatch(const char* backend) {
  char base[1400];
  // The folder above the tagged ones, where builds with other hashes leave their modules side by
  // side.
  std::snprintf(base, sizeof base, "%s/%s/%s/%s", s_cache_root.c_str(), s_game_id.c_str(), backend,
                overlay_loader_arch_abi());
  char expected[64];
  // With version 3, fingerprint 0x12ab, config hash 0xff and flavor 1 the tag is
  // "cg3_000012ab_gc000000ff_f1".
  std::snprintf(expected, sizeof expected, "cg%d_%08x_gc%08x_f%u", kOverlayCodegenVersion,
                static_cast<unsigned>(PSX_CODEGEN_FINGERPRINT), s_config_hash, kOverlayFlavor);
  std::vector<platform::DirEntry> dirs;
  if (!platform::list_directory(base, &dirs)) return;
  for (const platform::DirEntry& d : dirs) {
    if (!d.is_directory || d.name.compare(0, 2, "cg") != 0 || d.name == expected) continue;
    std::vector<platform::DirEntry> files;
    platform::list_directory(std::string(base) + "/" + d.name, &files);
    bool any = false;
    for (const platform::DirEntry& f : files) any = any || matches_module_pattern(f.name);
    // A differing folder without modules says nothing about a wrong hash, so it gives no message.
    if (!any) continue;
    loader_log("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The "
               "autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL "
               "overlays run INTERPRETED (slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include "
               "to match THIS build's framework.",
               backend, expected, backend, d.name.c_str());
  }
}

void scan_cache_dir() {
  // scan_one_cache_dir writes into s_lazy_bundle, so the tables are prepared before the first
  // scan.
  if (!s_lazy_tables_ready) clear_lazy_tables();
  const std::string gcc = module_dir(OVERLAY_DIR_GCC);
  const std::string tcc = module_dir(OVERLAY_DIR_TCC);
  // The gcc folder gets tier 2 and the tcc folder tier 1; index_insert places the higher tier
  // first among candidates of one address.
  scan_one_cache_dir(gcc, 2);
  abi_preflight_sweep(gcc);
  scan_one_cache_dir(tcc, 1);
  abi_preflight_sweep(tcc);
  for (int i = 0; i < s_ncache; ++i) s_cache_idx[i].bios_resident = cache_path_is_bios_resident(s_cache_idx[i].path);
  // Must follow both preflights, because a removal changes the position of entries.
  rebuild_lazy_index();
  // The rebuild cleared the entry bitmap. Functions that are already registered need their bits
  // back even if their manifest is no longer indexed.
  for (int i = 0; i < s_ncand; ++i) set_exact_bit(s_cand[i].addr);
  // Looks for modules under other tags only when the whole index is empty, the sign that this
  // build may read a different folder than the one being written.
  if (s_ncache == 0) {
    warn_on_cgtag_mismatch("gcc");
    warn_on_cgtag_mismatch("tcc");
  }
  if (env_set(env_text("PSX_OVERLAY_CACHE_INVENTORY"))) {
    std::fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", s_ncache,
                 overlay_loader_arch_abi());
    for (int i = 0; i < s_ncache; ++i) {
      const OverlayCacheEntry& c = s_cache_idx[i];
      std::fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, file_name_of(c.path), c.region,
                   c.indexed, c.bios_resident ? ", BIOS-resident" : "");
    }
    std::fflush(stderr);
  }
}

void load_bios_resident_shards() {
  int modules = 0, candidates = 0;
  for (int i = 0; i < s_ncache; ++i) {
    const OverlayCacheEntry& c = s_cache_idx[i];
    // Takes modules whose records are all indexed, meaning that every function has a checksum to
    // be tested against RAM. One record without a checksum leaves the whole module out of the
    // preload.
    if (!c.bios_resident || c.funcs <= 0 || c.indexed != c.funcs || c.suppressed) continue;
    if (overlay_loader_path_loaded(c.path)) continue;
    // A path that cannot be recorded would look unloaded at the next rescan and be loaded a second
    // time, so it is refused beforehand.
    if (overlay_loader_refuse_when_paths_full(c.path)) continue;
    char path[kOverlayPathMax];
    copy_path(path, c.path);  // the entry may move while loading
    const int n = load_one_dll(path, nullptr);
    // A duplicate pair returns -1 and a refused module 0; neither counts as preloaded.
    if (n > 0) {
      ++modules;
      candidates += n;
    }
  }
  if (modules > 0)
    loader_log("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", modules, candidates);
}

// The environment options, in the order their messages are written.
void read_env_options() {
  // A list split by commas, spaces or tabs. Base 0 lets strtoul take decimal, 0x and octal
  // numbers, so "0x1000,foo 8192" seeds 0x1000 and 0x2000 and skips the word between them. Zero is
  // passed over.
  if (const char* v = env_text("PSX_NATIVE_BLOCK"); v && *v) {
    int len = 0;
    const char* p = v;
    while (*p) {
      while (*p == ',' || *p == ' ' || *p == '\t') ++p;
      if (!*p) break;
      char* end = nullptr;
      const unsigned long value = std::strtoul(p, &end, 0);
      if (end == p) {  // not a number: skip to the next separator
        while (*p && *p != ',' && *p != ' ' && *p != '\t') ++p;
        continue;
      }
      p = end;
      if (value != 0) {
        const int n = overlay_loader_native_block_add(static_cast<uint32_t>(value) & kPhysMask);
        // A negative result means the address was not added; the message keeps the last count that
        // succeeded.
        if (n >= 0) len = n;
      }
    }
    loader_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", len, len == 1 ? "y" : "ies", v);
  }
  if (env_set(env_text("PSX_OVERLAY_NATIVE_OFF"))) {
    overlay_loader_set_native_exec(0);
    loader_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  }
  const bool suppress = env_set(env_text("PSX_OVERLAY_IRQ_SUPPRESS"));
  if (suppress) {
    overlay_loader_set_irq_suppress(1, 0);
    loader_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  }
  // Full suppression wins: when it is set, the rate limit is not read.
  if (const char* v = env_text("PSX_OVERLAY_IRQ_RATELIMIT"); !suppress && v && *v) {
    uint32_t n = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    // An interval of 0 is how full suppression is requested above, so a 0 or unreadable value here
    // becomes 1 to keep the checks running.
    if (n == 0) n = 1;
    overlay_loader_set_irq_suppress(1, n);
    loader_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", n);
  }
  if (const char* v = env_text("PSX_OVERLAY_IRQ_BUDGET"); v && *v) {
    s_env.irq_budget = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    loader_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", s_env.irq_budget);
  }
  if (env_set(env_text("PSX_OVERLAY_IRQ_NO_CDROM"))) {
    s_env.irq_no_cdrom = 1;
    loader_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
  }
  if (env_set(env_text("PSX_OVERLAY_IRQ_DEFER_CDROM"))) {
    s_env.irq_defer_cdrom = 1;
    loader_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
  }
  if (env_set(env_text("PSX_OVERLAY_IRQ_POST_PUMP"))) {
    s_env.irq_post_pump = 1;
    loader_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
  }
  if (env_set(env_text("PSX_OVERLAY_DIFF"))) {
    overlay_loader_set_diff_mode(1);
    loader_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
  }
  if (const char* v = env_text("PSX_OVERLAY_DIFF_ADDR"); v && *v) {
    // A flag of its own, because 0 is a possible address and cannot stand for "not set".
    s_env.diff_addr_set = 1;
    s_env.diff_addr = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    loader_log("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", s_env.diff_addr);
  }
}

// --- Candidate registration ---------------------------------------------------------

void index_insert(int ci) {
  // Probes linearly from the hash slot and wraps with a mask, which needs kOverlayIdxSlots to be a
  // power of two. overlay_cand_first walks the slots the same way; the two must be changed
  // together.
  OverlayCandidate& c = s_cand[ci];
  uint32_t slot = overlay_addr_hash(c.addr);
  for (int n = 0; n < kOverlayIdxSlots; ++n, slot = (slot + 1) & (kOverlayIdxSlots - 1)) {
    IdxSlot& s = s_idx[slot];
    if (s.addr == c.addr) {
      // Chains run best tier first, newest first within a tier.
      int32_t* link = &s.first;
      while (*link >= 0 && s_cand[*link].tier > c.tier) link = &s_cand[*link].next;
      // The loop stopped at the first candidate that is not of a higher tier. In a chain of tiers
      // 2, 2, 1 a new tier 1 goes in before the old 1, and a new tier 2 goes to the front.
      c.next = *link;
      *link = ci;
      return;
    }
    // An empty slot proves that the address is not in the table, since slots are not emptied
    // singly here and probing fills the first free one.
    if (s.addr == 0) {
      s.addr = c.addr;
      s.first = ci;
      c.next = -1;
      return;
    }
  }
  c.next = -1;  // every slot holds another address: the candidate stays out
}

void register_candidate(const OverlayManifestFunc& rec, OverlayFuncFn fn, int owner, uint8_t tier) {
  // The caller must have checked that a slot is free; there is no bounds test here.
  const int ci = s_ncand++;
  OverlayCandidate& c = s_cand[ci];
  std::memset(&c, 0, sizeof c);
  c.addr = rec.addr & kPhysMask;
  c.fn = fn;
  c.dll = owner;
  c.tier = tier;
  c.state = OVERLAY_CAND_VALID;
  c.nranges = rec.nranges;
  for (int r = 0; r < rec.nranges; ++r) {
    // Ranges are stored as physical addresses, because the page lists, the checksum and later
    // comparisons work on those.
    c.range_start[r] = rec.range_start[r] & kPhysMask;
    c.range_len[r] = rec.range_len[r];
  }
  c.crc = rec.crc;
  c.next = -1;
  for (int r = 0; r < c.nranges; ++r) overlay_watch_set_range(c.range_start[r], c.range_len[r]);
  // Taken together with the checksum below, it records the state of the pages that the result
  // belongs to.
  c.val_gen = overlay_ranges_pagegen_sum(c.range_start, c.range_len, c.nranges);
  uint32_t crc = 0;
  // The candidate is valid if RAM holds the manifest's code at this moment and the delay-slot test
  // passes too. Otherwise it is still registered, but as stale, and not counted as valid.
  if (overlay_ranges_crc(c.range_start, c.range_len, c.nranges, &crc) && crc == c.crc)
    c.state = ranges_delay_slots_hashed(c.range_start, c.range_len, c.nranges) ? OVERLAY_CAND_VALID
                                                                               : OVERLAY_CAND_STALE;
  else
    c.state = OVERLAY_CAND_STALE;
  if (c.state == OVERLAY_CAND_VALID) ++s_valid_count;
  index_insert(ci);
  set_exact_bit(c.addr);
  // After the first failure no further links are tried; readers must look at s_range_overflow
  // before they rely on the page lists.
  if (!s_range_overflow &&
      !link_pages<kOverlayRangeLinkCap>(c.range_start, c.range_len, c.nranges, ci, s_range_page_head,
                                        s_range_page_tail, s_range_links, s_range_link_next, &s_nrange_links))
    s_range_overflow = 1;
  if (++s_range_candidate_generation == 0) s_range_candidate_generation = 1;
}

bool records_equal(const OverlayManifestFunc& a, const OverlayManifestFunc& b) {
  // Function addresses are compared as written, range starts only after masking. The loop is also
  // bounded by kOverlayMaxRanges, so a too large nranges does not read past the arrays.
  if (a.addr != b.addr || a.crc != b.crc || a.has_crc != b.has_crc || a.nranges != b.nranges) return false;
  for (int r = 0; r < a.nranges && r < kOverlayMaxRanges; ++r)
    if ((a.range_start[r] & kPhysMask) != (b.range_start[r] & kPhysMask) || a.range_len[r] != b.range_len[r])
      return false;
  return true;
}

// Compares the unmasked address, as the export name carries it, and returns the first match or
// null.
const OverlayManifestFunc* find_record(const OverlayManifestFunc* recs, int count, uint32_t addr) {
  for (int i = 0; i < count; ++i)
    if (recs[i].addr == addr) return &recs[i];
  return nullptr;
}

// A parsed "func_" export name: 13 characters, 8 hex digits after the prefix.
bool func_export_addr(const std::string& name, uint32_t* addr) {
  // "func_80010000" gives 0x80010000. The output is written on success alone, so a refused name
  // leaves the caller's value unchanged.
  if (name.size() != 13 || name.compare(0, 5, "func_") != 0) return false;
  uint32_t v = 0;
  for (size_t i = 5; i < 13; ++i) {
    const char ch = name[i];
    uint32_t d;
    if (ch >= '0' && ch <= '9') d = static_cast<uint32_t>(ch - '0');
    else if (ch >= 'a' && ch <= 'f') d = static_cast<uint32_t>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F') d = static_cast<uint32_t>(ch - 'A' + 10);
    else return false;
    v = (v << 4) | d;
  }
  *addr = v;
  return true;
}

// Takes the pointer by reference and clears it, so a second call on the same variable does
// nothing.
void release(platform::SharedLibrary*& lib) {
  if (lib) platform::shared_library_close(lib);
  lib = nullptr;
}

}  // namespace

// --- Messages ---------------------------------------------------------------------------

void loader_log(const char* format, ...) {
  // Keeps a single message: each call overwrites the one before, and text beyond 255 characters is
  // cut.
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(s_last_msg, sizeof s_last_msg, format, ap);
  va_end(ap);
}

const char* overlay_loader_last_msg() { return s_last_msg; }

int overlay_loader_refuse_when_paths_full(const char* path) {
  // To be asked before a load. It returns 1 and leaves a message when the table of loaded paths
  // has no room.
  if (s_nloaded_paths < kOverlayMaxLoadedPaths) return 0;
  loader_log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
             kOverlayMaxLoadedPaths, path);
  return 1;
}

std::string overlay_loader_canonical_cache_root() { return canonical_root(); }

// --- Start ----------------------------------------------------------------------------------

void overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash) {
  // The order matters. The root, game and config hash must be in place before the scan builds
  // folder paths, and the scan must fill the index before the resident modules can be loaded.
  // s_active is set last, so a rescan asked for earlier does nothing.
  s_env = OverlayLoaderEnv{};
  s_env.perf_diag = env_set(env_text("PSX_RUNTIME_PERF_DIAG"));
  clear_range_links();
  overlay_dispatch_reset_range_cache();
  s_cache_root = std::string(cache_root ? cache_root : "").substr(0, 511);
  s_game_id = std::string(game_id ? game_id : "").substr(0, 63);
  s_config_hash = config_hash;
  {
    // The old resolved root must go before the scan, or files would be tested against the folder
    // of the previous start. The lock is needed because another thread may ask for the root.
    std::lock_guard<std::mutex> lock(s_canon_root_mtx);
    s_canon_root.clear();
    s_canon_root_done = false;
  }
  ds_init(cache_root, game_id);
  overlay_module_callbacks();
  scan_cache_dir();
  load_bios_resident_shards();
  const char* warm = env_text("PSX_OVERLAY_IMAGE_WARM");
  // On unless the value begins with 0, N or n; an unset or empty variable leaves it on.
  s_env.image_warm = !(warm && (warm[0] == '0' || warm[0] == 'N' || warm[0] == 'n'));
  // Five seconds from now: 5000 * 1000 microseconds on the clock of overlay_loader_now_us.
  s_env.warm_not_before_us = clock_us(s_clock()) + 5000 * 1000ull;
  overlay_image_warm_seed_boot_text();
  read_env_options();
  s_active = 1;
}

void overlay_loader_rescan() {
  // Loading would change the candidate tables, so nothing happens before the start, during a load
  // freeze or while netplay replays frames.
  if (!s_active || s_load_freeze || psx_netplay_is_resimulating()) return;
  scan_cache_dir();
  load_bios_resident_shards();
  // An address that had no module before may have one now, so remembered misses must be dropped.
  overlay_loader_clear_lazy_miss();
}

void overlay_loader_clear_lazy_miss() {
  // Both steps are needed: one forgets what was probed, the other makes misses cached under the
  // old generation no longer match.
  overlay_dispatch_forget_probed();
  bump_lazy_loader_gen();
}

void overlay_loader_set_load_freeze(int flag) { s_load_freeze = flag ? 1 : 0; }
int overlay_loader_load_frozen() { return s_load_freeze; }

// Answers 1 if the module for this region and key could serve all its functions with RAM as it is
// now. The first entry with that region and key decides; later ones are not looked at.
int overlay_loader_has_cached_crc(uint32_t region, uint32_t crc_key) {
  for (int ci = 0; ci < s_ncache; ++ci) {
    const OverlayCacheEntry& c = s_cache_idx[ci];
    if (c.region != region || c.crc_key != crc_key) continue;
    if (!c.has_manifest || c.load_failed || c.funcs <= 0 || c.indexed != c.funcs) return 0;
    int n = 0;
    for (int e = s_lazy_bundle[ci]; e >= 0; e = s_lazy_man[e].bundle_next) {
      if (!overlay_func_matches_ram(&s_lazy_man[e].func)) return 0;
      ++n;
    }
    // Guards against a chain shorter than the manifest: with 3 functions and only 2 entries walked
    // the answer is 0.
    return n == c.funcs ? 1 : 0;
  }
  return 0;
}

void overlay_loader_check_cache(uint32_t, uint32_t, const uint8_t*) {}

// Gives the valid candidates; overlay_cand_count also includes stale ones.
int overlay_loader_registered_count() { return s_valid_count; }

uint64_t overlay_loader_now_us() { return clock_us(s_clock()); }

// --- Loading one module --------------------------------------------------------------------

int loaded_pair_find(int tier, int provenance, uint64_t pair_id, const OverlayManifestFunc* records, int count) {
  // The cheap fields are compared first, then every record in order. The pair id alone is not
  // enough, because a match lets the caller skip registration entirely.
  for (int i = 0; i < s_nloaded_pairs; ++i) {
    const OverlayLoadedPair& p = s_loaded_pairs[i];
    if (p.tier != tier || p.provenance != provenance || p.pair_id != pair_id || p.count != count) continue;
    bool same = true;
    for (int k = 0; k < count && same; ++k) same = records_equal(p.records[k], records[k]);
    if (same) return i;
  }
  return -1;
}

// Returns 1 when the module must not be loaded. With 10 free slots and a demand of 12, it is
// marked suppressed and 12 is added to the overflow counter. The mark makes later calls return
// early, so the same module is not counted twice.
int cache_entry_suppress_for_shortfall(int entry, int demand) {
  if (entry < 0 || entry >= s_ncache || demand <= 0) return 0;
  OverlayCacheEntry& c = s_cache_idx[entry];
  if (c.suppressed) return 1;
  const int free_slots = kOverlayCandCap - s_ncand;
  if (free_slots >= demand) return 0;
  // A full table leaves no room for any warmed image, so all are dropped, once. With some slots
  // left, only the work for this entry is given up, since smaller modules may still fit.
  if (free_slots == 0 && !overlay_image_warm_dropped()) {
    overlay_image_warm_drop_all();
  } else {
    overlay_image_warm_cancel(entry);
    overlay_image_warm_release(entry);
  }
  s_cand_overflow += static_cast<uint64_t>(demand);
  c.suppressed = 1;
  loader_log("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); native "
             "coverage is falling back to the interpreter",
             kOverlayCandCap, c.path, demand, free_slots);
  return 1;
}

// Returns the number of registered candidates, -1 for a copy of a registered pair, and 0 for a
// refusal or a module that gave none. It takes over the preloaded library in every case: the
// handle is either released or kept in s_dll_lib.
int load_one_dll(const char* path, platform::SharedLibrary* preloaded) {
  platform::SharedLibrary* lib = preloaded;
  if (!path || !*path) {
    release(lib);
    return 0;
  }
  // 1. Tier, and the index entry that takes part in the checks.
  const int entry = find_cache_entry(path);
  // A module outside the index has no stored tier, so its path supplies it.
  const uint8_t tier = entry >= 0 ? s_cache_idx[entry].tier : static_cast<uint8_t>(overlay_path_tier(path));
  // 2. Load timing starts.
  const uint64_t t0 = s_clock();
  // 3. Manifest.
  const std::string man = overlay_module_sibling_path(path, kOverlayManifestSuffix);
  int count = 0, pair_flag = 0, provenance = 0;
  uint64_t pair_id = 0;
  OverlayManifestFunc* recs = nullptr;
  if (!man.empty() && man.size() <= 800) recs = parse_manifest(man.c_str(), &count, &pair_id, &pair_flag, &provenance);
  if (!recs || count <= 0) {
    std::free(recs);
    loader_log("no/empty manifest %s — DLL left to interpreter", path);
    release(lib);
    return 0;
  }
  // 4. A second copy of a registered pair skips the capacity test.
  const bool pair_usable = pair_flag && provenance != OVERLAY_PROVENANCE_BAD;
  // Found out before the capacity test, because a copy needs no slots and should not be suppressed
  // when the table is full.
  const bool dup = pair_usable && loaded_pair_find(tier, provenance, pair_id, recs, count) >= 0;
  // 5. Capacity, for modules of the index.
  if (!dup && entry >= 0) {
    const OverlayCacheEntry& c = s_cache_idx[entry];
    int demand = count;
    bool refuse = false;
    if (s_ncand >= kOverlayCandCap) {
      if (c.suppressed) refuse = true;
      // On a full table the demand comes from the index and is at least 1, because the shortfall
      // test ignores a demand of 0.
      demand = c.indexed >= 1 ? c.indexed : c.funcs >= 1 ? c.funcs : 1;
    }
    if (refuse || cache_entry_suppress_for_shortfall(entry, demand)) {
      std::free(recs);
      release(lib);
      return 0;
    }
  }

  // Everything used behind the labels is declared here, since C++ does not allow a goto to jump
  // forward over an initialisation in the same scope.
  int result = 0;
  int registered = 0;
  const uint64_t overflow_before = s_cand_overflow;
  bool owner_taken = false;
  std::vector<std::string> names;
  std::string why;
  OverlayPairIdFn pair_fn = nullptr;
  OverlayInitFn init = nullptr;
  OverlayFlushCyclesFn flush = nullptr;
  OverlayAbiFn abi = nullptr;
  int abi_value = 0;
  // 6. The library.
  if (!lib) {
    lib = platform::shared_library_open(path, &why);
    if (!lib) {
      loader_log("LoadLibrary(%s) failed: %s", path, why.c_str());
      goto timed;
    }
  }
  // 7. Module interface.
  abi = reinterpret_cast<OverlayAbiFn>(platform::shared_library_symbol(lib, kOverlayExportAbi));
  abi_value = abi ? abi() : 0;
  if (abi_value != OVERLAY_MODULE_ABI) {
    loader_log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname deletion", path,
               static_cast<unsigned>(abi_value), static_cast<unsigned>(OVERLAY_MODULE_ABI));
    goto refused;
  }
  // 8. The module and its manifest belong together.
  pair_fn = reinterpret_cast<OverlayPairIdFn>(platform::shared_library_symbol(lib, kOverlayExportPairId));
  // A module exporting a pair id needs a manifest with the same id, and a module without the
  // export needs a manifest without one. A mixed combination is refused, as it can appear while
  // one file is replaced before the other.
  if (pair_fn ? !(pair_flag && pair_fn() == pair_id) : pair_flag != 0) {
    loader_log("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)",
               path);
    goto refused;
  }
  // 9.
  init = reinterpret_cast<OverlayInitFn>(platform::shared_library_symbol(lib, kOverlayExportInit));
  if (!init) {
    loader_log("no overlay_init in %s", path);
    goto refused;
  }
  // 10. Every manifest function is exported.
  for (int k = 0; k < count; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, kOverlayExportFuncFormat, recs[k].addr);
    // Tested for all records before anything is registered, so a module with one missing function
    // leaves no candidates behind.
    if (!platform::shared_library_symbol(lib, name)) {
      loader_log("manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path, name);
      goto refused;
    }
  }
  // 11.
  flush = reinterpret_cast<OverlayFlushCyclesFn>(platform::shared_library_symbol(lib, kOverlayExportFlushCycles));
  if (!flush) {
    loader_log("no ABI-v11 cycle flush export in %s", path);
    goto refused;
  }
  // 12. A second copy of a registered pair: its candidates already serve.
  if (dup) {
    // The copy has passed the same interface checks as a first module. Its nonzero result gets the
    // path remembered, but it takes no owner slot.
    ++s_pair_aliases;
    loader_log("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
    release(lib);
    result = -1;
    goto timed;
  }
  // 13.
  if (s_ndlls >= kOverlayMaxDlls) {
    loader_log("overlay DLL owner table full for %s", path);
    goto refused;
  }
  // 14. The whole module fits, or none of it is taken.
  if (kOverlayCandCap - s_ncand < count) {
    s_cand_overflow += static_cast<uint64_t>(count);
    loader_log("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native "
               "coverage is falling back to the interpreter",
               kOverlayCandCap, path, count);
    goto refused;
  }
  // 15. The export names.
  if (!platform::shared_library_exported_names(path, &names, &why)) {
    loader_log("no export dir in %s", path);
    goto refused;
  }
  // 16. The module gets the hook block and an owner slot.
  init(overlay_module_callbacks());
  // The slot is written but not yet counted; s_ndlls rises at the end, once candidates exist. The
  // candidates below already carry this number as their owner.
  s_dll_flush[s_ndlls] = flush;
  s_dll_lib[s_ndlls] = lib;
  owner_taken = true;
  // 17. Each func_ export with a usable record becomes a candidate.
  for (const std::string& n : names) {
    uint32_t addr = 0;
    if (!func_export_addr(n, &addr) || addr == 0) continue;
    const OverlayManifestFunc* rec = find_record(recs, count, addr);
    if (!rec || rec->nranges < 1) {
      // Exports without a usable record are counted and skipped, because there are no ranges to
      // check them against.
      ++s_no_manifest;
      continue;
    }
    if (s_ncand >= kOverlayCandCap) {
      ++s_cand_overflow;
      continue;
    }
    // A skipped record leaves registered below count, which keeps this pair from being remembered
    // as complete.
    if (!man_structurally_valid(rec)) continue;
    auto fn = reinterpret_cast<OverlayFuncFn>(platform::shared_library_symbol(lib, n.c_str()));
    if (!fn) continue;
    register_candidate(*rec, fn, s_ndlls, tier);
    ++registered;
  }
  // 18. A complete registration is remembered to recognise its copies.
  if (pair_usable && registered == count && s_nloaded_pairs < kOverlayMaxLoadedPairs &&
      loaded_pair_find(tier, provenance, pair_id, recs, count) < 0) {
    // Only complete registrations are stored: with a function missing, a later copy would be taken
    // for a duplicate and its chance to supply that function would be lost.
    OverlayLoadedPair& p = s_loaded_pairs[s_nloaded_pairs];
    // A copy of its own is needed because recs is freed at the end. If the allocation fails, the
    // pair is simply not remembered and the load still counts.
    p.records = static_cast<OverlayManifestFunc*>(std::malloc(sizeof(OverlayManifestFunc) * count));
    if (p.records) {
      std::memcpy(p.records, recs, sizeof(OverlayManifestFunc) * count);
      p.pair_id = pair_id;
      p.count = count;
      p.tier = tier;
      p.provenance = provenance;
      ++s_nloaded_pairs;
    }
  }
  // 19.
  if (s_cand_overflow > overflow_before)
    loader_log("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling "
               "back to the interpreter. Raise CAND_CAP.",
               kOverlayCandCap, path, registered,
               static_cast<unsigned long long>(s_cand_overflow - overflow_before));
  else
    loader_log("loaded %s -> %d candidates (%u no-manifest)", path, registered, s_no_manifest);
  // 20. A module that registered nothing gives its owner slot back.
  if (registered == 0) {
    // Nothing points into the library now, so it can be closed. The slot stays uncounted and the
    // next module reuses it.
    s_dll_flush[s_ndlls] = nullptr;
    s_dll_lib[s_ndlls] = nullptr;
    owner_taken = false;
    release(lib);
  }
  result = registered;
  goto timed;

refused:
  release(lib);
timed:
  // 21. Timing of every outcome from the library load on.
  {
    // The clock started before the manifest was read, so its parsing is included. Loads that ended
    // before the library step are not timed.
    const uint64_t us = clock_us(s_clock() - t0);
    s_load_us_last = us;
    s_load_us_total += us;
    if (us > s_load_us_max) s_load_us_max = us;
  }
  // 22.
  if (result != 0) {
    // Done for duplicates as well as for new candidates, so addresses that missed before are tried
    // again.
    bump_lazy_loader_gen();
    if (s_nloaded_paths < kOverlayMaxLoadedPaths) {
      std::snprintf(s_loaded_paths[s_nloaded_paths], kOverlayPathMax, "%.767s", path);
      ++s_nloaded_paths;
    }
    // From here on overlay_dll_flush accepts the owner number that the new candidates hold.
    if (result > 0 && owner_taken) ++s_ndlls;
  }
  std::free(recs);
  return result;
}

int overlay_loader_path_loaded(const char* path) {
  // Compares with case and separators folded, so another spelling of the same path is recognised.
  for (int i = 0; i < s_nloaded_paths; ++i)
    if (path_equal(s_loaded_paths[i], path)) return 1;
  return 0;
}

int overlay_loader_loaded_path_count() { return s_nloaded_paths; }

std::string overlay_loader_cache_root() { return s_cache_root; }

// --- Views ------------------------------------------------------------------------------------

int overlay_loader_is_active() { return s_active; }
int overlay_cache_entry_count() { return s_ncache; }
// The pointer leads into the table itself. A scan may move another entry to this place, so it
// should not be kept across one.
const OverlayCacheEntry* overlay_cache_entry(int i) { return i >= 0 && i < s_ncache ? &s_cache_idx[i] : nullptr; }
int overlay_lazy_count() { return s_nlazy; }
const OverlayLazyEntry* overlay_lazy_entry(int i) { return i >= 0 && i < s_nlazy ? &s_lazy_man[i] : nullptr; }
int overlay_lazy_overflow() { return s_lazy_overflow; }
int overlay_lazy_link_count() { return s_nlazy_links; }
int overlay_lazy_bucket_head(uint32_t phys) {
  // A bucket can hold entries of several addresses, so the caller must compare the address of each
  // entry on the chain.
  return s_lazy_tables_ready ? s_lazy_bucket[overlay_addr_hash(phys & kPhysMask)] : -1;
}
int overlay_lazy_bundle_head(int ci) { return ci >= 0 && ci < s_ncache ? s_lazy_bundle[ci] : -1; }

int overlay_lazy_page_entries(int page, int32_t* out, int n) {
  // Returns the full number of entries but writes at most n. A result above n means the buffer was
  // too small, and a null buffer just counts.
  if (page < 0 || page >= kOverlayRamPages || !s_lazy_tables_ready) return 0;
  int k = 0;
  for (int l = s_lazy_page_head[page]; l >= 0; l = s_lazy_link_next[l], ++k)
    if (out && k < n) out[k] = s_lazy_range_links[l];
  return k;
}

int overlay_exact_entry_bit(uint32_t phys) {
  // Refuses the same addresses as set_exact_bit, which keeps the bitmap access in range.
  if ((phys & 3) || phys >= kRamBytes) return 0;
  const uint32_t word = phys >> 2;
  return (s_exact_entry_bitmap[word >> 5] >> (word & 31)) & 1;
}

uint32_t overlay_lazy_loader_gen() { return s_lazy_loader_gen; }

// Gives write access to the candidate. Code that changes its state must also adjust the valid
// count through overlay_valid_count_add.
OverlayCandidate* overlay_cand_mut(int i) { return i >= 0 && i < s_ncand ? &s_cand[i] : nullptr; }
OverlayLazyEntry* overlay_lazy_entry_mut(int i) { return i >= 0 && i < s_nlazy ? &s_lazy_man[i] : nullptr; }
OverlayCacheEntry* overlay_cache_entry_mut(int i) { return i >= 0 && i < s_ncache ? &s_cache_idx[i] : nullptr; }
void overlay_valid_count_add(int delta) {
  s_valid_count += delta;
  if (s_valid_count < 0) s_valid_count = 0;
}
OverlayFlushCyclesFn overlay_dll_flush(int owner) {
  // Slots at or above s_ndlls give null, including the one being filled during a load.
  return owner >= 0 && owner < s_ndlls ? s_dll_flush[owner] : nullptr;
}
int overlay_lazy_page_link_head(int page) {
  return page >= 0 && page < kOverlayRamPages && s_lazy_tables_ready ? s_lazy_page_head[page] : -1;
}
// The link is not checked. Pass a value of 0 or more that came from the page head or from this
// function; -1 ends the walk.
int overlay_lazy_page_link_next(int link) { return s_lazy_link_next[link]; }
int overlay_lazy_page_link_entry(int link) { return s_lazy_range_links[link]; }
int overlay_cand_page_link_head(int page) {
  return page >= 0 && page < kOverlayRamPages ? s_range_page_head[page] : -1;
}
int overlay_cand_page_link_next(int link) { return s_range_link_next[link]; }
int overlay_cand_page_link_entry(int link) { return s_range_links[link]; }
int overlay_cand_count() { return s_ncand; }
const OverlayCandidate* overlay_cand(int i) { return i >= 0 && i < s_ncand ? &s_cand[i] : nullptr; }

// Returns the head of the address's chain, its best tier and newest candidate; the others follow
// through next. Address 0 marks an empty slot and is answered with -1 at once.
int overlay_cand_first(uint32_t phys) {
  phys &= kPhysMask;
  if (phys == 0) return -1;
  uint32_t slot = overlay_addr_hash(phys);
  for (int n = 0; n < kOverlayIdxSlots; ++n, slot = (slot + 1) & (kOverlayIdxSlots - 1)) {
    if (s_idx[slot].addr == phys) return s_idx[slot].first;
    if (s_idx[slot].addr == 0) return -1;
  }
  return -1;
}

int overlay_cand_page_entries(int page, int32_t* out, int n) {
  // Works like overlay_lazy_page_entries: the result is the full count even when fewer entries
  // were written.
  if (page < 0 || page >= kOverlayRamPages) return 0;
  int k = 0;
  for (int l = s_range_page_head[page]; l >= 0; l = s_range_link_next[l], ++k)
    if (out && k < n) out[k] = s_range_links[l];
  return k;
}

int overlay_range_index_overflow() { return s_range_overflow; }
uint32_t overlay_range_candidate_generation() { return s_range_candidate_generation; }
int overlay_loader_dll_count() { return s_ndlls; }
int overlay_loader_pair_count() { return s_nloaded_pairs; }

OverlayLoadCounters overlay_loader_load_counters() {
  return OverlayLoadCounters{s_cand_overflow, s_no_manifest, s_pair_aliases, s_load_us_last, s_load_us_max,
                             s_load_us_total};
}

const OverlayLoaderEnv& overlay_loader_env() { return s_env; }

// --- Tests ------------------------------------------------------------------------------------

void overlay_loader_reset_for_test() {
  // Closing the libraries leaves the function pointers of all candidates dangling, so the
  // candidate count and the address index must be emptied in the same reset.
  for (int i = 0; i < s_ndlls; ++i) {
    if (s_dll_lib[i]) platform::shared_library_close(s_dll_lib[i]);
    s_dll_lib[i] = nullptr;
    s_dll_flush[i] = nullptr;
  }
  // The record copies belong to this table and must be freed before the count is lost.
  for (int i = 0; i < s_nloaded_pairs; ++i) std::free(s_loaded_pairs[i].records);
  s_nloaded_pairs = 0;
  s_ndlls = 0;
  s_nloaded_paths = 0;
  s_ncache = 0;
  s_ncand = 0;
  // Here zero means empty, unlike the page and bucket tables, whose empty mark is -1.
  std::memset(s_idx, 0, sizeof s_idx);
  clear_range_links();
  clear_lazy_tables();
  s_valid_count = 0;
  s_cand_overflow = 0;
  s_no_manifest = 0;
  s_pair_aliases = 0;
  s_load_us_last = s_load_us_max = s_load_us_total = 0;
  s_range_candidate_generation = 1;
  s_lazy_loader_gen = 1;
  s_active = 0;
  s_load_freeze = 0;
  s_last_msg[0] = 0;
  s_cache_root.clear();
  s_game_id.clear();
  s_config_hash = 0;
  {
    std::lock_guard<std::mutex> lock(s_canon_root_mtx);
    s_canon_root.clear();
    s_canon_root_done = false;
  }
  s_env = OverlayLoaderEnv{};
  // The other parts of the loader keep state of their own that refers to these tables, so they are
  // reset along with them. A clock set for a test stays in place.
  overlay_image_warm_reset_for_test();
  overlay_loader_native_block_clear();
  overlay_loader_set_native_exec(1);
  overlay_loader_set_irq_suppress(0, 0);
  overlay_loader_set_diff_mode(0);
  overlay_dispatch_reset_for_test();
  overlay_loader_diag_reset_for_test();
}

void overlay_loader_fill_candidates_for_test(int n) {
  // Fills slots with blacklisted dummies to test a nearly full table. They are not put into the
  // address index or the page lists, so they use up capacity without ever being found by address.
  for (; n > 0 && s_ncand < kOverlayCandCap; --n) {
    OverlayCandidate& c = s_cand[s_ncand++];
    std::memset(&c, 0, sizeof c);
    c.state = OVERLAY_CAND_BLACKLISTED;
    c.next = -1;
  }
}

void overlay_loader_set_clock_for_test(uint64_t (*counter)(), uint64_t frequency) {
  // A null counter restores the platform clock. The frequency then goes to 0, which makes clock_us
  // ask the platform for it.
  s_clock = counter ? counter : platform::perf_counter;
  s_clock_freq = counter ? frequency : 0;
}
