// Text translation: the tables loaded from TOML and the argument-register hook.
#include "mods/text_xlate.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/fnv1a.h"
#include "core/memory.h"
#include "gpu/gpu_hooks.h"
#include "mods/mod_manifest_toml.h"
#include "render/gpu_render.h"

namespace fs = std::filesystem;

namespace {

// A translation as loaded: `text` is still UTF-8 and is encoded again each time a record matches,
// and `term` is the terminator the table asked for.
struct XlateEntry {
  std::string text;
  Term term;
};
// A message rewritten where it lies. Nothing is written until the bytes at ram_addr equal `src`;
// `patched` then keeps later passes from looking at it again.
struct MsgInplace {
  uint32_t ram_addr;
  std::vector<uint8_t> src;
  std::string text;
  Term term;
  uint8_t patched;
};
// A fixed-width label. `width` is the number of bytes the label may occupy, at least the size of
// `src`, and the part the text does not fill is padded.
struct GlyphLabel {
  uint32_t addr;
  uint32_t width;
  std::vector<uint8_t> src;
  std::string text;
  uint8_t patched;
};
// A rectangle of VRAM halfwords. `src` and `repl` hold w * h values each, row by row, and
// `applied` counts how often the replacement was written.
struct VramPatch {
  int32_t x, y, w, h;
  std::vector<uint16_t> src;
  std::vector<uint16_t> repl;
  uint64_t applied;
};
struct MsgSep {
  uint32_t addr;
  uint8_t done;
};

// Once this many distinct records are held, new ones are dropped while known ones go on being
// counted.
constexpr size_t kInventoryMax = 60000;
constexpr uint32_t kRecordMax = 512;
// Distance below the stack pointer at which translated copies are placed. A copy takes at most 514
// bytes with its terminator, so it ends well short of the stack pointer.
constexpr uint32_t kStackGap = 2304;
constexpr uint32_t kScratchSlots = 32;
// Longest reach of one copy from its start: 512 text bytes and a two-byte terminator fit inside
// it.
constexpr uint32_t kScratchSpan = 516;

// Guards the folder, the language, the tables and the inventory. The atomics beside them can be
// read without it, which lets the hooks leave early without locking.
std::mutex g_mtx;
std::string g_dir;
std::string g_lang = "en";
// This and the next name are references, so a store here is what readers of the g_text_xlate_
// flags see.
std::atomic<bool>& g_capture_on = g_text_xlate_capture_on;
std::atomic<bool>& g_apply_armed = g_text_xlate_apply_armed;
std::unordered_map<uint64_t, XlateEntry> g_table;
std::vector<MsgInplace> g_msg_inplace;
// Number of messages still waiting for their source bytes. At zero the periodic pass skips this
// table without taking the lock; the other pending counters work the same way.
std::atomic<int32_t> g_msg_inplace_pending{0};
std::vector<GlyphLabel> g_glyph_labels;
std::atomic<int32_t> g_glyph_pending{0};
std::vector<VramPatch> g_vram_patches;
std::atomic<int32_t> g_vram_patch_n{0};
std::vector<MsgSep> g_msg_seps;
std::atomic<int32_t> g_msg_sep_pending{0};
std::unordered_map<uint64_t, CaptureRecord> g_inv;
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_hits{0};
// Start addresses of the latest 32 copies, zero for an unused slot. The hook uses them to
// recognise a register that already points at translated text.
std::atomic<uint32_t> g_scratch_ring[kScratchSlots];
std::atomic<uint32_t> g_scratch_pos{0};

// Environment flags, read once on first use (again after a test reset).
struct EnvFlags {
  bool allow_nul;
  bool le;
};
std::atomic<int> s_env_state{0};  // 0 unread, 1 read
EnvFlags s_env{};
std::mutex s_env_mtx;

bool env_starts_with_1(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '1';
}

const EnvFlags& env_flags() {
  // The acquire load pairs with the release store below, so a thread that sees 1 also sees both
  // flags filled in. The second check under the lock keeps two first callers from both reading the
  // environment.
  if (s_env_state.load(std::memory_order_acquire) == 0) {
    std::lock_guard<std::mutex> lk(s_env_mtx);
    if (s_env_state.load(std::memory_order_relaxed) == 0) {
      s_env.allow_nul = env_starts_with_1("PSX_XLATE_ALLOW_NUL");
      s_env.le = env_starts_with_1("PSX_XLATE_LE");
      s_env_state.store(1, std::memory_order_release);
    }
  }
  return s_env;
}

// Accepts the low 8 MB of a segment, where bits 23 to 28 are clear: 0x80100000 passes, 0x1F800000
// and 0x80800000 do not.
inline bool in_window(uint32_t a) { return (a & 0x1F800000u) == 0; }
// RAM is 2 MB and repeats through the window, so 0x80200010 reads offset 0x10.
inline uint8_t ram_at(const uint8_t* ram, uint32_t a) { return ram[a & 0x1FFFFFu]; }
// The Shift-JIS ranges for the first byte of a two-byte character; is_trail has those for the
// second.
inline bool is_lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
inline bool is_trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

// ---- hex fields and TOML lookups ----

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hex digits, first digit high; any non-hex character empties the
// field, an odd last digit is ignored.
std::vector<uint8_t> parse_hex_bytes(const std::string& s) {
  std::vector<uint8_t> out;
  // The whole field is checked first, so hex_digit cannot return -1 in the conversion loop. "82A0"
  // gives 82 A0, and "82A" gives just 82.
  for (char c : s)
    if (hex_digit(c) < 0) return out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(hex_digit(s[i]) << 4 | hex_digit(s[i + 1])));
  return out;
}

// Halfwords in VRAM's memory layout: low byte first; an odd byte count
// empties the field.
std::vector<uint16_t> parse_hex_halfwords(const std::string& s) {
  const std::vector<uint8_t> b = parse_hex_bytes(s);
  std::vector<uint16_t> out;
  if (b.size() % 2) return out;
  out.reserve(b.size() / 2);
  for (size_t i = 0; i < b.size(); i += 2) out.push_back(static_cast<uint16_t>(b[i] | b[i + 1] << 8));
  return out;
}

const toml::value* find_key(const toml::value& t, const std::string& key) {
  // `t` must be a table. The loader checks the document and for_each_table checks each element
  // before a lookup gets here.
  const auto& tab = t.as_table();
  const auto it = tab.find(key);
  return it == tab.end() ? nullptr : &it->second;
}

// A string key; absent or of another type gives "".
std::string str_key(const toml::value& t, const std::string& key) {
  const toml::value* v = find_key(t, key);
  return v && v->is_string() ? v->as_string().str : std::string();
}

// An integer key narrowed to 32 bits; absent or of another type gives `def`.
int64_t int_key(const toml::value& t, const char* key, int64_t def) {
  const toml::value* v = find_key(t, key);
  // An address such as 0x80012345 turns negative here, and the callers' cast to uint32_t restores
  // it. Narrowing also keeps sums like x + w from overflowing 64 bits.
  return v && v->is_integer() ? static_cast<int64_t>(static_cast<int32_t>(v->as_integer())) : def;
}

// The text under the language in use, else under "en"; a present key of the
// language does not fall back.
std::string lang_text(const toml::value& t) {
  // A translation present but empty therefore yields "", and the callers drop that entry instead
  // of showing English.
  if (find_key(t, g_lang)) return str_key(t, g_lang);
  return str_key(t, "en");
}

// The elements of a top-level array of tables; non-table elements are skipped.
template <typename F>
void for_each_table(const toml::value& doc, const char* name, F&& f) {
  const toml::value* arr = find_key(doc, name);
  if (!arr || !arr->is_array()) return;
  for (const toml::value& el : arr->as_array())
    if (el.is_table()) f(el);
}

// Returns how many elements were accepted, which exceeds the growth of g_table when two share a
// source.
size_t add_entries(const toml::value& doc) {
  size_t stored = 0;
  for_each_table(doc, "entry", [&](const toml::value& e) {
    std::vector<uint8_t> src = parse_hex_bytes(str_key(e, "src_hex"));
    if (src.empty()) return;
    std::string text = lang_text(e);
    if (text.empty()) return;
    const std::string term_s = str_key(e, "term");
    // A missing or unknown "term" becomes kTermNul. For register copies that means keeping the
    // terminator of the record found; for in-place messages it means a single zero byte.
    const Term term = term_s == "ffff" || term_s == "FFFF" ? kTermFfff : term_s == "none" ? kTermNone : kTermNul;
    const uint32_t ram_addr = static_cast<uint32_t>(int_key(e, "ram_addr", 0));
    // This must come before the table store below, which moves `text` away. One entry can serve
    // both ways: in place at its address and by hash wherever a register points to the same bytes.
    if (ram_addr) g_msg_inplace.push_back(MsgInplace{ram_addr, src, text, term, 0});
    // The key is the hash the hook computes over a record without its terminator, so src_hex must
    // leave the terminator out as well. A later entry with the same source replaces the earlier
    // one.
    g_table[psx_fnv1a64(src.data(), src.size())] = XlateEntry{std::move(text), term};
    ++stored;
  });
  return stored;
}

void add_fixed_tables(const toml::value& doc) {
  for_each_table(doc, "glyph_label", [&](const toml::value& e) {
    const uint32_t addr = static_cast<uint32_t>(int_key(e, "addr", 0));
    std::vector<uint8_t> src = parse_hex_bytes(str_key(e, "src_hex"));
    if (!addr || src.empty()) return;
    std::string text = lang_text(e);
    if (text.empty()) return;
    const int64_t width = int_key(e, "width", static_cast<int64_t>(src.size()));
    // The applier checks that `width` bytes lie in RAM and then compares src.size() of them, so a
    // width smaller than the source is refused.
    if (width <= 0 || static_cast<uint64_t>(width) < src.size()) return;
    g_glyph_labels.push_back(GlyphLabel{addr, static_cast<uint32_t>(width), std::move(src), std::move(text), 0});
  });
  for_each_table(doc, "vram_patch", [&](const toml::value& e) {
    const int64_t x = int_key(e, "x", -1), y = int_key(e, "y", -1);
    const int64_t w = int_key(e, "w", 0), h = int_key(e, "h", 0);
    // VRAM is 1024 by 512 halfwords. The defaults of -1 and 0 make an element with a missing
    // coordinate or size fail here.
    if (x < 0 || y < 0 || w < 1 || h < 1 || x + w > 1024 || y + h > 512) return;
    std::vector<uint16_t> src = parse_hex_halfwords(str_key(e, "src_hex"));
    const std::string lang_key = g_lang + "_hex";
    std::vector<uint16_t> repl =
        parse_hex_halfwords(find_key(e, lang_key) ? str_key(e, lang_key) : str_key(e, "en_hex"));
    const size_t n = static_cast<size_t>(w * h);
    // The apply loops index both vectors by row and column with no bounds check and rely on these
    // exact sizes.
    if (src.size() != n || repl.size() != n) return;
    g_vram_patches.push_back(VramPatch{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w),
                                       static_cast<int32_t>(h), std::move(src), std::move(repl), 0});
  });
  for_each_table(doc, "msg_sep", [&](const toml::value& e) {
    const uint32_t addr = static_cast<uint32_t>(int_key(e, "addr", 0));
    if (addr) g_msg_seps.push_back(MsgSep{addr, 0});
  });
}

// Rebuilds every table from the folder; the caller holds g_mtx.
void load_tables_locked() {
  g_table.clear();
  g_glyph_labels.clear();
  g_vram_patches.clear();
  g_msg_inplace.clear();
  g_msg_seps.clear();
  g_glyph_pending.store(0);
  g_msg_inplace_pending.store(0);
  g_msg_sep_pending.store(0);
  g_vram_patch_n.store(0);
  // Cleared up front because the return below skips the final marking when there is no folder.
  for (auto& kv : g_inv) kv.second.xl = false;

  std::error_code ec;
  if (g_dir.empty() || !fs::exists(g_dir, ec)) {
    g_apply_armed.store(false);
    return;
  }
  // In these languages entries are still loaded, so the reports can tell translated captures from
  // untranslated ones, but nothing is armed and no fixed-address labels, patches or separators are
  // read.
  const bool capture_only = g_lang.empty() || g_lang == "jp" || g_lang == "off";

  // Files are read in byte order of their names, so which of two entries for
  // the same source wins does not depend on the platform's listing order.
  std::vector<fs::path> files;
  for (fs::directory_iterator it(g_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".toml") continue;
    std::error_code tec;
    if (it->is_regular_file(tec))
      files.push_back(it->path());
    else
      std::fprintf(stderr, "kestrovan: WARNING: skipping translation table: %s: %s\n", it->path().c_str(),
                   tec ? tec.message().c_str() : "not a regular file");
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

  size_t entries = 0, parsed = 0;
  for (const fs::path& f : files) {
    toml::value doc;
    // A table that fails to parse is skipped alone; what the other files supply stays loaded.
    try {
      doc = KestrovanV4::manifest::parse_screened_toml(f, "translation table");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kestrovan: WARNING: skipping translation table: %s: %s\n", f.c_str(), e.what());
      continue;
    }
    if (!doc.is_table()) continue;
    entries += add_entries(doc);
    if (!capture_only) add_fixed_tables(doc);
    ++parsed;
  }

  g_glyph_pending.store(static_cast<int32_t>(g_glyph_labels.size()));
  g_msg_inplace_pending.store(static_cast<int32_t>(g_msg_inplace.size()));
  g_msg_sep_pending.store(static_cast<int32_t>(g_msg_seps.size()));
  g_vram_patch_n.store(static_cast<int32_t>(g_vram_patches.size()));
  g_apply_armed.store(!capture_only && (!g_table.empty() || !g_glyph_labels.empty() || !g_vram_patches.empty() ||
                                        !g_msg_inplace.empty() || !g_msg_seps.empty()));
  // Captures outlive a reload, so each is marked again against the new table.
  for (auto& kv : g_inv) kv.second.xl = g_table.count(kv.first) != 0;

  std::fprintf(stderr,
               "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu file(s) in "
               "%s (lang=%s apply=%s)\n",
               entries, g_glyph_labels.size(), g_vram_patches.size(), g_msg_inplace.size(), parsed, g_dir.c_str(),
               g_lang.c_str(), g_apply_armed.load() ? "on" : "off");
}

// A variable that is set but empty counts as unset.
const char* env_lang() {
  const char* v = std::getenv("PSX_LANG");
  return v && *v ? v : nullptr;
}

// ---- the hook ----

// Rewrites the labels, messages and separators at fixed RAM addresses whose
// expected bytes are in place (defined below, after the encoder).
void fixed_location_pass();

// Tells whether a record starts at `a`: the byte before it is zero, ends an FF FF pair or lies
// outside the window. Without this test a pointer into the middle of a string would be captured as
// a record of its own.
bool at_boundary(const uint8_t* ram, uint32_t a) {
  const uint32_t p1 = a - 1, p2 = a - 2;
  if (!in_window(p1)) return true;
  if (ram_at(ram, p1) == 0x00) return true;
  return in_window(p2) && ram_at(ram, p1) == 0xFF && ram_at(ram, p2) == 0xFF;
}

// Takes g_mtx itself, so the caller must not hold it. The inventory has one record per hash,
// however many addresses the text is seen at.
void capture_record(const CPUState* ctx, uint32_t target, uint32_t a, uint64_t h, const uint8_t* buf, uint32_t n,
                    Term term) {
  std::lock_guard<std::mutex> lk(g_mtx);
  auto it = g_inv.find(h);
  // A repeat updates only where the text was last seen and its count; the stored bytes, length and
  // terminator stay as first captured.
  if (it != g_inv.end()) {
    it->second.addr = a;
    it->second.pc = target;
    // Register 31 is the MIPS return address, which tells who made the call.
    it->second.ra = ctx->gpr[31];
    ++it->second.count;
    return;
  }
  if (g_inv.size() >= kInventoryMax) return;
  CaptureRecord r{};
  // Only the prefix that fits is kept, while `len` below records the full length.
  r.nbytes = static_cast<uint8_t>(std::min<uint32_t>(n, sizeof r.bytes));
  std::memcpy(r.bytes, buf, r.nbytes);
  r.len = static_cast<uint16_t>(n);
  r.addr = a;
  r.pc = target;
  r.ra = ctx->gpr[31];
  r.count = 1;
  r.term = term;
  r.xl = g_table.count(h) != 0;
  g_inv.emplace(h, r);
}

// True when a NUL-terminated record holds a control byte that the game may
// use as an embedded command, which a translated copy would lose.
bool has_control_bytes(const uint8_t* buf, uint32_t n) {
  for (uint32_t i = 0; i < n;) {
    if (i + 1 < n && is_lead(buf[i]) && is_trail(buf[i + 1])) {
      i += 2;
      continue;
    }
    const uint8_t b = buf[i];
    // 0x0A and 0x10 are let through, so a record holding only those controls can still be
    // translated.
    if (b <= 0x1F && b != 0x0A && b != 0x10) return true;
    ++i;
  }
  return false;
}

// Translates the record of one register. `floor` is the lowest byte of the
// copies already placed in this dispatch (0 for none); the new copy goes
// below it so each register keeps its own text.
void translate_register(uint8_t* ram, uint32_t& reg, uint32_t sp, uint64_t h, const uint8_t* buf, uint32_t n,
                        Term rec_term, uint32_t& floor) {
  // The entry is copied under the lock and used after it is released, since a reload may clear the
  // table at any time.
  XlateEntry e;
  {
    std::lock_guard<std::mutex> lk(g_mtx);
    auto it = g_table.find(h);
    if (it == g_table.end()) return;
    e = it->second;
  }
  // Only zero-terminated records get this check, and PSX_XLATE_ALLOW_NUL=1 turns it off.
  if (rec_term == kTermNul && !env_flags().allow_nul && has_control_bytes(buf, n)) return;
  std::vector<uint8_t> enc;
  sj_transcode(e.text, enc);
  if (enc.empty()) return;
  const Term t = e.term != kTermNul ? e.term : rec_term;
  std::vector<uint8_t> out;
  out.reserve(enc.size() + 8);
  // Going byte by byte is enough to find the controls: both bytes of every full-width code are
  // 0x40 or higher, so none can be mistaken for 0x0A, 0x0C or 0x0D.
  for (uint8_t b : enc) {
    if (b == 0x0C) {
      out.push_back(0x30);
      out.push_back(0xFC);
    } else if (b == 0x0D) {
      out.push_back(0x10);
      out.push_back(0xFC);
    } else if (b == 0x0A) {
      // FE FF is the line break of FF FF records. With another terminator the break is dropped,
      // and a text of nothing but breaks then leaves the register as it was.
      if (t == kTermFfff) {
        out.push_back(0xFE);
        out.push_back(0xFF);
      }
    } else {
      out.push_back(b);
    }
  }
  if (out.empty() || out.size() > kRecordMax) return;
  if (sp < 0x80001000u || !in_window(sp - kStackGap)) return;
  const uint32_t len = static_cast<uint32_t>(out.size());
  // Rounded down to 8 bytes. A stack pointer of 0x801FFF00 puts the first copy at 0x801FF600.
  uint32_t y = (sp - kStackGap) & ~7u;
  if (floor) {
    // Room for the text and a two-byte terminator below the previous copy. With floor 0x801FF600
    // and 20 bytes, 0x801FF5EA rounds down to 0x801FF5E8, and the copy ends before the floor.
    y = (floor - len - 2) & ~7u;  // a wrap below the segment leaves the window
    if (!in_window(y)) return;
  }
  if (!in_window(y + len + 2)) return;
  for (uint32_t i = 0; i < len; ++i) ram[(y + i) & 0x1FFFFFu] = out[i];
  if (t == kTermFfff) {
    ram[(y + len) & 0x1FFFFFu] = 0xFF;
    ram[(y + len + 1) & 0x1FFFFFu] = 0xFF;
  } else {
    ram[(y + len) & 0x1FFFFFu] = 0x00;
  }
  // The 33rd copy takes over the oldest slot. Recording the start lets later dispatches recognise
  // this pointer while the slot lasts.
  g_scratch_ring[g_scratch_pos.fetch_add(1) % kScratchSlots].store(y, std::memory_order_relaxed);
  // Only the register changes; the game's original text stays untouched in RAM.
  reg = y;
  floor = y;
  g_hits.fetch_add(1, std::memory_order_relaxed);
}

bool in_scratch_copy(uint32_t a) {
  for (const auto& slot : g_scratch_ring) {
    const uint32_t s = slot.load(std::memory_order_relaxed);
    // Testing a >= s first keeps the unsigned subtraction from wrapping. Pointers into the middle
    // of a copy match as well.
    if (s && a >= s && a - s < kScratchSpan) return true;
  }
  return false;
}

// Full-width codes for ASCII 0x21-0x5F; digits and capitals are mapped
// before the table and keep the full-width space.
constexpr uint16_t kPunct[63] = {
    0x8149, 0x8168, 0x8140, 0x8190, 0x8193, 0x8195, 0x8166, 0x8169, 0x816A, 0x8196, 0x817B, 0x8143, 0x817C,
    0x8144, 0x815E,                                                                                  // 21-2F
    0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140,                  // 30-39
    0x8146, 0x8147, 0x8183, 0x8181, 0x8184, 0x8148, 0x8197,                                          // 3A-40
    0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140,  // 41-4C
    0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140, 0x8140,  // 4D-58
    0x8140, 0x8140,                                                                                  // 59-5A
    0x816D, 0x8140, 0x816E, 0x8140, 0x8151,                                                          // 5B-5F
};
static_assert(sizeof kPunct / sizeof kPunct[0] == 0x5F - 0x21 + 1);

// Maps a code point to its two-byte Shift-JIS full-width form. 'A' (0x41) gives 0x8260, 'a' gives
// 0x8281 and '0' gives 0x824F. Full-width input such as U+FF21 is first folded to 'A'. What has no
// mapping, accented letters included, becomes 0x8140, the full-width space.
uint16_t fullwidth_code(uint32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
  if (c > 0x7E) return 0x8140;
  if (c >= 'A' && c <= 'Z') return static_cast<uint16_t>(0x8200 | (c + 0x1F));
  if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(0x8200 | (c + 0x20));
  if (c >= '0' && c <= '9') return static_cast<uint16_t>(0x8200 | (c + 0x1F));
  if (c >= 0x21 && c <= 0x5F) return kPunct[c - 0x21];
  return 0x8140;
}

// Calls f(code point, bad) for each UTF-8 sequence of `text`; a byte that
// starts no sequence of up to three bytes is one bad character.
template <typename F>
void for_each_char(const std::string& text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b0 = s[i];
    if (b0 < 0x80) {
      f(uint32_t(b0), false);
      i += 1;
    } else if (b0 >= 0xC0 && b0 <= 0xDF && i + 1 < n) {
      f((b0 & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu), false);
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && i + 2 < n) {
      f((b0 & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu), false);
      i += 3;
    } else {
      // A four-byte sequence ends up here once per byte, because its continuation bytes start
      // nothing either, so one emoji becomes four bad characters. A sequence cut off by the end of
      // the text comes here too.
      f(0u, true);
      i += 1;
    }
  }
}

// Whether [a, a + n) lies in the RAM window without running past the end of
// a RAM mirror (where the host array's offsets wrap to the kernel's area).
bool span_in_ram(uint32_t a, uint32_t n) {
  // For example, 4 bytes at 0x801FFFFE are refused, since offset 0x1FFFFE + 4 passes 0x200000. An
  // empty span is refused as well.
  return n && in_window(a) && in_window(a + n - 1) && (a & 0x1FFFFFu) + n <= 0x200000u;
}

// The caller must have checked the span with span_in_ram, because memcmp reads straight from the
// host array.
bool bytes_at(const uint8_t* ram, uint32_t a, const std::vector<uint8_t>& want) {
  return std::memcmp(ram + (a & 0x1FFFFFu), want.data(), want.size()) == 0;
}

// Copies the bytes first, then reports the range, because the bless call is handed a pointer to
// the new contents. bless_len may exceed `n` and is cut at the end of RAM.
void write_and_bless(uint8_t* ram, uint32_t a, const uint8_t* bytes, uint32_t n, uint32_t bless_len) {
  uint8_t* dst = ram + (a & 0x1FFFFFu);
  std::memcpy(dst, bytes, n);
  bless_len = std::min<uint32_t>(bless_len, 0x200000u - (a & 0x1FFFFFu));
  dirty_ram_text_bless(a & 0x1FFFFFFFu, dst, bless_len);
}

// Appends a full-width code in RAM's word form (low byte first).
void push_word(std::vector<uint8_t>& out, uint16_t code) {
  // 0x8260 is stored as 60 82, the reverse of what sj_transcode writes by default.
  out.push_back(static_cast<uint8_t>(code));
  out.push_back(static_cast<uint8_t>(code >> 8));
}

uint16_t word_code(uint32_t c, bool bad) { return bad ? 0x8140 : fullwidth_code(c); }

// Returns how many labels still wait, which the caller stores as the new pending count. Needs
// g_mtx held, as do the two functions like it below.
int32_t apply_glyph_labels(uint8_t* ram) {
  int32_t pending = 0;
  std::vector<uint8_t> out;
  for (GlyphLabel& g : g_glyph_labels) {
    if (g.patched) continue;
    // A mismatch is not an error: the data may not be loaded yet, so the label is tried again on a
    // later pass.
    if (!span_in_ram(g.addr, g.width) || !bytes_at(ram, g.addr, g.src)) {
      ++pending;
      continue;
    }
    // Only whole two-byte codes fit, so a width of 7 gives 6 bytes of room. Longer text is cut.
    // With width 8, "AB" becomes 60 82 61 82 and two full-width spaces, 40 81 40 81.
    const size_t room = g.width & ~1u;
    out.clear();
    for_each_char(g.text, [&](uint32_t c, bool bad) {
      if (out.size() + 2 <= room) push_word(out, word_code(c, bad));
    });
    while (out.size() + 2 <= room) push_word(out, 0x8140);
    if (out.empty()) {
      ++pending;
      continue;
    }
    const uint32_t n = static_cast<uint32_t>(out.size());
    write_and_bless(ram, g.addr, out.data(), n, n);
    g.patched = 1;
  }
  return pending;
}

int32_t apply_msg_inplace(uint8_t* ram) {
  int32_t pending = 0;
  std::vector<uint8_t> out;
  for (MsgInplace& m : g_msg_inplace) {
    if (m.patched) continue;
    const uint32_t src_n = static_cast<uint32_t>(m.src.size());
    // Must equal the number of terminator bytes appended further down, since text_n is found by
    // subtracting it.
    const uint32_t term_n = m.term == kTermFfff ? 2 : m.term == kTermNul ? 1 : 0;
    // The terminator goes right after the source: the whole span must fit.
    if (!span_in_ram(m.ram_addr, src_n + term_n) || !bytes_at(ram, m.ram_addr, m.src)) {
      ++pending;
      continue;
    }
    out.clear();
    // Control characters become two-byte codes here directly, with a line feed giving FE FF
    // whatever the terminator is.
    for_each_char(m.text, [&](uint32_t c, bool bad) {
      if (!bad && c == 0x0A) {
        out.push_back(0xFE);
        out.push_back(0xFF);
      } else if (!bad && c == 0x0C) {
        out.push_back(0x30);
        out.push_back(0xFC);
      } else if (!bad && c == 0x0D) {
        out.push_back(0x10);
        out.push_back(0xFC);
      } else {
        push_word(out, word_code(c, bad));
      }
    });
    while (out.size() > src_n) out.resize(out.size() >= 2 ? out.size() - 2 : 0);
    // Trimming removes two bytes at a time to keep words whole, so a one-byte source leaves
    // nothing. Marking it done stops the pass from trying again.
    if (out.empty()) {
      m.patched = 1;
      continue;
    }
    // Padding covers what is left of the source text: three letters over a 10-byte source give 6
    // bytes of text and 4 of spaces before the terminator. Without a terminator the tail of the
    // source stays as it is.
    if (m.term != kTermNone)
      while (out.size() + 2 <= src_n) push_word(out, 0x8140);
    if (m.term == kTermFfff) {
      out.push_back(0xFF);
      out.push_back(0xFF);
    } else if (m.term == kTermNul) {
      out.push_back(0x00);
    }
    const uint32_t text_n = static_cast<uint32_t>(out.size()) - term_n;
    // The blessed range covers two bytes after the text even when the terminator is shorter than
    // that.
    write_and_bless(ram, m.ram_addr, out.data(), static_cast<uint32_t>(out.size()), text_n + 2);
    m.patched = 1;
  }
  return pending;
}

// Turns a full-width space at a listed address into an FF FF end mark, so the text before it
// becomes a record of its own.
int32_t apply_msg_seps(uint8_t* ram) {
  int32_t pending = 0;
  static const uint8_t kEnd[2] = {0xFF, 0xFF};
  for (MsgSep& sep : g_msg_seps) {
    if (sep.done) continue;
    // The bytes 40 81 are 0x8140 with the low byte first. The span test comes first so that both
    // reads stay inside RAM.
    if (!span_in_ram(sep.addr, 2) || ram_at(ram, sep.addr) != 0x40 || ram_at(ram, sep.addr + 1) != 0x81) {
      ++pending;
      continue;
    }
    write_and_bless(ram, sep.addr, kEnd, 2, 2);
    sep.done = 1;
  }
  return pending;
}

// Takes g_mtx once per table, so the caller must not hold it. Each count is read without the lock
// first, which makes a pass with nothing pending cheap.
void fixed_location_pass() {
  uint8_t* ram = memory_get_ram_ptr();
  if (!ram) return;
  if (g_glyph_pending.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> lk(g_mtx);
    g_glyph_pending.store(apply_glyph_labels(ram));
  }
  if (g_msg_inplace_pending.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> lk(g_mtx);
    g_msg_inplace_pending.store(apply_msg_inplace(ram));
  }
  if (g_msg_sep_pending.load(std::memory_order_relaxed) > 0) {
    std::lock_guard<std::mutex> lk(g_mtx);
    g_msg_sep_pending.store(apply_msg_seps(ram));
  }
}

// Writes every patch whose source pixels are in VRAM; unless `force`, only
// patches lying wholly inside the rectangle (x, y, w, h). The caller holds
// g_mtx. Returns the number written.
int vram_patches_apply_locked(int x, int y, int w, int h, bool force) {
  int written = 0;
  for (VramPatch& p : g_vram_patches) {
    // A patch reaching past the uploaded rectangle is left alone: one at x = 100 with w = 16 needs
    // an upload that extends to at least 116.
    if (!force && (p.x < x || p.y < y || p.x + p.w > x + w || p.y + p.h > y + h)) continue;
    bool match = true;
    for (int r = 0; r < p.h && match; ++r)
      for (int c = 0; c < p.w; ++c)
        if (gr_vram_read(p.x + c, p.y + r) != p.src[static_cast<size_t>(r) * p.w + c]) {
          match = false;
          break;
        }
    // The full rectangle is compared before the first write, so a patch is applied whole or not at
    // all. Afterwards VRAM holds the replacement, and the patch normally matches again only once
    // the game uploads the original anew.
    if (!match) continue;
    for (int r = 0; r < p.h; ++r)
      for (int c = 0; c < p.w; ++c) gr_vram_write(p.x + c, p.y + r, p.repl[static_cast<size_t>(r) * p.w + c]);
    ++p.applied;
    ++written;
  }
  return written;
}

// ---- the report ----

// Pieces written with the room left in a caller's buffer; `total` is the sum
// of the lengths produced, so total >= size means the text was cut.
struct ReportOut {
  char* buf;
  int size;
  long long total = 0;

  int left() const { return total < size ? static_cast<int>(size - total) : 0; }
  // Keeps adding the full length after the buffer is full, so the caller can tell that the text
  // was cut. With size 10 and total 8, a 5-character piece stores one character and a zero, and
  // total becomes 13.
  __attribute__((format(printf, 2, 3))) void put(const char* fmt, ...) {
    const int room = left();
    char dummy;
    va_list ap;
    va_start(ap, fmt);
    // With no room left the output goes to a one-byte dummy, as only the returned length is
    // wanted.
    const int n = std::vsnprintf(room ? buf + total : &dummy, room ? static_cast<size_t>(room) : 1, fmt, ap);
    va_end(ap);
    if (n > 0) total += n;
  }
};

std::string json_escaped(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void report_stats(ReportOut& o) {
  size_t glyph_patched = 0, msg_patched = 0;
  unsigned long long vram_applied = 0;
  for (const GlyphLabel& g : g_glyph_labels) glyph_patched += g.patched != 0;
  for (const MsgInplace& m : g_msg_inplace) msg_patched += m.patched != 0;
  for (const VramPatch& v : g_vram_patches) vram_applied += v.applied;
  o.put("{\"lang\":\"%s\",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,"
        "\"calls\":%llu,\"hits\":%llu,\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,"
        "\"vram_patches\":%zu,\"vram_applied\":%llu,\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,"
        "\"msg_inplace_pending\":%d}",
        json_escaped(g_lang).c_str(), g_apply_armed.load() ? "true" : "false", g_capture_on.load() ? "true" : "false",
        g_table.size(), g_inv.size(), static_cast<unsigned long long>(g_calls.load()),
        static_cast<unsigned long long>(g_hits.load()), g_glyph_labels.size(), glyph_patched, g_glyph_pending.load(),
        g_vram_patches.size(), vram_applied, g_msg_inplace.size(), msg_patched, g_msg_inplace_pending.load());
}

void report_vpatch(ReportOut& o) {
  // This request also acts: while applying is armed it tries every patch on the whole of VRAM
  // before listing them.
  const int now = g_apply_armed.load() ? vram_patches_apply_locked(0, 0, 1024, 512, true) : 0;
  o.put("{\"applied_now\":%d,\"patches\":[", now);
  bool first = true;
  for (const VramPatch& v : g_vram_patches) {
    // One item with its largest numbers is shorter than this margin, so a long list ends early but
    // stays well formed.
    if (o.left() <= 159) break;
    o.put("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", first ? "" : ",", v.x, v.y, v.w, v.h,
          static_cast<unsigned long long>(v.applied));
    first = false;
  }
  o.put("]}");
}

void report_glyphs(ReportOut& o) {
  o.put("[");
  bool first = true;
  for (const GlyphLabel& g : g_glyph_labels) {
    // The label text has no fixed limit. If an item overruns the buffer despite this margin,
    // text_xlate_debug_json answers with an empty list.
    if (o.left() <= 255) break;
    o.put("%s{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":\"%s\"}", first ? "" : ",", g.addr, g.width,
          g.patched ? "true" : "false", json_escaped(g.text).c_str());
    first = false;
  }
  o.put("]");
}

void report_captures(ReportOut& o, bool todo_only) {
  o.put("[");
  bool first = true;
  for (const auto& [hash, r] : g_inv) {
    // Captures that have a translation are passed over before the room check, so they use up none
    // of the buffer.
    if (todo_only && r.xl) continue;
    if (o.left() <= 511) break;
    o.put("%s{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%llu,"
          "\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
          first ? "" : ",", static_cast<unsigned long long>(hash), r.addr, r.pc, r.ra, unsigned(r.len),
          static_cast<unsigned long long>(r.count), r.term == kTermFfff ? "ffff" : "nul", r.xl ? "true" : "false");
    for (uint32_t i = 0; i < r.nbytes && i < sizeof r.bytes; ++i) {
      if (o.left() <= 4) break;
      o.put("%02x", r.bytes[i]);
    }
    o.put("\"}");
    first = false;
  }
  o.put("]");
}

}  // namespace

// A cheap filter on the first byte: ASCII text, Shift-JIS lead bytes and half-width katakana pass;
// zero, control bytes, 0x80, 0xA0 and 0xFD to 0xFF do not.
bool sj_first_byte_textish(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0x81 && b <= 0x9F) || (b >= 0xA1 && b <= 0xFC); }

// Copies the record at `a` into `buf`, which must hold kRecordMax bytes, and gives its length
// without the terminator. On false `buf` may be partly written, but `len` and `term` are
// untouched.
bool sj_read_record(const uint8_t* ram, uint32_t a, uint8_t* buf, uint32_t* len, Term* term) {
  if (!in_window(a) || !sj_first_byte_textish(ram_at(ram, a))) return false;
  uint32_t i = 0, pairs = 0, printable = 0;
  Term t = kTermNul;
  for (;;) {
    const uint32_t p = a + i;
    // Running out of the window ends the record just as a zero byte does.
    if (!in_window(p)) break;
    const uint8_t b = ram_at(ram, p);
    if (b == 0x00) break;
    const bool next_in = in_window(p + 1);
    const uint8_t nb = next_in ? ram_at(ram, p + 1) : 0;
    // A single FF is kept as an ordinary byte; only two in a row end the record.
    if (b == 0xFF && next_in && nb == 0xFF) {
      t = kTermFfff;
      break;
    }
    if (is_lead(b) && next_in && is_trail(nb)) {
      if (i + 1 >= kRecordMax) return false;
      buf[i] = b;
      buf[i + 1] = nb;
      i += 2;
      ++pairs;
      ++printable;
    } else {
      buf[i++] = b;
      if ((b >= 0xA1 && b <= 0xDF) || (b >= 0x20 && b <= 0x7E)) ++printable;
    }
    // Reaching 512 bytes fails even if the terminator comes next, so the longest accepted record
    // is 511 bytes.
    if (i >= kRecordMax) return false;
  }
  // Short runs are likely to be binary data that happens to look like text. "OK" is refused with
  // two printable characters, while "YES" or two double-byte characters pass.
  if (pairs < 2 && printable < 3) return false;
  *len = i;
  *term = t;
  return true;
}

// Decides whether a record looks enough like Japanese text to be worth listing. It limits only the
// capture; translation goes by the hash alone.
bool sj_capture_worthy(const uint8_t* bytes, uint32_t n) {
  if (n <= 3) return false;
  uint32_t pairs = 0, jp_chars = 0, jp_bytes = 0, kana = 0;
  for (uint32_t i = 0; i + 1 < n;) {
    const uint8_t b = bytes[i], t = bytes[i + 1];
    if (!is_lead(b) || !is_trail(t)) {
      ++i;
      continue;
    }
    ++pairs;
    // Lead bytes of symbols, kana and kanji. The pairs outside these ranges count against the text
    // in the ratio below.
    if ((b >= 0x81 && b <= 0x83) || (b >= 0x88 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA)) {
      ++jp_chars;
      jp_bytes += 2;
    }
    if (b == 0x83 || (b == 0x82 && t > 0x4E)) ++kana;
    i += 2;
  }
  // Needs two kana, four fifths of the pairs in the Japanese ranges and half of the bytes in such
  // pairs. Five pairs in 10 bytes with four in range just pass: 4 * 5 = 5 * 4, and 8 * 2 >= 10.
  return kana >= 2 && jp_chars * 5 >= pairs * 4 && jp_bytes * 2 >= n;
}

// Appends to `out` without clearing it. Each character gives two bytes, high byte first unless
// PSX_XLATE_LE=1 swaps them.
void sj_transcode(const std::string& text, std::vector<uint8_t>& out) {
  const bool le = env_flags().le;
  for_each_char(text, [&](uint32_t c, bool bad) {
    // These controls stay single bytes because their final form depends on the terminator, which
    // translate_register knows.
    if (!bad && (c == 0x0A || c == 0x0C || c == 0x0D)) {
      out.push_back(static_cast<uint8_t>(c));
      return;
    }
    const uint16_t code = bad ? 0x8140 : fullwidth_code(c);
    const uint8_t hi = static_cast<uint8_t>(code >> 8), lo = static_cast<uint8_t>(code);
    out.push_back(le ? lo : hi);
    out.push_back(le ? hi : lo);
  });
}

void text_xlate_on_dispatch_armed(CPUState* ctx, uint32_t target) {
  const bool capture = g_capture_on.load(std::memory_order_relaxed);
  const bool apply = g_apply_armed.load(std::memory_order_relaxed);
  if (!capture && !apply) return;
  uint8_t* ram = memory_get_ram_ptr();
  if (!ram) return;
  const uint64_t call = g_calls.fetch_add(1, std::memory_order_relaxed);
  // The fixed addresses are checked on the first call and every 512th after it, which spares the
  // other dispatches the byte comparisons.
  if (apply && call % 512 == 0) fixed_location_pass();
  const uint32_t sp = ctx->gpr[29];
  uint32_t floor = 0;
  uint8_t buf[kRecordMax];
  // Registers 4 to 7 carry the first four arguments in the MIPS calling convention. `floor` lives
  // across the loop so that two translated arguments get separate copies.
  for (int r = 4; r <= 7; ++r) {
    const uint32_t a = ctx->gpr[r];
    if (!in_window(a) || !sj_first_byte_textish(ram_at(ram, a))) continue;
    // Without this, a translated string passed on to another function would be captured or looked
    // up as if it were game text.
    if (in_scratch_copy(a)) continue;
    uint32_t n = 0;
    Term term = kTermNul;
    if (!sj_read_record(ram, a, buf, &n, &term)) continue;
    const uint64_t h = psx_fnv1a64(buf, n);
    // Capture wants the start of a record and Japanese-looking text. Translation below needs
    // neither, because a hash found in the table is enough.
    if (capture && at_boundary(ram, a) && sj_capture_worthy(buf, n)) capture_record(ctx, target, a, h, buf, n, term);
    if (apply) translate_register(ram, ctx->gpr[r], sp, h, buf, n, term, floor);
  }
}

void text_xlate_vram_upload(int x, int y, int w, int h) {
  // Both flags are read without the lock, so uploads cost little when there is nothing to patch.
  if (g_vram_patch_n.load(std::memory_order_relaxed) <= 0 || !g_apply_armed.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lk(g_mtx);
  vram_patches_apply_locked(x, y, w, h, false);
}

int text_xlate_debug_json(const char* what, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const std::string req = what ? what : "stats";
  std::lock_guard<std::mutex> lk(g_mtx);
  ReportOut o{buf, size};
  buf[0] = 0;
  bool object = true;
  if (req == "reload") {
    // The tables are rebuilt from disk, so each label and message counts as unpatched again.
    load_tables_locked();
    o.put("{\"reloaded\":true,\"entries\":%zu}", g_table.size());
  } else if (req == "stats") {
    report_stats(o);
  } else if (req == "vpatch") {
    report_vpatch(o);
  } else if (req == "glyph") {
    object = false;
    report_glyphs(o);
  } else {
    object = false;
    report_captures(o, req == "todo");
  }
  if (o.total < size) return static_cast<int>(o.total);
  // The caller embeds the text as a JSON value: a cut report becomes the
  // empty object or list instead of half of one.
  if (size < 3) {
    // "{}" or "[]" needs three bytes with its final zero, so a smaller buffer gets the empty
    // string.
    buf[0] = 0;
    return 0;
  }
  std::memcpy(buf, object ? "{}" : "[]", 3);
  return 2;
}

void text_xlate_init(const char* base_dir, const char* default_lang) {
  std::lock_guard<std::mutex> lk(g_mtx);
  // PSX_LANG wins over the caller's default; with neither, the current language stays.
  if (const char* env = env_lang())
    g_lang = env;
  else if (default_lang && *default_lang)
    g_lang = default_lang;
  if (base_dir && *base_dir) g_dir = (fs::path(base_dir) / "translations").string();
  if (const char* cap = std::getenv("PSX_XLATE_CAPTURE")) {
    // A value starting with anything but 0 or 1 leaves the capture setting unchanged.
    if (cap[0] == '0') g_capture_on.store(false);
    if (cap[0] == '1') g_capture_on.store(true);
  }
  load_tables_locked();
}

void text_xlate_set_language(const char* lang) {
  const char* env = env_lang();
  // PSX_LANG overrides the request here too. A null language becomes "", which turns applying off.
  const std::string next = env ? env : lang ? lang : "";
  std::lock_guard<std::mutex> lk(g_mtx);
  // Leaving here when nothing changes avoids a reload, which would drop the patched marks and
  // counts.
  if (next == g_lang) return;
  g_lang = next;
  load_tables_locked();
}

std::string text_xlate_language() {
  std::lock_guard<std::mutex> lk(g_mtx);
  return g_lang;
}

TextXlateStats text_xlate_stats() {
  std::lock_guard<std::mutex> lk(g_mtx);
  return TextXlateStats{g_table.size(), g_glyph_labels.size(), g_vram_patches.size(), g_msg_inplace.size(),
                        g_msg_seps.size(),  g_inv.size(),          g_calls.load(),         g_hits.load(),
                        g_apply_armed.load(), g_capture_on.load()};
}

// `out` must not be null; it is written only when the hash is found.
bool text_xlate_inventory_find(uint64_t hash, CaptureRecord* out) {
  std::lock_guard<std::mutex> lk(g_mtx);
  auto it = g_inv.find(hash);
  if (it == g_inv.end()) return false;
  *out = it->second;
  return true;
}

void text_xlate_set_capture(bool on) { g_capture_on.store(on); }

void text_xlate_reset_for_test() {
  std::lock_guard<std::mutex> lk(g_mtx);
  g_dir.clear();
  g_lang = "en";
  g_capture_on.store(false);
  g_inv.clear();
  // With the folder cleared above, this empties the tables and disarms applying instead of reading
  // files.
  load_tables_locked();
  g_calls.store(0);
  g_hits.store(0);
  for (auto& s : g_scratch_ring) s.store(0);
  g_scratch_pos.store(0);
  // Makes the next use read the environment again, so a test can change the flags between runs.
  s_env_state.store(0);
}

// From here on, VRAM uploads reported through the GPU hook table reach the patches.
void text_xlate_install_console_hooks() { g_gpu_hooks.vram_uploaded = text_xlate_vram_upload; }
