#include "gpu/ws_ui_group.h"

int32_t ws_ui_prepass_count = 0;
int32_t ws_auto_ui_dense = 0;
uint32_t ws_auto_ui_candidate_count = 0;
uint32_t ws_auto_ui_transform_count = 0;
uint16_t ws_ui_prepass_rank = 0xFFFF;

int ws_sprt_fixed_transform(int*, int, int width) { return width; }

int ws_auto_ui_transform_rect(int*, int, int*, int) { return 0; }

int ws_auto_ui_transform_quad(int*, int*) { return 0; }

int ws_axis_aligned_quad(const int* x, const int* y) {
  // Two distinct x and two distinct y values, each point a distinct corner.
  int xa = x[0], ya = y[0], xb = x[0], yb = y[0];
  for (int i = 1; i < 4; ++i) {
    if (x[i] != xa) xb = x[i];
    if (y[i] != ya) yb = y[i];
  }
  if (xa == xb || ya == yb) return 0;
  int seen = 0;
  for (int i = 0; i < 4; ++i) {
    if ((x[i] != xa && x[i] != xb) || (y[i] != ya && y[i] != yb)) return 0;
    seen |= 1 << ((x[i] == xb ? 1 : 0) | (y[i] == yb ? 2 : 0));
  }
  return seen == 0xF ? 1 : 0;
}
