// Widening of the game's view angles and of its view-cone visibility test.
//
// Terrain code loads a half view angle as a Q12 constant (4096 = a full
// turn) and object code asks whether an object lies inside the camera's view
// cone. On a wider screen both open up horizontally by the picture's factor
// (m + 160) / 160, m being the widescreen margin. The cone decision keeps
// objects near the widened edge steady with a per-object hysteresis table,
// and keeps objects that only widening admits out of nearly full guest
// object queues.
#pragma once
#include <cstdint>

struct CPUState;

constexpr int kWsConeSiteCap = 64;
constexpr int kWsConeStateSlots = 512;

struct WsAspectConeSite {
  uint32_t address;   // physical
  uint32_t expected;  // a signed SLTI or an SLT
  uint32_t cosine;    // cosine of the half-angle in Q10, 1..1023
  uint8_t object_reg;
  uint8_t x_reg, z_reg, y_reg;  // low 16 bits, sign-extended: position relative to the camera
  uint8_t queue_guard;
  uint64_t calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject, queue_reject;
};
static_assert(sizeof(WsAspectConeSite) == 88, "one cone site record is 88 bytes");

extern WsAspectConeSite ws_aspect_cone_sites[kWsConeSiteCap];
extern int32_t ws_aspect_cone_n;

// Cone parameters shared by every site.
extern uint32_t ws_aspect_cone_forward_addr;  // three i16 Q12 components at +0, +2, +4
extern uint32_t ws_aspect_cone_object_type_offset;
extern int32_t ws_aspect_cone_hysteresis_pixels;
extern int32_t ws_aspect_cone_queue_reserve;
extern uint32_t ws_aspect_cone_queue_count_addrs[3];  // 0: no queue
extern int32_t ws_aspect_cone_queue_capacities[3];
extern uint32_t ws_aspect_cone_queue_type_masks[3];

// Hysteresis: which object was inside a site's cone, by frame last seen.
struct WsAspectConeState {
  uint32_t site;
  uint32_t object;  // 0: free
  uint32_t frame;
  uint8_t inside;
};
extern WsAspectConeState ws_aspect_cone_state[kWsConeStateSlots];
extern int32_t ws_aspect_cone_wide_latched;

extern uint64_t ws_aspect_cone_calls;
extern uint64_t ws_aspect_cone_43_identity;
extern uint64_t ws_aspect_cone_vanilla_keep;
extern uint64_t ws_aspect_cone_visible_keep;
extern uint64_t ws_aspect_cone_guard_keep;
extern uint64_t ws_aspect_cone_hysteresis_keep;
extern uint64_t ws_aspect_cone_outside_reject;
extern uint64_t ws_aspect_cone_queue_reject;
extern uint32_t ws_aspect_cone_queue_highwater[3];

// Stores at most 64 sites and the parameters, and clears the hysteresis
// table and every counter. Every array except addresses and expected may be
// null (cosine 0, registers 0, queue guard on, parameter arrays zero).
void gpu_ws_set_aspect_cone(const uint32_t addresses[], const uint32_t expected[], const uint32_t cosines[],
                            const uint32_t object_regs[], const uint32_t x_regs[], const uint32_t z_regs[],
                            const uint32_t y_regs[], const uint32_t queue_guards[], int count, uint32_t forward_addr,
                            uint32_t object_type_offset, int32_t hysteresis_pixels, int32_t queue_reserve,
                            const uint32_t queue_count_addrs[3], const int32_t queue_capacities[3],
                            const uint32_t queue_type_masks[3]);

// Interpreter entry at SLTI/SLT: 1 when pc (and word, when non-zero) is a
// site; *out (when given) gets the decision from the site's registers.
int psx_ws_aspect_cone_site(const CPUState* cpu, uint32_t pc, uint32_t word, uint32_t plain, uint32_t* out);
// The decision: 0 keep, 1 reject; plain when pc is no site or nothing widens.
uint32_t psx_ws_aspect_cone_result(uint32_t pc, uint32_t plain, uint32_t object, int32_t x, int32_t z, int32_t y);
// 1 when the point lies in the cone of the forward vector F (Q12) with the
// cosine threshold (Q10), widened horizontally by (margin + 160) / 160.
int psx_ws_aspect_cone_contains(int32_t x, int32_t z, int32_t y, int32_t f0, int32_t f1, int32_t f2, int32_t cosine,
                                int32_t margin);

struct WsConeSiteDebug {
  uint32_t address;  // with bit 31 set
  uint64_t calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject, queue_reject;
};
// Copies the first site at pc & 0x1FFFFFFF; 0 when there is none or out is null.
int gpu_ws_get_aspect_cone_site_debug(uint32_t pc, WsConeSiteDebug* out);

// Interpreter entry at ADDI/ADDIU: 1 when (pc, word) is an angle site; *out
// (when given) gets the widened immediate.
int psx_ws_angle_site(uint32_t pc, uint32_t word, int32_t* out);
// Overlay hook: the widened angle, counted like a site.
int32_t psx_ws_angle_widen(int32_t angle);
// atan(((m + 160) / 160) · tan(a)) for a Q12 angle, clamped to 1..1023; a
// unchanged when m <= 0 or a is 0, 1023 for anything above 1023 unsigned.
int32_t psx_ws_widen_angle_q12(int32_t angle, int32_t margin);
