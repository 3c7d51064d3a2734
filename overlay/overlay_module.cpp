/*
 * Builds the names under which native modules are cached, parses the text manifests that describe
 * their functions, and checks such a function against the present contents of RAM. Both parse
 * functions feed one line reader, which hands over an array of records or refuses the manifest as
 * a whole. A record then matches RAM when the CRC over its ranges agrees and the delay slot of
 * each branch in them is covered too. The last part fills the block of function and data pointers
 * through which modules reach the core; it is built once and is the only state kept here between
 * calls.
 */
#include "overlay/overlay_module.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_dispatch.h"
#include "core/psx_exception.h"
#include "core/psx_icache.h"
#include "core/psx_loads.h"
#include "core/psx_scheduler.h"
#include "core/psx_timing.h"
#include "core/traps.h"
#include "devices/gte.h"
#include "devices/pgxp.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/ws_view_cone.h"
#include "overlay/overlay_loader.h"
#include "platform/directory.h"
#include "platform/shared_library.h"

namespace {

constexpr uint32_t kRamBytes = 0x200000;
// Drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000.
constexpr uint32_t kPhysMask = 0x1FFFFFFF;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Meaningful only for a character that is_hex accepted: anything else falls through to the
// upper-case formula.
uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
  return static_cast<uint32_t>(c - 'A' + 10);
}

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // The size test comes first because s.size() - n would wrap for a string shorter than the
  // suffix.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

// --- Cache directory layout ------------------------------------------------------

std::string overlay_cache_module_dir(const std::string& cache_root, const std::string& game_id,
                                     OverlayCompilerDir compiler, uint32_t codegen_fingerprint,
                                     uint32_t config_hash) {
  char leaf[64];
  // Takes 45 characters at most, with an 11-character version and a 10-digit flavor, so the name
  // is not cut.
  std::snprintf(leaf, sizeof leaf, "cg%d_%08x_gc%08x_f%u", kOverlayCodegenVersion, codegen_fingerprint,
                config_hash, kOverlayFlavor);
  std::string out = cache_root;
  out += '/';
  out += game_id;
  // This folder name is the component overlay_path_tier looks for when it is given the finished
  // path.
  out += compiler == OVERLAY_DIR_TCC ? "/tcc/" : "/gcc/";
  out += overlay_loader_arch_abi();
  out += '/';
  out += leaf;
  return out;
}

// Compares whole path components without case: "x/GCC/y" gives 2, while "x/gcc2/y" gives 0. When
// both names occur in a path, gcc wins wherever it stands.
int overlay_path_tier(const char* path) {
  if (!path) return 0;
  bool gcc = false, tcc = false;
  const char* p = path;
  while (*p) {
    const char* end = p;
    while (*end && *end != '/' && *end != '\\') ++end;
    if (end - p == 3) {
      char c[3];
      for (int i = 0; i < 3; ++i) c[i] = static_cast<char>(p[i] >= 'A' && p[i] <= 'Z' ? p[i] + 32 : p[i]);
      if (c[1] == 'c' && c[2] == 'c') {
        if (c[0] == 'g') gcc = true;
        if (c[0] == 't') tcc = true;
      }
    }
    // Steps over the separator, but stays on the terminator at the end of the path so that the
    // outer loop stops.
    p = *end ? end + 1 : end;
  }
  return gcc ? 2 : tcc ? 1 : 0;
}

std::string overlay_abi_marker_path(const std::string& module_dir) {
  std::vector<char> buf(module_dir.size() + 32);
  // The buffer holds the folder, the marker's 17 characters and the
  // terminator; GCC's truncation check, not knowing that the size cannot
  // wrap, warns in the profile-guided build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
  std::snprintf(buf.data(), buf.size(), kOverlayAbiMarkerFormat, module_dir.c_str(), OVERLAY_MODULE_ABI);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  return std::string(buf.data());
}

// --- Module file names -------------------------------------------------------------

int psx_overlay_cache_name_parse(const char* name, uint32_t* out_region, uint32_t* out_crc_key) {
  if (!name) return 0;
  const size_t suffix = platform::kModuleSuffixLen;
  const size_t short_len = 17 + suffix;  // XXXXXXXX_YYYYYYYY + suffix
  const size_t long_len = 26 + suffix;   // ..._ZZZZZZZZ + suffix
  const size_t len = std::strlen(name);
  // Accepting just these two lengths keeps each fixed index below inside the name.
  if (len != short_len && len != long_len) return 0;
  if (name[8] != '_') return 0;
  if (std::memcmp(name + len - suffix, platform::kModuleSuffix, suffix) != 0) return 0;
  uint32_t region = 0, key = 0;
  // Reads both groups in step, the key nine characters after the region; each digit shifts the
  // value by four bits, so "80010000" becomes 0x80010000.
  for (int i = 0; i < 8; ++i) {
    if (!is_hex(name[i]) || !is_hex(name[9 + i])) return 0;
    region = (region << 4) | hex_value(name[i]);
    key = (key << 4) | hex_value(name[9 + i]);
  }
  if (len == long_len) {
    // The third group must be hex, but its value is not reported.
    if (name[17] != '_') return 0;
    for (int i = 18; i < 26; ++i)
      if (!is_hex(name[i])) return 0;
  }
  // Written only once the whole name has passed, so a refused name leaves the caller's variables
  // as they were.
  if (out_region) *out_region = region;
  if (out_crc_key) *out_crc_key = key;
  return 1;
}

std::string overlay_module_sibling_path(const std::string& module_path, const char* suffix) {
  // Empty when the path lacks the module suffix or consists of nothing else. Where that suffix is
  // ".so", "a/b.so" with ".x" gives "a/b.x".
  if (module_path.size() <= platform::kModuleSuffixLen || !ends_with(module_path, platform::kModuleSuffix))
    return {};
  return module_path.substr(0, module_path.size() - platform::kModuleSuffixLen) + suffix;
}

// The marker's existence is not enough: its text must occur, at any offset, within the first 255
// bytes of the file. A marker path of 800 characters or more counts as no marker.
int cache_path_is_bios_resident(const char* module_path) {
  if (!module_path) return 0;
  const std::string marker = overlay_module_sibling_path(module_path, kOverlayResidentSuffix);
  if (marker.empty() || marker.size() >= 800) return 0;
  std::FILE* f = platform::open_regular_file(marker.c_str());
  if (!f) return 0;
  char buf[256];
  const size_t n = std::fread(buf, 1, 255, f);
  std::fclose(f);
  const size_t want = sizeof(kOverlayResidentText) - 1;
  // A file shorter than the text cannot contain it; from here on i + want <= n keeps each
  // comparison inside the bytes read.
  if (n < want) return 0;
  for (size_t i = 0; i + want <= n; ++i)
    if (std::memcmp(buf + i, kOverlayResidentText, want) == 0) return 1;
  return 0;
}

const char* overlay_loader_arch_abi() { return platform::kArchToken; }

// --- Manifests -------------------------------------------------------------------------

namespace {

constexpr size_t kLineKeep = 159;     // bytes of a line kept; more marks it too long
constexpr size_t kLineContent = 128;  // bytes allowed before the first carriage return
// Records beyond this many cannot all have distinct physical entries inside
// the 2 MiB of RAM their ranges must cover, so such a manifest is rejected
// at once instead of growing without bound.
constexpr size_t kMaxRecords = kRamBytes;

constexpr char kProvenancePrefix[] = "# kestrovan overlay provenance ";  // 31 bytes

// The line feed is left out because the reader splits lines on it; the carriage return counts as
// space, so CRLF files parse.
bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// One hex field at s[*pos]: optional whitespace, 1..max_digits hex digits,
// then whitespace or the end.
bool hex_field(const uint8_t* s, size_t len, size_t* pos, int max_digits, uint64_t* out) {
  // Works on a copy of the position, so a refused field leaves *pos and *out alone. For " 1F 20"
  // from 0 it yields 0x1F and leaves *pos at 3, the space before the next field.
  size_t i = *pos;
  while (i < len && is_space(s[i])) ++i;
  uint64_t v = 0;
  int digits = 0;
  while (i < len && is_hex(static_cast<char>(s[i]))) {
    // Leading zeros count as digits: "000000001" is refused where eight are allowed. The limit
    // also keeps v from overflowing its 64 bits.
    if (++digits > max_digits) return false;
    v = (v << 4) | hex_value(static_cast<char>(s[i]));
    ++i;
  }
  if (digits == 0) return false;
  // Refuses "1Fx" instead of reading it as 0x1F.
  if (i < len && !is_space(s[i])) return false;
  *pos = i;
  *out = v;
  return true;
}

bool only_space_after(const uint8_t* s, size_t len, size_t pos) {
  for (size_t i = pos; i < len; ++i)
    if (!is_space(s[i])) return false;
  return true;
}

// Takes a manifest one byte at a time, so that a memory block and a file read in chunks obey the
// same rules. Call byte() for the input, then finish(), then result() once. An error is
// remembered, not acted on at once: reading goes on so that a later P line can still deliver the
// pair id.
class ManifestReader {
 public:
  ManifestReader(uint64_t* pair_id, int* pair_flag) : out_pair_id_(pair_id), out_pair_flag_(pair_flag) {}
  // Frees the records of a refused manifest; after a successful result() the pointer is null and
  // this does nothing. The array comes from realloc, so its new owner must release it with free.
  ~ManifestReader() { std::free(recs_); }

  void byte(uint8_t b) {
    if (b == '\n') {
      end_line();
      return;
    }
    if (len_ < kLineKeep) {
      line_[len_++] = b;
    } else {
      // Bytes past the kept length are dropped and only flagged, so the line buffer cannot
      // overflow.
      too_long_ = true;
    }
    any_ = true;
  }

  void finish() {
    // Handles a last line without a line feed; text that ends in one has any_ cleared and gets no
    // extra line.
    if (any_) end_line();
  }

  // The records on success (ownership passes to the caller), else null.
  OverlayManifestFunc* result(int* out_count, int* out_provenance) {
    if (error_ || count_ == 0) return nullptr;
    // Only the last record gets the strict check here. The loop below asks less of the others: at
    // least one range, ranges within RAM and the entry inside one of them, with no test of
    // alignment or overlap.
    if (!man_structurally_valid(&recs_[count_ - 1])) return nullptr;
    std::vector<uint32_t> phys;
    phys.reserve(count_);
    for (size_t i = 0; i < count_; ++i) {
      const OverlayManifestFunc& r = recs_[i];
      if (r.nranges <= 0) return nullptr;
      const uint32_t entry = r.addr & kPhysMask;
      bool inside = false;
      for (int k = 0; k < r.nranges; ++k) {
        // Physical bits 21 to 28 must be clear: 0x80010000 and 0xA0010000 pass, 0x80200000 does
        // not.
        if (r.range_start[k] & 0x1FE00000) return nullptr;
        const uint32_t start = r.range_start[k] & kPhysMask;
        // Summed in 64 bits so that a huge length cannot wrap past the limit. Start 0x1FFFFC with
        // length 4 ends exactly at the limit and passes.
        if (static_cast<uint64_t>(start) + r.range_len[k] > kRamBytes) return nullptr;
        if (entry >= start && entry - start < r.range_len[k]) inside = true;
      }
      if (!inside) return nullptr;
      phys.push_back(entry);
    }
    // Sorting puts equal entries side by side; two records with the same physical entry refuse the
    // whole manifest.
    std::sort(phys.begin(), phys.end());
    if (std::adjacent_find(phys.begin(), phys.end()) != phys.end()) return nullptr;
    *out_count = static_cast<int>(count_);
    if (out_provenance) *out_provenance = provenance_;
    OverlayManifestFunc* out = recs_;
    // Gives up ownership, or the destructor would free the array just handed out.
    recs_ = nullptr;
    return out;
  }

 private:
  void end_line() {
    const uint8_t* s = line_;
    const size_t len = len_;
    const bool too_long = too_long_;
    // Resetting the state before the line is judged lets each early return below leave the reader
    // ready for the next line. The bytes in line_ stay put, and s and len still describe them.
    len_ = 0;
    too_long_ = false;
    any_ = false;

    // Provenance, judged on the line without one final carriage return.
    const size_t plen = (len > 0 && s[len - 1] == '\r') ? len - 1 : len;
    if (plen > 30 && std::memcmp(s, kProvenancePrefix, 31) == 0) {
      int value = OVERLAY_PROVENANCE_BAD;
      // The prefix takes 31 bytes and the value 9, so with exactly 40 any trailing character, even
      // a space, leaves the value BAD.
      if (plen == 40 && std::memcmp(s + 31, "hosted-v1", 9) == 0) value = OVERLAY_PROVENANCE_HOSTED;
      if (plen == 40 && std::memcmp(s + 31, "orphan-v1", 9) == 0) value = OVERLAY_PROVENANCE_ORPHAN;
      // A second provenance line makes the result BAD even when both say the same.
      provenance_ = seen_provenance_ ? OVERLAY_PROVENANCE_BAD : value;
      seen_provenance_ = true;
    }

    if (len == 0) return;
    size_t content = len;
    for (size_t i = 0; i < len; ++i) {
      // Applies to the whole kept line whatever its tag, so a zero or non-ASCII byte in a comment
      // also rejects the manifest.
      if (s[i] == 0 || s[i] >= 0x80) {
        error_ = true;
        return;
      }
      // Remembers the first carriage return: 128 characters followed by CRLF keep 129 bytes, have
      // a content of 128 and pass.
      if (s[i] == '\r' && content == len) content = i;
    }
    if (too_long || content > kLineContent) {
      error_ = true;
      return;
    }

    size_t i = 0;
    while (i < len && is_space(s[i])) ++i;
    if (i >= len) return;
    const uint8_t tag = s[i];
    // Lines with another first character, '#' comments among them, are ignored and are no error.
    if (tag != 'P' && tag != 'F' && tag != 'R') return;
    // The tag must stand alone: a line starting with "Foo" is skipped, not read as a function.
    if (i + 1 < len && !is_space(s[i + 1])) return;
    ++i;

    uint64_t a = 0, b = 0;
    if (tag == 'P') {
      // A second P line is an error, and the id of the first one stays reported.
      if (!hex_field(s, len, &i, 16, &a) || !only_space_after(s, len, i) || have_pair_) {
        error_ = true;
        return;
      }
      have_pair_ = true;
      // Stored at once, so the caller can hold a pair id although the parser returns null in the
      // end.
      if (out_pair_id_) *out_pair_id_ = a;
      if (out_pair_flag_) *out_pair_flag_ = 1;
      return;
    }
    // F carries an entry and a CRC, R a start and a length; a missing, oversized or additional
    // field is an error.
    if (!hex_field(s, len, &i, 8, &a) || !hex_field(s, len, &i, 8, &b) || !only_space_after(s, len, i)) {
      error_ = true;
      return;
    }
    // Once the manifest is rejected only the pair id is still reported; no
    // more records are kept.
    if (error_) return;
    if (tag == 'F') {
      if (!append()) {
        error_ = true;
        return;
      }
      OverlayManifestFunc& r = recs_[count_ - 1];
      std::memset(&r, 0, sizeof r);
      // Stores the entry in one form: 00012340 and A0012340 both become 0x80012340.
      r.addr = (static_cast<uint32_t>(a) & kPhysMask) | 0x80000000u;
      r.crc = static_cast<uint32_t>(b);
      r.has_crc = 1;
      return;
    }
    // R: before the first F line there is no record to extend.
    if (count_ == 0) return;
    OverlayManifestFunc& r = recs_[count_ - 1];
    // Tested before the write below, whose index must stay under kOverlayMaxRanges; an empty range
    // is refused as well.
    if (r.nranges >= kOverlayMaxRanges || b == 0) {
      error_ = true;
      return;
    }
    // Kept as written in the manifest, unlike the entry, so users of a record mask the start to
    // get a physical address.
    r.range_start[r.nranges] = static_cast<uint32_t>(a);
    r.range_len[r.nranges] = static_cast<uint32_t>(b);
    ++r.nranges;
  }

  // Makes room for one more record without initialising it; the caller clears it. Capacity goes
  // 1024, 2048, 4096 and so on.
  bool append() {
    if (count_ >= kMaxRecords) return false;
    if (count_ == cap_) {
      const size_t cap = cap_ ? cap_ * 2 : 1024;
      void* p = std::realloc(recs_, cap * sizeof(OverlayManifestFunc));
      // recs_ still owns the old block when realloc fails, so the destructor can free it.
      if (!p) return false;
      recs_ = static_cast<OverlayManifestFunc*>(p);
      cap_ = cap;
    }
    ++count_;
    return true;
  }

  uint8_t line_[kLineKeep];
  size_t len_ = 0;
  bool too_long_ = false;
  bool any_ = false;  // bytes seen since the last line feed
  bool error_ = false;
  bool have_pair_ = false;
  bool seen_provenance_ = false;
  int provenance_ = OVERLAY_PROVENANCE_NONE;
  uint64_t* out_pair_id_;
  int* out_pair_flag_;
  OverlayManifestFunc* recs_ = nullptr;
  size_t count_ = 0;
  size_t cap_ = 0;
};

void zero_outputs(int* out_count, uint64_t* out_pair_id, int* out_pair_flag, int* out_provenance) {
  if (out_count) *out_count = 0;
  if (out_pair_id) *out_pair_id = 0;
  if (out_pair_flag) *out_pair_flag = 0;
  if (out_provenance) *out_provenance = 0;
}

}  // namespace

OverlayManifestFunc* parse_manifest_bytes(const uint8_t* data, size_t size, int* out_count,
                                          uint64_t* out_pair_id, int* out_pair_flag,
                                          int* out_provenance) {
  // Has to run before the reader starts, since a P line writes the pair outputs while parsing.
  zero_outputs(out_count, out_pair_id, out_pair_flag, out_provenance);
  // Null data is accepted with size 0, which then yields no records and so a null result.
  if (!out_count || (!data && size)) return nullptr;
  ManifestReader reader(out_pair_id, out_pair_flag);
  for (size_t i = 0; i < size; ++i) reader.byte(data[i]);
  reader.finish();
  return reader.result(out_count, out_provenance);
}

OverlayManifestFunc* parse_manifest(const char* path, int* out_count, uint64_t* out_pair_id,
                                    int* out_pair_flag, int* out_provenance) {
  zero_outputs(out_count, out_pair_id, out_pair_flag, out_provenance);
  if (!out_count || !path) return nullptr;
  std::FILE* f = platform::open_regular_file(path);
  if (!f) return nullptr;
  ManifestReader reader(out_pair_id, out_pair_flag);
  uint8_t buf[4096];
  size_t n;
  // A line may span two chunks, because the reader holds its unfinished part between calls.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    for (size_t i = 0; i < n; ++i) reader.byte(buf[i]);
  // The error flag has to be read before fclose ends the stream's life.
  const bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) return nullptr;
  reader.finish();
  return reader.result(out_count, out_provenance);
}

// The strict form of the record rules: segment 0x80000000 throughout, word alignment, ranges that
// do not overlap, and an entry word inside one of them.
int man_structurally_valid(const OverlayManifestFunc* r) {
  if (!r || !r->has_crc || r->nranges < 1 || r->nranges > kOverlayMaxRanges) return 0;
  // One mask tests segment, RAM size and alignment together: 0x80012340 passes, 0x80012342 and
  // 0x80200000 fail.
  if ((r->addr & 0xFFE00003u) != 0x80000000u) return 0;
  const uint32_t entry = r->addr & kPhysMask;
  bool entry_inside = false;
  for (int i = 0; i < r->nranges; ++i) {
    const uint32_t start = r->range_start[i];
    const uint32_t len = r->range_len[i];
    if ((start & 0xFFE00000u) != 0x80000000u) return 0;
    if ((start & 3) || (len & 3) || len < 4) return 0;
    const uint32_t ps = start & kPhysMask;
    if (static_cast<uint64_t>(ps) + len > kRamBytes) return 0;
    for (int k = 0; k < i; ++k) {
      const uint32_t qs = r->range_start[k] & kPhysMask;
      const uint64_t qe = static_cast<uint64_t>(qs) + r->range_len[k];
      // Both ranges are half-open, so neighbours may touch: 0x10000 and 0x10010, each 0x10 long,
      // do not overlap.
      if (ps < qe && qs < static_cast<uint64_t>(ps) + len) return 0;
    }
    // The whole entry word must fit, hence the 4; len is at least 4 here, so the subtraction
    // cannot wrap.
    if (ps <= entry && entry <= ps + len - 4) entry_inside = true;
  }
  return entry_inside ? 1 : 0;
}

// --- Delay-slot coverage ------------------------------------------------------------------

namespace {

// Branch words have a delay slot that must be covered, Untrusted words refuse the function
// wherever they stand, and Plain words need nothing.
enum class WordKind { Plain, Branch, Untrusted };

// Sorts a MIPS instruction word by its top six bits. For 0x03E00008 (jr ra) these are 0 and the
// low six bits are 8, which makes it a Branch.
WordKind classify(uint32_t w) {
  const uint32_t op = w >> 26;
  if (op == 0) {
    const uint32_t fn = w & 0x3F;
    return (fn == 8 || fn == 9) ? WordKind::Branch : WordKind::Plain;
  }
  if (op == 1) {
    const uint32_t rt = (w >> 16) & 0x1F;
    // These four are bltz, bgez, bltzal and bgezal; other values of the field are not accepted.
    return (rt == 0 || rt == 1 || rt == 16 || rt == 17) ? WordKind::Branch : WordKind::Untrusted;
  }
  if (op >= 2 && op <= 7) return WordKind::Branch;
  // Sub-operation 8 is the coprocessor condition branch; the other coprocessor operations have no
  // delay slot of this kind.
  if (op >= 16 && op <= 19) return ((w >> 21) & 0x1F) == 8 ? WordKind::Untrusted : WordKind::Plain;
  if (op >= 20 && op <= 23) return WordKind::Untrusted;
  return WordKind::Plain;
}

// Run before any RAM word is read: aligned starts and lengths within RAM keep each four-byte read
// inside the buffer.
bool ranges_well_formed(const uint32_t* starts, const uint32_t* lens, int n) {
  if (!starts || !lens || n < 1 || n > kOverlayMaxRanges) return false;
  for (int i = 0; i < n; ++i) {
    if ((starts[i] & 3) || (lens[i] & 3) || (starts[i] & 0x1FE00000) || lens[i] < 4) return false;
    if (static_cast<uint64_t>(starts[i] & kPhysMask) + lens[i] > kRamBytes) return false;
  }
  return true;
}

// Builds the little-endian word from bytes, so the host's byte order does not matter.
uint32_t ram_word(const uint8_t* ram, uint32_t phys) {
  return static_cast<uint32_t>(ram[phys]) | static_cast<uint32_t>(ram[phys + 1]) << 8 |
         static_cast<uint32_t>(ram[phys + 2]) << 16 | static_cast<uint32_t>(ram[phys + 3]) << 24;
}

}  // namespace

// The instruction after a branch runs along with it. If it lay outside the hashed ranges, it could
// change without the CRC noticing, so such a function is refused with 0.
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lens, int nranges) {
  const uint8_t* ram = memory_get_ram_ptr();
  if (!ram || !ranges_well_formed(starts, lens, nranges)) return 0;
  auto in_ranges = [&](uint32_t phys) {
    for (int k = 0; k < nranges; ++k) {
      if (lens[k] < 4) continue;
      const uint32_t s = starts[k] & kPhysMask;
      if (phys >= s && phys - s < lens[k]) return true;
    }
    return false;
  };
  for (int i = 0; i < nranges; ++i) {
    const uint32_t s = starts[i] & kPhysMask;
    for (uint32_t off = 0; off < lens[i]; off += 4) {
      const uint32_t phys = s + off;
      const WordKind kind = classify(ram_word(ram, phys));
      if (kind == WordKind::Untrusted) return 0;
      if (kind != WordKind::Branch) continue;
      const uint32_t slot = phys + 4;
      // The slot may lie in another range: a branch at 0x1000C ending a range needs 0x10010
      // covered by one. A branch in the last word of RAM has no slot there.
      if ((slot & 3) || slot > 0x1FFFFC || !in_ranges(slot)) return 0;
      // A branch inside a delay slot is refused too.
      if (classify(ram_word(ram, slot)) != WordKind::Plain) return 0;
    }
  }
  return 1;
}

// --- RAM match ------------------------------------------------------------------------------

bool overlay_ranges_crc(const uint32_t* starts, const uint32_t* lens, int nranges, uint32_t* crc) {
  const uint8_t* ram = memory_get_ram_ptr();
  if (!ram || !starts || !lens || nranges < 0 || nranges > kOverlayMaxRanges) return false;
  // All bounds are checked before the first byte is hashed.
  for (int i = 0; i < nranges; ++i)
    if (static_cast<uint64_t>(starts[i] & kPhysMask) + lens[i] > kRamBytes) return false;
  uint32_t c = 0xFFFFFFFFu;
  // The ranges are hashed as one stream, so their order is part of the result. With no ranges the
  // outcome is 0 and still counts as success.
  for (int i = 0; i < nranges; ++i) c = crc32_update(c, ram + (starts[i] & kPhysMask), lens[i]);
  if (crc) *crc = ~c;
  return true;
}

uint32_t overlay_ranges_pagegen_sum(const uint32_t* starts, const uint32_t* lens, int nranges) {
  if (!starts || !lens) return 0;
  uint32_t sum = 0;
  // A count above the maximum is cut here, where overlay_ranges_crc refuses it.
  for (int i = 0; i < nranges && i < kOverlayMaxRanges; ++i)
    sum += overlay_watch_pagegen_sum(starts[i] & kPhysMask, lens[i]);
  return sum;
}

int overlay_func_matches_ram(const OverlayManifestFunc* r) {
  if (!r) return 0;
  uint32_t crc = 0;
  // The CRC comes first, so only matching bytes have their delay slots examined. A record with no
  // ranges and CRC 0 passes this line but is refused by the next.
  if (!overlay_ranges_crc(r->range_start, r->range_len, r->nranges, &crc) || crc != r->crc) return 0;
  return ranges_delay_slots_hashed(r->range_start, r->range_len, r->nranges);
}

// --- The hook block ----------------------------------------------------------------------------

namespace {

// psx_advance_cycles is an inline fast path in the core's header; modules
// reach it through this one out-of-line copy.
void hook_advance_cycles(uint32_t n) { psx_advance_cycles(n); }

OverlayCallbacks fill_callbacks() {
  // Value-initialised, so a member that gets no assignment below is null rather than garbage.
  OverlayCallbacks block{};
  OverlayCallbacks* cb = &block;
  cb->overlay_dispatch_call_probed = overlay_dispatch_call_probed;
  cb->overlay_ci_wrapper = overlay_ci_wrapper;
  cb->overlay_ci_at_wrapper = overlay_ci_at_wrapper;
  cb->psx_advance_cycles = hook_advance_cycles;
  cb->gte_execute = gte_execute;
  cb->psx_syscall = psx_syscall;
  cb->psx_unknown_dispatch = psx_unknown_dispatch;
  cb->reserved7 = nullptr;
  cb->psx_restore_state_escape = psx_restore_state_escape;
  // These three are addresses, not copies, so a module sees the variables' current values.
  cb->g_psx_call_bail = &g_psx_call_bail;
  cb->g_psx_bail_first = &g_psx_bail_first;
  cb->g_psx_bail_resolved = &g_psx_bail_resolved;
  cb->psx_ws_backdrop_x = psx_ws_backdrop_x;
  cb->psx_ws_x_margin = psx_ws_x_margin;
  cb->psx_ws_sprite_tag = psx_ws_sprite_tag;
  cb->psx_ws_backdrop_value = psx_ws_backdrop_value;
  cb->psx_native_bad_entry = psx_native_bad_entry;
  cb->psx_cyc_load_word_slow = psx_cyc_load_word_slow;
  cb->psx_cyc_load_half_slow = psx_cyc_load_half_slow;
  cb->psx_cyc_load_byte = psx_cyc_load_byte;
  cb->psx_cyc_lwc2_read = psx_cyc_lwc2_read;
  cb->psx_icache_fetch_fn = psx_icache_fetch_fn;
  cb->psx_muldiv_set = psx_muldiv_set;
  cb->psx_muldiv_stall = psx_muldiv_stall;
  cb->psx_mult_latency_s = psx_mult_latency_s;
  cb->psx_mult_latency_u = psx_mult_latency_u;
  cb->psx_gte_stall = psx_gte_stall;
  cb->psx_gte_read = psx_gte_read;
  cb->psx_slice_block_impl = psx_slice_block_impl;
  cb->gte_read_data = gte_read_data;
  cb->gte_read_ctrl = gte_read_ctrl;
  cb->gte_write_data = gte_write_data;
  cb->gte_write_ctrl = gte_write_ctrl;
  cb->psx_rfe_mark_escape = psx_rfe_mark_escape;
  cb->psx_ws_player_x_bound = psx_ws_player_x_bound;
  cb->gte_precision_store_word = gte_precision_store_word;
  cb->psx_ws_depth_bound = psx_ws_depth_bound;
  cb->psx_ws_plane_nx = psx_ws_plane_nx;
  cb->psx_ws_xclip_bound = psx_ws_xclip_bound;
  cb->psx_ws_cull_keep_result = psx_ws_cull_keep_result;
  cb->psx_ws_aspect_cone_result = psx_ws_aspect_cone_result;
  cb->psx_ws_angle_widen = psx_ws_angle_widen;
  cb->pgxp_hooks_table = &pgxp_hooks_table;
  return block;
}

}  // namespace

const OverlayCallbacks* overlay_module_callbacks() {
  // Filled on the first call and the same object from then on, so modules may keep the pointer
  // while the program runs.
  static const OverlayCallbacks s_callbacks = fill_callbacks();
  return &s_callbacks;
}
