// Interface prepass, grouping and automatic interface squash.
//
// In X-squash mode the GTE narrows the 3D scene so that the 4:3 frame,
// stretched to the wider aspect, shows it undistorted; screen-space 2D (HUD,
// menus, text) bypasses the GTE and would come out stretched. Before a GPU
// linked-list DMA the prepass reads the ordering table (never executing it),
// keeps the axis-aligned 2D primitives of the front-most bucket as interface
// candidates, groups neighbours and anchors each group at the screen's left
// edge, centre or right edge. While the commands then execute, candidates
// are squashed by the same factor about their group's anchor.
//
// Guest memory is outside input: the walk is bounded in nodes and in words
// per node, so a looping or corrupt table ends it.
#pragma once
#include <cstdint>

constexpr int kWsUiCandidates = 2048;
constexpr uint32_t kWsUiNodeLimit = 0x40000;
constexpr int kWsUiJoinGap = 24;
constexpr int kWsUiRankDrops = 8;

struct WsUiCandidate {
  uint32_t key;    // style key, never 0
  int32_t x;       // left edge minus the viewport X
  int32_t w;
  int32_t y;
  int32_t h;
  int32_t anchor;  // absolute anchor X once grouped (0 while collecting)
  uint32_t root;   // index at collection time
  uint32_t src;    // guest address of the command & 0x1FFFFC
  uint16_t rank;   // ordering-table rank of its node
  int32_t y2;      // copies of y and h
  int32_t h2;
  uint8_t op;
};
extern WsUiCandidate ws_ui_prepass[kWsUiCandidates];
extern int32_t ws_ui_prepass_count;          // candidates of the last prepass
extern int32_t ws_auto_ui_dense;             // the last prepass found a dense screen
extern uint32_t ws_auto_ui_candidate_count;  // transforms looked up
extern uint32_t ws_auto_ui_transform_count;  // transforms applied
extern uint16_t ws_ui_prepass_rank;          // ordering-table rank kept; 0xFFFF none

// Rejections of the last prepass, by reason.
enum WsUiReject { kUiRejOpcode, kUiRejNotAxis, kUiRejDegenerate, kUiRejTooBig, kUiRejCap, kUiRejRank, kUiRejN };
extern uint32_t ws_ui_reject[kUiRejN];
struct WsUiRankDrop {
  int32_t x, y, w, h;
  uint16_t rank;
  uint8_t op;
};
extern WsUiRankDrop ws_ui_rankdrop[kWsUiRankDrops];
extern int32_t ws_ui_rankdrop_count;

// What the grouping works on: the first seven fields of a candidate.
struct WsUiItem {
  uint32_t key;
  int32_t x, w, y, h;
  int32_t anchor;
  uint32_t root;
};

// x about the anchor by the X-squash factor, halves rounded away from zero;
// a width squashed the same way, at least 1.
int ws_squash_x(int x, int anchor);
int ws_squash_width(int width);

// The prepass itself, gpu_ws_prepass_linked_list, is declared in gpu.h.
// Fills anchor (0, W/2 or W) and root (the group's representative) of every
// item. Dense: each alone, anchored at the centre.
void ws_ui_group_assign(WsUiItem* items, int count, int W, int dense);
// The anchor of one box by thirds of W: 0, W/2 or W.
int ws_ui_anchor_for_bounds(int x, int w, int W);

// X-squash of a fixed-size sprite (size 1, 8 or 16): may move *x; returns
// the squashed width (at least 1), or 0 when the sprite is left unchanged.
int ws_sprt_fixed_transform(int* x, int y, int size);
// Automatic interface squash of a rectangle: 1 when it replaced x and w.
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h);
// Of a textured quad: moves the four x of a candidate in place.
int ws_auto_ui_transform_quad(int* x, int* y);
// 1 when the four points form an axis-aligned rectangle in any vertex order.
int ws_axis_aligned_quad(const int* x, const int* y);

// The last prepass as a JSON fragment without the outer braces; returns the
// length written.
int psx_ws_ui_groups_json(char* buffer, int size);
