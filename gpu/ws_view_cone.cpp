/*
 * Decides whether an object stays visible once the view cone is opened for a wider picture, and
 * widens view angles by the same factor. gpu_ws_set_aspect_cone loads the site table first and
 * resets all counters and hysteresis. An instruction matched by psx_ws_aspect_cone_site has its
 * registers read and passed to psx_ws_aspect_cone_result, which tries successively larger cones
 * and stops at the first that holds the object. The answer is remembered per site and object, so
 * the next call can treat an object near the edge leniently. Angles take a separate path that ends
 * in psx_ws_widen_angle_q12 and shares only the margin.
 */
#include "gpu/ws_view_cone.h"

#include <cmath>
#include <cstring>

#include "core/cpu_state.h"
#include "core/memory.h"
#include "gpu/gpu_ws.h"

WsAspectConeSite ws_aspect_cone_sites[kWsConeSiteCap];
int32_t ws_aspect_cone_n = 0;
uint32_t ws_aspect_cone_forward_addr = 0;
uint32_t ws_aspect_cone_object_type_offset = 0;
int32_t ws_aspect_cone_hysteresis_pixels = 0;
int32_t ws_aspect_cone_queue_reserve = 0;
// Entries with the same index in these three arrays describe one queue. A count address or
// capacity of 0 means that queue sets no limit.
uint32_t ws_aspect_cone_queue_count_addrs[3];
int32_t ws_aspect_cone_queue_capacities[3];
uint32_t ws_aspect_cone_queue_type_masks[3];
WsAspectConeState ws_aspect_cone_state[kWsConeStateSlots];
// Set by each widened decision and reset by clear_state, so the table is wiped once when widening
// stops and not on every later call.
int32_t ws_aspect_cone_wide_latched = 0;
uint64_t ws_aspect_cone_calls = 0;
uint64_t ws_aspect_cone_43_identity = 0;
uint64_t ws_aspect_cone_vanilla_keep = 0;
uint64_t ws_aspect_cone_visible_keep = 0;
uint64_t ws_aspect_cone_guard_keep = 0;
uint64_t ws_aspect_cone_hysteresis_keep = 0;
uint64_t ws_aspect_cone_outside_reject = 0;
uint64_t ws_aspect_cone_queue_reject = 0;
uint32_t ws_aspect_cone_queue_highwater[3];

namespace {

// Drops the top three address bits, so the cached and uncached views of one location compare
// equal: 0x80012340 and 0xA0012340 both become 0x00012340.
constexpr uint32_t kPhysMask = 0x1FFFFFFF;
constexpr double kPi = 3.14159265358979323846;

// The counters a decision can land in; each has a global and a per-site copy.
enum Outcome { kIdentity43, kVanillaKeep, kVisibleKeep, kGuardKeep, kHysteresisKeep, kOutsideReject, kQueueReject };

// Each decision passes through here exactly once, so the seven outcomes add up to the calls
// counter, both globally and per site.
void count(WsAspectConeSite& site, Outcome o) {
  switch (o) {
    case kIdentity43:
      ++ws_aspect_cone_43_identity;
      ++site.identity_43;
      break;
    case kVanillaKeep:
      ++ws_aspect_cone_vanilla_keep;
      ++site.vanilla_keep;
      break;
    case kVisibleKeep:
      ++ws_aspect_cone_visible_keep;
      ++site.visible_keep;
      break;
    case kGuardKeep:
      ++ws_aspect_cone_guard_keep;
      ++site.guard_keep;
      break;
    case kHysteresisKeep:
      ++ws_aspect_cone_hysteresis_keep;
      ++site.hysteresis_keep;
      break;
    case kOutsideReject:
      ++ws_aspect_cone_outside_reject;
      ++site.outside_reject;
      break;
    case kQueueReject:
      ++ws_aspect_cone_queue_reject;
      ++site.queue_reject;
      break;
  }
}

void clear_state() {
  std::memset(ws_aspect_cone_state, 0, sizeof ws_aspect_cone_state);
  ws_aspect_cone_wide_latched = 0;
}

WsAspectConeSite* find_site(uint32_t pc) {
  const uint32_t p = pc & kPhysMask;
  for (int i = 0; i < ws_aspect_cone_n; ++i)
    if (ws_aspect_cone_sites[i].address == p) return &ws_aspect_cone_sites[i];
  return nullptr;
}

// The hysteresis slot of (site, object), claimed for this frame.
WsAspectConeState& claim_slot(uint32_t site, uint32_t object, uint32_t frame) {
  // The low two bits are dropped before the odd multipliers spread the addresses. Taking the index
  // with a mask works only while kWsConeStateSlots is a power of two.
  const uint32_t hash = ((object >> 2) * 0x9E3779B1u) ^ ((site >> 2) * 0x85EBCA77u);
  WsAspectConeState* oldest = nullptr;
  for (uint32_t j = 0; j < 8; ++j) {
    WsAspectConeState& s = ws_aspect_cone_state[(hash + j) & (kWsConeStateSlots - 1)];
    if (s.site == site && s.object == object) {
      s.frame = frame;
      return s;
    }
    // A free slot, or one unused for more than 120 frames, is taken over with inside = 0. The
    // unsigned difference stays right when the frame number wraps.
    if (s.object == 0 || frame - s.frame > 120) {
      s = {site, object, frame, 0};
      return s;
    }
    // Needed when all eight probes hold recently used pairs: the one seen longest ago is evicted
    // and loses its hysteresis.
    if (!oldest || s.frame < oldest->frame) oldest = &s;
  }
  *oldest = {site, object, frame, 0};
  return *oldest;
}

int32_t read_i16(uint32_t address) { return static_cast<int16_t>(psx_read_half(address) & 0xFFFF); }

// An object admitted only by widening must leave the queue that holds its
// type at least `reserve` slots short of full.
uint32_t queue_check(WsAspectConeSite& site, WsAspectConeState& slot, uint32_t object, Outcome keep) {
  // Without an object there is no type byte to read, so a null object is rejected before any guest
  // access.
  if (object == 0) {
    count(site, kQueueReject);
    slot.inside = 0;
    return 1;
  }
  const uint32_t type = psx_read_byte(object + ws_aspect_cone_object_type_offset) & 0xFF;
  // Keeps the shift below within 32 bits. Larger types belong to no queue and are kept.
  if (type <= 31) {
    for (int k = 0; k < 3; ++k) {
      // The first queue whose mask holds the type decides alone; the break below skips the others.
      if (!(ws_aspect_cone_queue_type_masks[k] & (1u << type))) continue;
      const int32_t cap = ws_aspect_cone_queue_capacities[k];
      const uint32_t at = ws_aspect_cone_queue_count_addrs[k];
      if (cap != 0 && at != 0) {
        const uint32_t fill = psx_read_half(at) & 0xFFFF;
        const int32_t reserve = ws_aspect_cone_queue_reserve;
        // With a capacity of 100 and a reserve of 10, objects are rejected from a fill of 90 on.
        // Testing reserve >= cap first keeps a zero or negative difference from turning into a
        // huge unsigned limit.
        if (reserve >= cap || fill >= static_cast<uint32_t>(cap - reserve)) {
          count(site, kQueueReject);
          slot.inside = 0;
          return 1;
        }
      }
      break;
    }
  }
  slot.inside = 1;
  count(site, keep);
  return 0;
}

}  // namespace

void gpu_ws_set_aspect_cone(const uint32_t addresses[], const uint32_t expected[], const uint32_t cosines[],
                            const uint32_t object_regs[], const uint32_t x_regs[], const uint32_t z_regs[],
                            const uint32_t y_regs[], const uint32_t queue_guards[], int count, uint32_t forward_addr,
                            uint32_t object_type_offset, int32_t hysteresis_pixels, int32_t queue_reserve,
                            const uint32_t queue_count_addrs[3], const int32_t queue_capacities[3],
                            const uint32_t queue_type_masks[3]) {
  const int n =
      (addresses && expected) ? ws_clamp_list("[[widescreen.cull.aspect_cone.sites]]", count, kWsConeSiteCap) : 0;
  // Also zeroes the per-site counters and the records beyond n.
  std::memset(ws_aspect_cone_sites, 0, sizeof ws_aspect_cone_sites);
  ws_aspect_cone_n = n;
  // Five bits keep the index within the 32 general registers; a missing list selects register 0.
  auto reg = [](const uint32_t* regs, int i) -> uint8_t { return regs ? static_cast<uint8_t>(regs[i] & 0x1F) : 0; };
  for (int i = 0; i < n; ++i) {
    WsAspectConeSite& s = ws_aspect_cone_sites[i];
    s.address = addresses[i] & kPhysMask;
    s.expected = expected[i];
    s.cosine = cosines ? cosines[i] : 0;
    s.object_reg = reg(object_regs, i);
    s.x_reg = reg(x_regs, i);
    s.z_reg = reg(z_regs, i);
    s.y_reg = reg(y_regs, i);
    s.queue_guard = queue_guards ? (queue_guards[i] != 0) : 1;
  }
  ws_aspect_cone_forward_addr = forward_addr;
  ws_aspect_cone_object_type_offset = object_type_offset;
  ws_aspect_cone_hysteresis_pixels = hysteresis_pixels;
  ws_aspect_cone_queue_reserve = queue_reserve;
  for (int k = 0; k < 3; ++k) {
    ws_aspect_cone_queue_count_addrs[k] = queue_count_addrs ? queue_count_addrs[k] : 0;
    ws_aspect_cone_queue_capacities[k] = queue_capacities ? queue_capacities[k] : 0;
    ws_aspect_cone_queue_type_masks[k] = queue_type_masks ? queue_type_masks[k] : 0;
    ws_aspect_cone_queue_highwater[k] = 0;
  }
  // Old slots are keyed by the addresses of the previous sites, so they must not survive a new
  // table.
  clear_state();
  ws_aspect_cone_calls = ws_aspect_cone_43_identity = ws_aspect_cone_vanilla_keep = ws_aspect_cone_visible_keep = 0;
  ws_aspect_cone_guard_keep = ws_aspect_cone_hysteresis_keep = ws_aspect_cone_outside_reject = 0;
  ws_aspect_cone_queue_reject = 0;
  ws_interp_hooks_rearm();
}

int psx_ws_aspect_cone_contains(int32_t x, int32_t z, int32_t y, int32_t f0, int32_t f1, int32_t f2, int32_t cosine,
                                int32_t margin) {
  // A cosine of 0 would divide by zero below. A site set up without cosines therefore fails every
  // cone test and keeps only what the plain test keeps.
  if (cosine < 1 || cosine > 1023 || margin < 0) return 0;
  const double F0 = f0, F1 = f1, F2 = f2, X = x, Y = y, Z = z;
  const double len = std::hypot(F0, F1);  // horizontal length of the forward vector
  // A forward vector pointing straight up or down has no horizontal direction to widen along, and
  // len is a divisor below.
  if (len < 1.0) return 0;
  const double d = (F0 * X + F1 * Z + F2 * Y) / 4096.0;  // distance along it
  if (d <= 0.0) return 0;                                // behind the camera
  const double c = cosine / 1024.0;
  // The cone's radius at distance d, with the tangent derived from the cosine: cosine 512 gives c
  // = 0.5 and a tangent of about 1.732, so d = 1000 gives about 1732.
  const double lim = std::sqrt((1.0 - c * c) / (c * c)) * d;
  // Offset along the camera's up axis. It is held to the unwidened limit, since only the
  // horizontal view opens up.
  const double v = std::fabs(F0 * F2 * X - len * len * Y + F2 * F1 * Z) / (4096.0 * len);
  if (v > lim) return 0;
  // Offset along the horizontal side axis. A margin of 80 scales its limit by 1.5, so 1732 becomes
  // 2598.
  const double s = std::fabs(F1 * X - F0 * Z) / len;
  return ((margin + 160.0) / 160.0) * lim >= s ? 1 : 0;
}

uint32_t psx_ws_aspect_cone_result(uint32_t pc, uint32_t plain, uint32_t object, int32_t x, int32_t z, int32_t y) {
  WsAspectConeSite* site = find_site(pc);
  if (!site) return plain;
  ++ws_aspect_cone_calls;
  ++site->calls;
  const int m = psx_ws_x_margin();
  if (m <= 0) {
    count(*site, kIdentity43);
    if (ws_aspect_cone_wide_latched) clear_state();
    return plain;
  }
  ws_aspect_cone_wide_latched = 1;
  // Sampled on every widened call before the decision, even for sites whose queue guard is off.
  for (int k = 0; k < 3; ++k) {
    if (ws_aspect_cone_queue_count_addrs[k] == 0) continue;
    const uint32_t fill = psx_read_half(ws_aspect_cone_queue_count_addrs[k]) & 0xFFFF;
    if (fill > ws_aspect_cone_queue_highwater[k]) ws_aspect_cone_queue_highwater[k] = fill;
  }
  WsAspectConeState& slot = claim_slot(site->address, object, ws_frame());
  // Widening only adds objects: whatever the plain test keeps stays kept, without a queue check,
  // and is marked inside for later hysteresis.
  if (plain == 0) {
    count(*site, kVanillaKeep);
    slot.inside = 1;
    return 0;
  }
  const uint32_t fwd = ws_aspect_cone_forward_addr;
  const int32_t f0 = read_i16(fwd), f1 = read_i16(fwd + 2), f2 = read_i16(fwd + 4);
  const auto threshold = static_cast<int32_t>(site->cosine);
  const int32_t guard = ws_cull_guard_pixels;
  // The inner margin leaves out the guard band: m = 53 with a guard of 16 gives 37. Objects within
  // it are kept whatever the queue fill; those between 37 and 53 can be refused by a queue.
  const int32_t m0 = guard >= m ? 0 : m - guard;
  if (psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, threshold, m0)) {
    count(*site, kVisibleKeep);
    slot.inside = 1;
    return 0;
  }
  if (psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, threshold, m)) {
    if (site->queue_guard) return queue_check(*site, slot, object, kGuardKeep);
    count(*site, kGuardKeep);
    slot.inside = 1;
    return 0;
  }
  // An object must first get within m, but once inside it may drift to m plus the hysteresis
  // before it is dropped. This stops flicker at the edge.
  if (!slot.inside ||
      !psx_ws_aspect_cone_contains(x, z, y, f0, f1, f2, threshold, m + ws_aspect_cone_hysteresis_pixels)) {
    count(*site, kOutsideReject);
    slot.inside = 0;
    return 1;
  }
  if (site->queue_guard) return queue_check(*site, slot, object, kHysteresisKeep);
  count(*site, kHysteresisKeep);
  slot.inside = 1;
  return 0;
}

int psx_ws_aspect_cone_site(const CPUState* cpu, uint32_t pc, uint32_t word, uint32_t plain, uint32_t* out) {
  if (ws_aspect_cone_n == 0) return 0;
  const uint32_t p = pc & kPhysMask;
  const WsAspectConeSite* site = nullptr;
  for (int i = 0; i < ws_aspect_cone_n && !site; ++i) {
    const WsAspectConeSite& s = ws_aspect_cone_sites[i];
    // A word of 0 matches by address alone. Otherwise the instruction must match too, so different
    // code loaded at that address is left alone.
    if (s.address == p && (word == 0 || s.expected == word)) site = &s;
  }
  if (!site) return 0;
  // Without out or cpu the match is still reported, but no decision is made and nothing is
  // counted.
  if (out && cpu) {
    auto low16 = [&](uint8_t r) { return static_cast<int32_t>(static_cast<int16_t>(cpu->gpr[r] & 0xFFFF)); };
    *out = psx_ws_aspect_cone_result(pc, plain, cpu->gpr[site->object_reg], low16(site->x_reg), low16(site->z_reg),
                                     low16(site->y_reg));
  }
  return 1;
}

int gpu_ws_get_aspect_cone_site_debug(uint32_t pc, WsConeSiteDebug* out) {
  if (!out) return 0;
  const WsAspectConeSite* s = find_site(pc);
  if (!s) return 0;
  *out = {s->address | 0x80000000u, s->calls,          s->identity_43, s->vanilla_keep, s->visible_keep, s->guard_keep,
          s->hysteresis_keep,       s->outside_reject, s->queue_reject};
  return 1;
}

int32_t psx_ws_widen_angle_q12(int32_t angle, int32_t margin) {
  if (margin <= 0 || angle == 0) return angle;
  // The unsigned comparison also sends negative angles to 1023, just short of the quarter turn
  // (1024) where the tangent has no finite value.
  if (static_cast<uint32_t>(angle) > 1023) return 1023;
  const double turn = 2.0 * kPi;
  // Angle 512 is 45 degrees with tangent 1; a margin of 80 gives atan(1.5), about 56.3 degrees,
  // which rounds to 641.
  const double widened = std::atan(((margin + 160.0) / 160.0) * std::tan(angle * turn / 4096.0));
  const long r = std::lround(widened * 4096.0 / turn);
  return static_cast<int32_t>(r < 1 ? 1 : (r > 1023 ? 1023 : r));
}

namespace {

int32_t widen_counted(int32_t angle) {
  ++ws_angle_calls;
  const int m = psx_ws_x_margin();
  if (m <= 0) {
    ++ws_angle_43_identity;
    return angle;
  }
  const int32_t widened = psx_ws_widen_angle_q12(angle, m);
  if (static_cast<uint32_t>(angle) > ws_angle_max_vanilla) ws_angle_max_vanilla = static_cast<uint32_t>(angle);
  if (static_cast<uint32_t>(widened) > ws_angle_max_widened) ws_angle_max_widened = static_cast<uint32_t>(widened);
  return widened;
}

}  // namespace

int psx_ws_angle_site(uint32_t pc, uint32_t word, int32_t* out) {
  const uint32_t p = pc & kPhysMask;
  for (int i = 0; i < ws_angle_n; ++i) {
    if (ws_angle_sites[i].address != p || ws_angle_sites[i].expected != word) continue;
    // The low half of the instruction word is its immediate, sign-extended as the CPU does.
    if (out) *out = widen_counted(static_cast<int16_t>(word & 0xFFFF));
    return 1;
  }
  return 0;
}

int32_t psx_ws_angle_widen(int32_t angle) { return widen_counted(angle); }
