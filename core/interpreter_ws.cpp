// The interpreter's widescreen hooks. See core/interpreter_ws.h.
#include "core/interpreter_ws.h"

#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/interpreter.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/ws_view_cone.h"

// Gives interpreted MIPS instructions the engine's widescreen values. Each interp_ws hook takes a
// pc and its operands, asks the table behind g_psx_ws_engine whether a substitution applies there,
// and otherwise falls back to the plain result. Backdrop and screen-cull sites are also found by
// code shape: RAM around the pc is copied to one shared window, scanned, and the answer cached
// until the code changes. Window and caches are static and unlocked, so calls must not overlap.
// The table below is filled by position and many neighbours share a signature, so its order must
// follow PsxWsEngine exactly.
const PsxWsEngine g_psx_ws_engine_default = {
    psx_ws_backdrop_preload,
    psx_ws_backdrop_value,
    psx_ws_backdrop_ring_note,
    psx_ws_angle_site,
    psx_ws_is_cull_bias_site,
    psx_ws_activation_margin,
    psx_ws_aspect_cone_site,
    psx_ws_cull_keep_site,
    psx_ws_is_cull_depth_site,
    psx_ws_depth_bound,
    psx_ws_is_cull_slti_lower_site,
    psx_ws_cull_slti_lower,
    psx_ws_is_cull_slti_site,
    psx_ws_auto_cull_on,
    psx_ws_is_cull_w_imm,
    psx_ws_cull_slti,
    psx_ws_is_cull_vxrange_site,
    psx_ws_cull_vxrange,
    psx_ws_is_cull_range_site,
    psx_ws_cull_sltiu,
    psx_ws_is_signed_x_bound_site,
    psx_ws_player_x_bound,
    psx_ws_is_cull_negsub_site,
    psx_ws_x_margin,
    psx_ws_is_cull_plane_nx_site,
    psx_ws_plane_nx,
    psx_ws_is_cull_xclip_load_site,
    psx_ws_xclip_bound,
    psx_ws_is_backdrop_site,
    psx_ws_backdrop_x,
    psx_ws_func_has_screen_cull,
    psx_ws_cull_bltz_at,
    psx_ws_cull_bltz,
};

// The cull caches hold answers computed by the engine in place at scan time, so call
// ws_site_caches_clear after pointing this elsewhere.
const PsxWsEngine* g_psx_ws_engine = &g_psx_ws_engine_default;
uint64_t g_ws_site_scans = 0;

namespace {

// One cached scan answer. pc, gen and word form the key; magnitude carries data for backdrop sites
// and is 0 in the two cull caches.
struct SiteCacheEntry {
  uint32_t pc;
  uint32_t gen;
  uint32_t word;
  uint16_t magnitude;
  uint8_t result;
  // Without this flag a zeroed entry would match pc 0 at generation 0 holding a zero word, which
  // is a NOP.
  uint8_t valid;
};

// Three separate caches, because the same pc can have a different answer to each question.
SiteCacheEntry s_ws_backdrop_cache[kWsSiteCacheSize];
SiteCacheEntry s_ws_bltz_cache[kWsSiteCacheSize];
SiteCacheEntry s_ws_cull_cache[kWsSiteCacheSize];

// The largest window asked for: 512 bytes before the pc, its own word and 516 bytes after, so (512
// + 516) / 4 + 1 = 258 words.
constexpr int kWindowWords = 258;
// Holds the latest copy_window result only; the next scan of either kind overwrites it.
uint32_t s_ws_window[kWindowWords];

// Function codes of instructions whose opcode field is 0.
constexpr uint32_t kSpecialMult = 0x18, kSpecialMfhi = 0x10, kSpecialSra = 0x03;
constexpr uint32_t kSpecialAddu = 0x21, kSpecialSubu = 0x23, kSpecialOr = 0x25;
constexpr int kMaxBackdropSites = 32;

// Instruction fields by bit position. For example 0x3C016666 (LUI) gives op 0x0F, rt 1 and a low
// half of 0x6666.
inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t funct_of(uint32_t w) { return w & 63u; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31u; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31u; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31u; }
inline bool is_special(uint32_t w, uint32_t f) { return op_of(w) == 0 && funct_of(w) == f; }

// The physical RAM offset of pc, or false when pc is not in RAM.
inline bool ram_offset(uint32_t pc, uint32_t* phys) {
  // Drops the segment bits, so 0x80012344 and 0xA0012344 both become 0x00012344.
  const uint32_t p = pc & 0x1FFFFFFFu;
  if (p >= kWsRamEnd) return false;
  *phys = p & ~3u;
  return true;
}

// Copies the words from `before` bytes below phys to `after` bytes above it
// (both ends included) into the window buffer, clamped to RAM; returns the
// count and the first word's address.
int copy_window(uint32_t phys, uint32_t before, uint32_t after, uint32_t* start) {
  // Clamped instead of wrapping below zero. The pc is then not in the middle of the window: phys
  // 0x100 with 512 bytes either side starts at 0, puts the pc at index 64 and yields 193 words.
  const uint32_t lo = phys >= before ? phys - before : 0;
  // The upper end is inclusive, so the clamp is the last word of RAM, not its end.
  const uint32_t hi = phys + after < kWsRamEnd ? phys + after : kWsRamEnd - 4;
  int n = 0;
  for (uint32_t a = lo; a <= hi && n < kWindowWords; a += 4) s_ws_window[n++] = fetch_word(a);
  *start = lo;
  return n;
}

// The entry for pc when it is still good for the word now in RAM; otherwise
// the entry to overwrite, with `hit` false.
SiteCacheEntry& cache_lookup(SiteCacheEntry* cache, uint32_t pc, uint32_t word, bool* hit) {
  // The mask needs a power-of-two cache size. Two pcs 32 KiB apart share a slot and evict each
  // other, as do two segment mirrors of one address, because the key is the unmasked pc.
  SiteCacheEntry& e = cache[(pc >> 2) & (kWsSiteCacheSize - 1)];
  *hit = e.valid && e.pc == pc && e.gen == g_dirty_ram_code_gen && e.word == word;
  return e;
}

// Stores the generation current at the time of the scan. A later bump makes the entry stale even
// if the word at pc is unchanged, which covers edits elsewhere in the scanned window.
void cache_fill(SiteCacheEntry& e, uint32_t pc, uint32_t word, uint8_t result, uint16_t magnitude) {
  e = {pc, g_dirty_ram_code_gen, word, magnitude, result, 1};
}

struct BackdropSite {
  uint32_t address;
  uint8_t kind;
  uint16_t magnitude;
};

// Among the up to 32 words before k: LUI h, 0x6666; ORI h, h, 0x6667; and an
// LH/LHU into o with offset 0x176.
bool reciprocal_pattern_before(const uint32_t* w, int k, uint32_t h, uint32_t o) {
  // The three words may come in any order; finding each once within reach is enough.
  bool lui = false, ori = false, lh = false;
  for (int i = k - 1; i >= 0 && i >= k - 32; --i) {
    const uint32_t x = w[i];
    const uint32_t op = op_of(x);
    const uint32_t imm = x & 0xFFFFu;
    if (op == 0x0F && rt_of(x) == h && imm == 0x6666) lui = true;
    if (op == 0x0D && rs_of(x) == h && rt_of(x) == h && imm == 0x6667) ori = true;
    // LH is 0x21 and LHU 0x25. The base register is not compared, only the destination and the
    // offset.
    if ((op == 0x21 || op == 0x25) && rt_of(x) == o && imm == 0x0176) lh = true;
  }
  return lui && ori && lh;
}

// The first entry for an address wins, so a site reached from two multiplies keeps its first kind
// and magnitude. Once the list is full, further sites are dropped.
void add_site(BackdropSite* sites, int* n, uint32_t address, uint8_t kind, uint16_t magnitude) {
  for (int i = 0; i < *n; ++i)
    if (sites[i].address == address) return;
  if (*n < kMaxBackdropSites) sites[(*n)++] = {address, kind, magnitude};
}

// The move and adjustment sites in the up to 8 words after the SRA at s whose
// result register is v.
void backdrop_site_search(const uint32_t* w, int count, uint32_t start, int s, uint32_t v, BackdropSite* sites,
                          int* n) {
  bool have_move = false, have_adjust = false;
  uint32_t move_at = 0, adjust_at = 0, f = 0;
  int32_t m = 0;
  // Stops as soon as both halves are found, since one edge pair needs exactly one move and one
  // adjustment.
  for (int i = s + 1; i < count && i <= s + 8 && !(have_move && have_adjust); ++i) {
    const uint32_t x = w[i];
    const uint32_t op = op_of(x);
    if (op == 0) {
      const uint32_t fn = funct_of(x), rs = rs_of(x), rt = rt_of(x);
      // A move is an ADDU or OR with exactly one operand being register 0; rs | rt is then the
      // number of the other register.
      if ((fn == kSpecialAddu || fn == kSpecialOr) && ((rs == 0) != (rt == 0))) {
        if ((rs | rt) == v && !have_move) {
          have_move = true;
          move_at = start + 4u * uint32_t(i);
          f = rd_of(x);
        }
      } else if ((fn == kSpecialAddu || fn == kSpecialSubu) && (rs == v || rt == v)) {
        // The value was combined with another register, so the search follows it into the result
        // register.
        v = rd_of(x);
      }
    } else if ((op == 0x08 || op == 0x09) && !have_adjust) {
      const uint32_t rs = rs_of(x);
      // The adjustment may start from the value itself or from the copy the move made.
      if (rs == v || (have_move && rs == f)) {
        have_adjust = true;
        adjust_at = start + 4u * uint32_t(i);
        m = int32_t(int16_t(x & 0xFFFFu));
      }
    }
  }
  // The sign of the adjustment tells the edges apart, so a zero immediate says nothing and neither
  // site is recorded.
  if (!have_move || !have_adjust || m == 0) return;
  // An adjustment of -16 makes the move kind 2 and the adjustment kind 1; +16 makes them 1 and 2.
  // Both sites get magnitude 16.
  const uint8_t move_kind = m < 0 ? 2 : 1;
  // The negation is done in 32 bits, so -32768 becomes 32768 and still fits the unsigned 16-bit
  // field.
  const auto magnitude = uint16_t(m < 0 ? -m : m);
  add_site(sites, n, move_at, move_kind, magnitude);
  add_site(sites, n, adjust_at, uint8_t(3 - move_kind), magnitude);
}

}  // namespace

// The backdrop pattern detector over the window buffer: a reciprocal-of-ten
// multiply (LUI 0x6666 / ORI 0x6667 against a halfword loaded from 0x176)
// whose high word, shifted right by 5, feeds a move and an edge adjustment.
// Returns the kind of the site at pc_phys (0 none) and its magnitude.
int psx_ws_backdrop_kind_at(int count, uint32_t window_start, uint32_t pc_phys, uint32_t* out_magnitude) {
  BackdropSite sites[kMaxBackdropSites];
  int n = 0;
  const uint32_t* w = s_ws_window;
  // Examines every multiply in the window, because the pc asked about may be the move or the
  // adjustment well after its multiply.
  for (int k = 0; k < count; ++k) {
    if (!is_special(w[k], kSpecialMult)) continue;
    const uint32_t rs = rs_of(w[k]), rt = rt_of(w[k]);
    if (rs == rt) continue;
    // MULT operands commute, so either register may hold the constant.
    if (!reciprocal_pattern_before(w, k, rs, rt) && !reciprocal_pattern_before(w, k, rt, rs)) continue;
    bool have_t = false;
    uint32_t t = 0;
    for (int i = k + 1; i < count && i <= k + 16; ++i) {
      const uint32_t x = w[i];
      const uint32_t op = op_of(x);
      // Opcodes 1 to 7 are branches and jumps. Past one the words need not run in sequence, so the
      // search for this multiply ends.
      if (op >= 1 && op <= 7) break;
      if (op != 0) continue;
      const uint32_t fn = funct_of(x);
      // JR and JALR end the straight run in the same way.
      if (fn == 0x08 || fn == 0x09) break;
      if (fn == kSpecialMfhi) {
        have_t = true;
        t = rd_of(x);
      } else if (fn == kSpecialSra && have_t && rt_of(x) == t && ((x >> 6) & 31u) == 5) {
        // 0x66666667 is about 2^34 / 10, so the high word shifted right by 5 is the operand
        // divided by 80: 800 leaves 320 in the high word and 10 after the shift.
        backdrop_site_search(w, count, window_start, i, rd_of(x), sites, &n);
        break;
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    if (sites[i].address != pc_phys) continue;
    if (out_magnitude) *out_magnitude = sites[i].magnitude;
    return sites[i].kind;
  }
  if (out_magnitude) *out_magnitude = 0;
  return 0;
}

int ws_backdrop_kind(uint32_t pc, uint32_t* magnitude) {
  uint32_t phys;
  // Leaves magnitude unwritten outside RAM, so callers preset it.
  if (!ram_offset(pc, &phys)) return 0;
  const uint32_t word = fetch_word(phys);
  bool hit;
  SiteCacheEntry& e = cache_lookup(s_ws_backdrop_cache, pc, word, &hit);
  if (!hit) {
    ++g_ws_site_scans;
    uint32_t start;
    const int n = copy_window(phys, 512, 516, &start);
    uint32_t mag = 0;
    const int kind = psx_ws_backdrop_kind_at(n, start, phys, &mag);
    cache_fill(e, pc, word, uint8_t(kind), uint16_t(mag));
  }
  if (magnitude) *magnitude = e.magnitude;
  return e.result;
}

// The answer concerns the surrounding code but is stored per pc, so neighbouring instructions each
// cost a scan of their own.
int ws_cull_site(uint32_t pc) {
  uint32_t phys;
  if (!ram_offset(pc, &phys)) return 0;
  const uint32_t word = fetch_word(phys);
  bool hit;
  SiteCacheEntry& e = cache_lookup(s_ws_cull_cache, pc, word, &hit);
  if (!hit) {
    ++g_ws_site_scans;
    uint32_t start;
    const int n = copy_window(phys, 512, 512, &start);
    cache_fill(e, pc, word, g_psx_ws_engine->func_has_screen_cull(s_ws_window, n) ? 1 : 0, 0);
  }
  return e.result;
}

namespace {

// The BLTZ screen-cull test: the function culls against the screen, and the
// BLTZ itself is a left-edge cull.
int ws_bltz_cull_site(uint32_t pc) {
  uint32_t phys;
  if (!ram_offset(pc, &phys)) return 0;
  const uint32_t word = fetch_word(phys);
  bool hit;
  SiteCacheEntry& e = cache_lookup(s_ws_bltz_cache, pc, word, &hit);
  if (!hit) {
    ++g_ws_site_scans;
    uint32_t start;
    const int n = copy_window(phys, 512, 512, &start);
    // Computed from the real start, as the window is cut short near the bottom of RAM.
    const int index = int((phys - start) >> 2);
    const PsxWsEngine& ws = *g_psx_ws_engine;
    const bool cull = ws.func_has_screen_cull(s_ws_window, n) && ws.cull_bltz_at(s_ws_window, n, index);
    cache_fill(e, pc, word, cull ? 1 : 0, 0);
  }
  return e.result;
}

// The backdrop substitution at a site of kind `kind`: the edge value moved
// by the engine into `dest`, and the engine's bookkeeping of the span.
void backdrop_substitute(CPUState* ctx, uint32_t pc, int kind, uint32_t magnitude, uint32_t value, uint32_t dest) {
  const PsxWsEngine& ws = *g_psx_ws_engine;
  uint32_t* const r = ctx->gpr;
  // Raised before the engine is called and not lowered here.
  g_ws_bd_from_interp = 1;
  const auto fin = uint32_t(ws.backdrop_value(int32_t(value), kind == 2, int32_t(magnitude)));
  // Register 0 must stay zero. The registers below are read after this write, so they show the new
  // value if dest is one of them.
  if (dest) r[dest] = fin;
  const int32_t a = int16_t(r[23] & 0xFFFFu);
  // The upper half of this word is the signed halfword at 0x1F800176, matching the 0x176 offset
  // the detector looks for.
  const int32_t s = int32_t(ctx->read32(0x1F800174u)) >> 16;
  const uint32_t b_addr = r[16] + 3;
  // Picks one byte out of an aligned read: an address ending in binary 11 shifts the word right by
  // 24.
  const int32_t b = int32_t((ctx->read32(b_addr & ~3u) >> (8 * (b_addr & 3u))) & 0xFFu);
  ws.backdrop_ring_note(pc, kind, int32_t(magnitude), int32_t(value), int32_t(fin), a, s, b, r[20], r[16]);
  // Outside 1 to 256 the table entry is not read and the previously stored span stays in place.
  if (a >= 1 && a <= 256) {
    g_ws_backdrop_lo = r[20];
    g_ws_backdrop_hi = r[20] + ctx->read32(r[20] + 4u * uint32_t(a)) + 0x400u;
  }
}

bool backdrop_hook(CPUState* ctx, uint32_t pc, uint32_t value, uint32_t dest) {
  // Asked first, so with the feature off no window is scanned.
  if (!g_psx_ws_engine->backdrop_preload()) return false;
  uint32_t magnitude = 0;
  const int kind = ws_backdrop_kind(pc, &magnitude);
  if (kind == 0) return false;
  backdrop_substitute(ctx, pc, kind, magnitude, value, dest);
  return true;
}

}  // namespace

// The first match wins: backdrop, then angle, then cull bias. On false no register has been
// changed and the caller executes the instruction itself.
bool interp_ws_addi(CPUState* ctx, uint32_t pc, uint32_t insn) {
  const PsxWsEngine& ws = *g_psx_ws_engine;
  uint32_t* const r = ctx->gpr;
  const uint32_t rt = rt_of(insn);
  const uint32_t plain = r[rs_of(insn)] + uint32_t(int32_t(int16_t(insn & 0xFFFFu)));
  if (backdrop_hook(ctx, pc, plain, rt)) return true;
  int32_t out = int32_t(plain);
  if (ws.angle_site(pc, insn, &out)) {
    if (rt) r[rt] = uint32_t(out);
    return true;
  }
  if (ws.is_cull_bias_site(pc)) {
    if (rt) r[rt] = plain + ws.activation_margin();
    return true;
  }
  return false;
}

bool interp_ws_special(CPUState* ctx, uint32_t pc, uint32_t insn) {
  const PsxWsEngine& ws = *g_psx_ws_engine;
  uint32_t* const r = ctx->gpr;
  const uint32_t rs = rs_of(insn), rt = rt_of(insn), rd = rd_of(insn);
  uint32_t out;
  switch (funct_of(insn)) {
    case kSpecialAddu:
    case kSpecialOr: {
      // Only a move (exactly one operand register 0) can be a backdrop site.
      if ((rs == 0) == (rt == 0)) return false;
      // The moved value is in whichever operand is not register 0.
      return backdrop_hook(ctx, pc, rt ? r[rt] : r[rs], rd);
    }
    case 0x22:
    case kSpecialSubu:
      // Only a negation (rs is register 0) can be such a site.
      if (rs != 0 || !ws.is_cull_negsub_site(pc)) return false;
      // Negates value plus margin: with margin 40, a value of 100 gives -140 rather than -100. The
      // 64-bit sum avoids signed overflow before the result is cut to 32 bits.
      if (rd) r[rd] = uint32_t(-(int64_t(ws.x_margin()) + int32_t(r[rt])));
      return true;
    case 0x2A: {
      const uint32_t plain = int32_t(r[rs]) < int32_t(r[rt]) ? 1u : 0u;
      out = plain;
      // The cone is asked first; the keep test runs only when the cone declines.
      if (!ws.aspect_cone_site(ctx, pc, insn, plain, &out) && !ws.cull_keep_site(pc, insn, plain, &out)) return false;
      if (rd) r[rd] = out;
      return true;
    }
    case 0x2B: {
      const uint32_t plain = r[rs] < r[rt] ? 1u : 0u;
      out = plain;
      if (!ws.cull_keep_site(pc, insn, plain, &out)) return false;
      if (rd) r[rd] = out;
      return true;
    }
    default: return false;
  }
}

// The compare predicates get the immediate sign-extended, as SLTI and SLTIU
// use it, so that with no margin a widened compare is exactly the plain one
// even for an immediate with bit 15 set; the screen-width membership test
// takes the immediate's 16 bits, as the screen-cull detector does.
uint32_t interp_ws_slti(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t plain) {
  const PsxWsEngine& ws = *g_psx_ws_engine;
  const int32_t value = int32_t(ctx->gpr[rs_of(insn)]);
  const int32_t simm = int16_t(insn & 0xFFFFu);
  const uint32_t uimm = insn & 0xFFFFu;
  uint32_t out = plain;
  if (ws.aspect_cone_site(ctx, pc, insn, plain, &out)) return out;
  if (ws.cull_keep_site(pc, insn, plain, &out)) return out;
  if (ws.is_cull_depth_site(pc)) return value < ws.depth_bound(simm) ? 1u : 0u;
  if (ws.is_cull_slti_lower_site(pc)) return uint32_t(ws.cull_slti_lower(value, uimm));
  // A registered site needs no scan. The automatic route tests the switch and the immediate first,
  // so that ws_cull_site runs last and seldom.
  if (ws.is_cull_slti_site(pc) || (ws.auto_cull_on() && ws.is_cull_w_imm(int32_t(uimm)) && ws_cull_site(pc)))
    return uint32_t(ws.cull_slti(value, simm));
  return plain;
}

uint32_t interp_ws_sltiu(uint32_t pc, uint32_t insn, uint32_t rs_value, uint32_t plain) {
  const PsxWsEngine& ws = *g_psx_ws_engine;
  const int32_t simm = int16_t(insn & 0xFFFFu);
  const uint32_t uimm = insn & 0xFFFFu;
  uint32_t out = plain;
  if (ws.cull_keep_site(pc, insn, plain, &out)) return out;
  if (ws.is_cull_depth_site(pc)) return rs_value < uint32_t(ws.depth_bound(simm)) ? 1u : 0u;
  if (ws.is_cull_vxrange_site(pc)) return uint32_t(ws.cull_vxrange(int32_t(rs_value), int32_t(uimm)));
  // Pairs with the cull-bias add in interp_ws_addi: the bias grows by one margin and the width by
  // two, widening both ends equally. With margin 50, x + 32 < 384 becomes x + 82 < 484, so x may
  // run from -82 to 401 instead of -32 to 351.
  if (ws.is_cull_range_site(pc)) return rs_value < uint32_t(simm) + 2u * ws.activation_margin() ? 1u : 0u;
  if (ws.auto_cull_on() && ws.is_cull_w_imm(int32_t(uimm)) && ws_cull_site(pc))
    return uint32_t(ws.cull_sltiu(int32_t(rs_value), uint32_t(simm)));
  return plain;
}

uint32_t interp_ws_lui(uint32_t pc, uint32_t insn, uint32_t plain) {
  const PsxWsEngine& ws = *g_psx_ws_engine;
  if (!ws.is_signed_x_bound_site(pc, insn)) return plain;
  return ws.player_x_bound(int32_t(plain));
}

uint32_t interp_ws_lw(uint32_t pc, uint32_t loaded) {
  const PsxWsEngine& ws = *g_psx_ws_engine;
  // The two site kinds are exclusive here: a pc registered as both gets the plane value.
  if (ws.is_cull_plane_nx_site(pc)) return ws.plane_nx(int32_t(loaded));
  if (ws.is_cull_xclip_load_site(pc)) return ws.xclip_bound(int32_t(loaded));
  return loaded;
}

uint32_t interp_ws_sh(uint32_t pc, uint32_t value) {
  const PsxWsEngine& ws = *g_psx_ws_engine;
  if (!ws.is_backdrop_site(pc)) return value;
  // The stored half is sign-extended for the engine (0xFFF0 goes in as -16) and the result is cut
  // back to 16 bits.
  return uint32_t(ws.backdrop_x(int16_t(value & 0xFFFFu))) & 0xFFFFu;
}

bool interp_ws_bltz(uint32_t pc, uint32_t rs_value, bool plain_taken) {
  const PsxWsEngine& ws = *g_psx_ws_engine;
  // At a cull site the engine's verdict replaces plain_taken entirely.
  if (!ws.auto_cull_on() || !ws_bltz_cull_site(pc)) return plain_taken;
  return ws.cull_bltz(int32_t(rs_value)) != 0;
}

// Zeroing clears the valid flags. g_ws_site_scans keeps counting.
void ws_site_caches_clear() {
  std::memset(s_ws_backdrop_cache, 0, sizeof s_ws_backdrop_cache);
  std::memset(s_ws_bltz_cache, 0, sizeof s_ws_bltz_cache);
  std::memset(s_ws_cull_cache, 0, sizeof s_ws_cull_cache);
}
