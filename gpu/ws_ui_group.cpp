/*
 * Finds the 2D interface elements in a GPU command list before it executes, then squashes them
 * horizontally as their commands are drawn. gpu_ws_prepass_linked_list walks the list, classifies
 * its primitives, keeps the highest rank and gives each group an anchor. The transform functions
 * later look up the current command by source address in the same candidate array, so the prepass
 * has to run before the commands it describes. Positions are relative to the viewport while
 * grouping; the anchors stored for drawing are absolute.
 */
#include "gpu/ws_ui_group.h"

#include <memory>
#include <new>

#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_native_wide.h"
#include "gpu/ws_json.h"

WsUiCandidate ws_ui_prepass[kWsUiCandidates];
int32_t ws_ui_prepass_count = 0;
int32_t ws_auto_ui_dense = 0;
// These two counters keep running across prepasses; the other results are reset by each one.
uint32_t ws_auto_ui_candidate_count = 0;
uint32_t ws_auto_ui_transform_count = 0;
uint16_t ws_ui_prepass_rank = 0xFFFF;
uint32_t ws_ui_reject[kUiRejN];
WsUiRankDrop ws_ui_rankdrop[kWsUiRankDrops];
int32_t ws_ui_rankdrop_count = 0;

int ws_squash_x(int x, int anchor) {
  // The product is held in 64 bits. Half the divisor takes the sign of d because division
  // truncates towards zero: at a factor of 3/4, offsets 10 and -10 become 8 and -8, so both sides
  // of an anchor stay symmetric.
  const int64_t d = static_cast<int64_t>(x - anchor) * ws_xnum;
  const int64_t half = ws_xden / 2;
  return anchor + static_cast<int>((d + (d < 0 ? -half : half)) / ws_xden);
}

int ws_squash_width(int width) {
  const int r = static_cast<int>((ws_xden / 2 + static_cast<int64_t>(width) * ws_xnum) / ws_xden);
  // The floor of 1 keeps a thin element visible, and lets ws_sprt_fixed_transform use 0 for
  // "unchanged".
  return r < 1 ? 1 : r;
}

namespace {

bool squash_frame() { return ws_configured() && !gpu_ws_present_native_43(); }

int display_height() {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  return info.height != 0 ? static_cast<int>(info.height) : 240;
}

// X of the local half while the netplay local viewport applies, else 0.
int viewport_x() {
  int x = 0;
  return ws_local_viewport_layout(&x, nullptr, nullptr, nullptr) ? x : 0;
}

// A box covering the viewport, or larger than half its width and a quarter
// of its height: a backdrop or a panel, not an interface element.
bool too_big(int x_min, int y_min, int x_max, int y_max, int vx, int V, int Hd) {
  // With a 320 by 240 viewport the size limits are 160 and 60, and both must be exceeded: a 200 by
  // 50 text bar stays a candidate, a 200 by 61 panel does not.
  const bool covers = x_min <= vx && x_max >= vx + V && y_min <= 0 && y_max >= Hd;
  return covers || (x_max - x_min > V / 2 && y_max - y_min > Hd / 4);
}

// Mixes the 24-line band of the vertical centre, the texture page (polygons only), the upper half
// of the third word and the primitive family. That half word is the CLUT of a textured primitive,
// but the height of an untextured rectangle of free size. Equal keys mark elements likely to
// belong together, such as the glyphs of one line.
uint32_t style_key(const uint32_t* w, int n, int y, int h, bool polygon, bool shaded) {
  const int mid = y + h / 2;
  const uint32_t band = mid < 0 ? 0 : (static_cast<uint32_t>(mid / 24) * 8) & 0xFF;
  const uint32_t family = polygon ? 1 : 2;
  uint32_t page = 0;
  // The page sits in the second vertex's texture word, which a shaded quad pushes back by one
  // colour word.
  if (polygon) page = ((w[shaded ? 5 : 4] >> 16) << 11) & 0xFF800;
  const uint32_t clut = n > 2 ? w[2] >> 16 : 0;
  const uint32_t k = band ^ page ^ (clut * 0x9E3779B1u);
  return k == family ? 1 : k ^ family;
}

// Turns one command into a candidate or counts the reason for rejecting it. The capacity test
// comes first, so once the array is full every further command counts as kUiRejCap whatever its
// type.
void classify(const uint32_t* w, int n, uint32_t src, uint16_t rank) {
  if (ws_ui_prepass_count >= kWsUiCandidates) {
    ++ws_ui_reject[kUiRejCap];
    return;
  }
  const uint8_t op = static_cast<uint8_t>(w[0] >> 24);
  int x_min, y_min, x_max, y_max;
  bool polygon = false, shaded = false;
  if (op >= 0x20 && op <= 0x3F) {
    // Both bits are needed: four vertices and a texture.
    if ((op & 0x0C) != 0x0C) {
      ++ws_ui_reject[kUiRejOpcode];
      return;
    }
    polygon = true;
    shaded = (op & 0x10) != 0;
    // Words from one vertex position to the next: position and texture coordinate, plus a colour
    // when shaded. The first colour shares the command word, so the first position is at w[1]
    // either way.
    const int stride = shaded ? 3 : 2;
    int x[4], y[4];
    for (int k = 0; k < 4; ++k) {
      x[k] = gpu_sext11(w[1 + stride * k]);
      y[k] = gpu_sext11(w[1 + stride * k] >> 16);
    }
    if (!ws_axis_aligned_quad(x, y)) {
      ++ws_ui_reject[kUiRejNotAxis];
      return;
    }
    const WsQuadBox b = ws_quad_box(x, y);
    x_min = b.x_min, y_min = b.y_min, x_max = b.x_max, y_max = b.y_max;
  } else if (op >= 0x60 && op <= 0x7F) {
    int rw, rh;
    const int size = (op >> 3) & 3;
    // Size 0 carries its own dimensions; 1, 2 and 3 are fixed squares of 1, 8 and 16 pixels. A
    // texture word comes before the dimensions when the rectangle is textured.
    if (size != 0) {
      rw = rh = size == 1 ? 1 : size == 2 ? 8 : 16;
    } else if (op & 0x04) {
      rw = static_cast<int>(w[3] & 0x3FF);
      rh = static_cast<int>((w[3] >> 16) & 0x1FF);
    } else {
      rw = static_cast<int>(w[2] & 0xFFFF);
      rh = static_cast<int>(w[2] >> 16);
    }
    if (size == 0 && (rw == 0 || rh == 0)) {
      ++ws_ui_reject[kUiRejDegenerate];
      return;
    }
    if (rw > 1023) rw = 1023;
    if (rh > 511) rh = 511;
    x_min = gpu_sext11(w[1]);
    y_min = gpu_sext11(w[1] >> 16);
    x_max = x_min + rw;
    y_max = y_min + rh;
  } else {
    ++ws_ui_reject[kUiRejOpcode];
    return;
  }
  const int vx = viewport_x();
  if (too_big(x_min, y_min, x_max, y_max, vx, ws_disp_w(), display_height())) {
    ++ws_ui_reject[kUiRejTooBig];
    return;
  }
  const int i = ws_ui_prepass_count++;
  const int bw = x_max - x_min, bh = y_max - y_min;
  // x is stored relative to the viewport so that grouping can work in 0 .. W. The address is
  // masked the same way as in candidate_anchor, so 0x801A2B34 is kept as 0x1A2B34 and matches
  // through any mirror.
  ws_ui_prepass[i] = {style_key(w, n, y_min, bh, polygon, shaded), x_min - vx, bw, y_min, bh, 0,
                      static_cast<uint32_t>(i), src & 0x1FFFFC, rank, y_min, bh, op};
}

// Reads the list: the commands of every node after the first empty one. 0
// when it ran past the node bound.
bool walk(uint32_t start) {
  uint32_t addr = start;
  uint16_t rank = 0xFFFF;
  for (uint32_t nodes = 0;; ++nodes) {
    if (nodes >= kWsUiNodeLimit) return false;
    const uint32_t node = psx_mod_gpu_dma_resolve_address(addr);
    const uint32_t header = psx_read_word(node);
    const uint32_t words = header >> 24;
    const uint32_t next = header & 0xFFFFFF;
    if (words == 0) {
      // Each empty node opens a new rank, and the packets after it take that rank: empty, empty,
      // packet, empty, packet gives ranks 1 and 2. Packets ahead of the first empty node are
      // skipped.
      rank = rank == 0xFFFF ? 0 : static_cast<uint16_t>(rank + 1);
    } else if (rank != 0xFFFF) {
      uint32_t a = psx_mod_gpu_dma_resolve_address(node + 4);
      for (uint32_t i = 0; i < words;) {
        uint32_t cmd[12];
        cmd[0] = psx_read_word(a);
        const uint8_t op = static_cast<uint8_t>(cmd[0] >> 24);
        const int n = gp0_command_word_count(op);
        // Gives up on the rest of this node, not the list, at a command of unknown length, one
        // that runs past the node, or an image upload.
        if (n <= 0 || i + static_cast<uint32_t>(n) > words || (op >= 0xA0 && op <= 0xBF)) break;
        const uint32_t src = a;
        const int keep = n < 12 ? n : 12;
        // The address advances over all n words, resolved one at a time, but at most 12 are
        // stored, enough for a shaded textured quad.
        for (int k = 0; k < n; ++k) {
          if (k > 0 && k < keep) cmd[k] = psx_read_word(a);
          a = psx_mod_gpu_dma_resolve_address(a + 4);
        }
        classify(cmd, keep, src, rank);
        i += static_cast<uint32_t>(n);
      }
    }
    if (next == 0xFFFFFF) return true;
    addr = next;
  }
}

// Keeps the records of the highest rank (drawn last, in front).
void rank_filter() {
  uint16_t best = 0;
  for (int i = 0; i < ws_ui_prepass_count; ++i)
    if (ws_ui_prepass[i].rank > best) best = ws_ui_prepass[i].rank;
  if (ws_ui_prepass_count == 0) return;
  ws_ui_prepass_rank = best;
  int n = 0;
  for (int i = 0; i < ws_ui_prepass_count; ++i) {
    const WsUiCandidate& c = ws_ui_prepass[i];
    if (c.rank == best) {
      // Compacting in place works because n never passes i, so no unread record is overwritten.
      ws_ui_prepass[n++] = c;
      continue;
    }
    // Only the first few dropped records are kept for the debug view; the reject counter covers
    // all of them.
    if (ws_ui_rankdrop_count < kWsUiRankDrops) ws_ui_rankdrop[ws_ui_rankdrop_count++] = {c.x, c.y, c.w, c.h, c.rank, c.op};
    ++ws_ui_reject[kUiRejRank];
  }
  ws_ui_prepass_count = n;
}

// Follows the parents to the representative, then points every entry on the path straight at it,
// so later lookups are short.
int find_root(int* parent, int i) {
  int r = i;
  while (parent[r] != r) r = parent[r];
  while (parent[i] != r) {
    const int up = parent[i];
    parent[i] = r;
    i = up;
  }
  return r;
}

// Decides whether two boxes belong to one group. Gaps are the distance between facing edges, 0
// when the boxes overlap on that axis.
bool joins(const WsUiItem& a, const WsUiItem& b, bool consecutive) {
  int xgap = b.x - (a.x + a.w);
  if (a.x - (b.x + b.w) > xgap) xgap = a.x - (b.x + b.w);
  if (xgap < 0) xgap = 0;
  int ygap = b.y - (a.y + a.h);
  if (a.y - (b.y + b.h) > ygap) ygap = a.y - (b.y + b.h);
  if (ygap < 0) ygap = 0;
  const bool same_key = a.key == b.key;
  // Boxes sharing columns are stacked: a gap of up to 4 lines or an equal key joins them. Boxes
  // side by side need an equal key, or must be neighbours in the list and nearly level, and lie
  // within the join gap.
  if (a.x < b.x + b.w && b.x < a.x + a.w) return ygap <= 4 || same_key;
  if (same_key) return xgap <= kWsUiJoinGap;
  return consecutive && xgap <= kWsUiJoinGap && ygap <= 4;
}

int anchor_of_span(int lo, int hi, int W) {
  // Six times the span's centre, compared with a third and two thirds of W without fractions.
  const int s = 3 * (lo + hi);
  if (s < 2 * W) return 0;
  if (s > 4 * W) return W;
  return W >> 1;
}

}  // namespace

void ws_ui_group_assign(WsUiItem* items, int count, int W, int dense) {
  if (!items || count <= 0 || W <= 0) return;
  if (dense) {
    for (int i = 0; i < count; ++i) {
      items[i].root = static_cast<uint32_t>(i);
      items[i].anchor = W >> 1;
    }
    return;
  }
  std::unique_ptr<int[]> parent(new (std::nothrow) int[count]);
  // Without memory for grouping, each item is anchored by its own box instead of failing.
  if (!parent) {
    for (int i = 0; i < count; ++i) {
      items[i].root = static_cast<uint32_t>(i);
      items[i].anchor = anchor_of_span(items[i].x, items[i].x + items[i].w, W);
    }
    return;
  }
  for (int i = 0; i < count; ++i) parent[i] = i;
  for (int i = 0; i < count; ++i)
    for (int k = i + 1; k < count; ++k) {
      if (!joins(items[i], items[k], k == i + 1)) continue;
      const int ri = find_root(parent.get(), i), rk = find_root(parent.get(), k);
      // Joins are transitive: two distant boxes share a group when others bridge the gap between
      // them.
      if (ri != rk) parent[rk] = ri;
    }
  // Group spans, gathered at each representative.
  std::unique_ptr<int[]> span(new (std::nothrow) int[2 * static_cast<size_t>(count)]);
  // Roots are settled before the span allocation is tested, so they are valid on the fallback path
  // too.
  for (int i = 0; i < count; ++i) items[i].root = static_cast<uint32_t>(find_root(parent.get(), i));
  if (!span) {
    for (int i = 0; i < count; ++i) items[i].anchor = anchor_of_span(items[i].x, items[i].x + items[i].w, W);
    return;
  }
  for (int i = 0; i < count; ++i) {
    span[2 * i] = items[i].x;
    span[2 * i + 1] = items[i].x + items[i].w;
  }
  for (int i = 0; i < count; ++i) {
    const int r = static_cast<int>(items[i].root);
    if (items[i].x < span[2 * r]) span[2 * r] = items[i].x;
    if (items[i].x + items[i].w > span[2 * r + 1]) span[2 * r + 1] = items[i].x + items[i].w;
  }
  // The whole group's span decides, so its parts are not pulled apart. With W = 320, boxes 90 ..
  // 100 and 104 .. 120 alone would go to 0 and 160; joined, 3 * (90 + 120) = 630 is below 640 and
  // both go to 0.
  for (int i = 0; i < count; ++i) {
    const int r = static_cast<int>(items[i].root);
    items[i].anchor = anchor_of_span(span[2 * r], span[2 * r + 1], W);
  }
}

int ws_ui_anchor_for_bounds(int x, int w, int W) {
  const int s = 6 * x + 3 * w;
  if (s < 2 * W) return 0;
  if (s > 4 * W) return W;
  return W >> 1;
}

void gpu_ws_prepass_linked_list(uint32_t start_addr) {
  // Cleared before any early return, so a frame without squash cannot match candidates of an
  // earlier list.
  ws_ui_prepass_count = 0;
  ws_auto_ui_dense = 0;
  for (uint32_t& r : ws_ui_reject) r = 0;
  ws_ui_rankdrop_count = 0;
  ws_ui_prepass_rank = 0xFFFF;
  if (!ws_auto_ui_squash || !squash_frame()) return;
  if (!walk(start_addr)) {
    // A walk that hit the node bound may have collected only part of the list, so none of it is
    // used.
    ws_ui_prepass_count = 0;
    return;
  }
  rank_filter();
  const int n = ws_ui_prepass_count;
  if (n == 0) return;
  const int W = ws_disp_w();
  const int dx = ws_disp_x();
  // More than 31 candidates count as a full screen of interface, unless ws_gte_game_mode_cfg is
  // set; everything is then squashed about the centre, which keeps the layout even.
  const bool dense = n > 31 && !ws_gte_game_mode_cfg;
  ws_auto_ui_dense = dense ? 1 : 0;
  // Static to keep a large array off the stack, so the prepass must not be entered twice at once.
  // The cap in classify keeps n within it.
  static WsUiItem items[kWsUiCandidates];
  for (int i = 0; i < n; ++i) {
    const WsUiCandidate& c = ws_ui_prepass[i];
    items[i] = {c.key, c.x, c.w, c.y, c.h, c.anchor, c.root};
  }
  ws_ui_group_assign(items, n, W, dense ? 1 : 0);
  // Only the anchor is copied back, made absolute again by dx; the candidate's root keeps its
  // collection index.
  for (int i = 0; i < n; ++i) ws_ui_prepass[i].anchor = dx + items[i].anchor;
}

namespace {

// The anchor of the current packet among the candidates, when it is one.
bool candidate_anchor(int* anchor) {
  if (!ws_auto_ui_squash || !squash_frame() || gp0_cmd_source_addr == 0xFFFFFFFFu) return false;
  const uint32_t src = gp0_cmd_source_addr & 0x1FFFFC;
  for (int i = 0; i < ws_ui_prepass_count; ++i)
    if (ws_ui_prepass[i].src == src) {
      *anchor = ws_ui_prepass[i].anchor;
      return true;
    }
  return false;
}

}  // namespace

int ws_auto_ui_transform_quad(int* x, int* y) {
  if (ws_mode != 0 && psx_ws_prim_is_tagged()) return 0;
  if (!ws_axis_aligned_quad(x, y)) return 0;
  int vx, V;
  ws_view_rect(&vx, &V);
  const WsQuadBox b = ws_quad_box(x, y);
  const int x_min = b.x_min, x_max = b.x_max, y_min = b.y_min, y_max = b.y_max;
  if (too_big(x_min, y_min, x_max, y_max, vx, V, display_height())) return 0;
  int anchor = 0;
  if (!candidate_anchor(&anchor)) return 0;
  ++ws_auto_ui_candidate_count;
  // Corners with equal x get equal results, so the quad stays axis-aligned; y needs no change.
  for (int k = 0; k < 4; ++k) x[k] = ws_squash_x(x[k], anchor);
  ++ws_auto_ui_transform_count;
  return 1;
}

int ws_auto_ui_transform_rect(int* x, int y, int* w, int h) {
  if (*w <= 0 || psx_ws_prim_is_tagged()) return 0;
  if (too_big(*x, y, *x + *w, y + h, viewport_x(), ws_disp_w(), display_height())) return 0;
  int anchor = 0;
  if (!candidate_anchor(&anchor)) return 0;
  ++ws_auto_ui_candidate_count;
  *x = ws_squash_x(*x, anchor);
  *w = ws_squash_width(*w);
  ++ws_auto_ui_transform_count;
  return 1;
}

// Tries three sources of an anchor in order: the primitive's tag, the prepass candidates, then, if
// ws_hud_sprt is set, the screen third under the sprite's centre.
int ws_sprt_fixed_transform(int* x, int y, int size) {
  if (!squash_frame()) return 0;
  int a = 0;
  if (ws_tagged_anchor(&a)) {
    *x = ws_squash_x(*x, a);
    return ws_squash_width(size);
  }
  int w = size;
  if (ws_auto_ui_transform_rect(x, y, &w, size)) return w;
  if (!ws_hud_sprt) return 0;
  const int d = viewport_x();
  const int V = ws_disp_w();
  const int s = 6 * (*x - d) + 3 * size;
  // At a factor of 3/4 with d = 0 and V = 320, a 16-pixel sprite at x = 280 gives 1728, above
  // 1280, so it anchors at 320 and becomes 12 wide at x = 290.
  const int anchor = s < 2 * V ? d : s > 4 * V ? d + V : d + V / 2;
  *x = ws_squash_x(*x, anchor);
  return ws_squash_width(size);
}

int ws_axis_aligned_quad(const int* x, const int* y) {
  const WsQuadBox b = ws_quad_box(x, y);
  const int x_min = b.x_min, x_max = b.x_max, y_min = b.y_min, y_max = b.y_max;
  // A box without area is refused first; with equal edges the corner numbering below would be
  // ambiguous.
  if (x_min == x_max || y_min == y_max) return 0;
  int corners = 0;
  for (int k = 0; k < 4; ++k) {
    int bit;
    if (x[k] == x_min)
      bit = 0;
    else if (x[k] == x_max)
      bit = 1;
    else
      return 0;
    if (y[k] == y_min) {
    } else if (y[k] == y_max) {
      bit += 2;
    } else {
      return 0;
    }
    // Corners are numbered 0 to 3, right adding 1 and bottom adding 2. Four vertices yield 15 only
    // if each takes a different corner, so a repeated vertex fails.
    corners |= 1 << bit;
  }
  return corners == 15 ? 1 : 0;
}

int psx_ws_ui_groups_json(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  WsJsonOut out{buffer, size};
  int disp_x, disp_w;
  ws_view_rect(&disp_x, &disp_w);
  out.put("\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":%d,",
          squash_frame() ? 1 : 0, ws_auto_ui_squash, ws_auto_ui_dense,
          ws_ui_prepass_rank == 0xFFFF ? -1 : static_cast<int>(ws_ui_prepass_rank), disp_x, disp_w, kWsUiJoinGap);
  out.put("\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,\"rank\":%u},",
          ws_ui_reject[kUiRejOpcode], ws_ui_reject[kUiRejNotAxis], ws_ui_reject[kUiRejDegenerate],
          ws_ui_reject[kUiRejTooBig], ws_ui_reject[kUiRejCap], ws_ui_reject[kUiRejRank]);
  out.put("\"n\":%d,\"rank_dropped\":[", ws_ui_prepass_count);
  // Stops while there is still room for a whole record, so that a list cut short still ends
  // cleanly in a buffer of reasonable size; "n" gives the full count regardless.
  for (int i = 0; i < ws_ui_rankdrop_count && out.len < size - 120; ++i) {
    const WsUiRankDrop& d = ws_ui_rankdrop[i];
    out.put("%s{\"op\":\"%02X\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}", i ? "," : "", d.op, d.rank, d.x,
            d.w, d.y, d.h);
  }
  out.put("],\"items\":[");
  for (int i = 0; i < ws_ui_prepass_count && out.len < size - 220; ++i) {
    const WsUiCandidate& c = ws_ui_prepass[i];
    const int mid = c.y + c.h / 2;
    // The same band that style_key mixes in, before its multiplication by 8.
    const int band = mid < 0 ? 0 : (mid / 24) & 31;
    out.put("%s{\"i\":%d,\"op\":\"%02X\",\"key\":\"%08X\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d,\"band\":%d,"
            "\"family\":%d,\"anchor\":%d,\"src\":\"%08X\"}",
            i ? "," : "", i, c.op, c.key, c.root, c.x, c.w, c.y, c.h, band, c.op < 0x60 ? 1 : 2, c.anchor, c.src);
  }
  out.put("]");
  return out.len;
}
