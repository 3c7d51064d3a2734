#include "dmath.h"

/* sin over a quarter turn in 4.12: round(4096 sin(i pi / 128)). */
static const s16 s_quarter[65] = {
    0,    101,  201,  301,  401,  501,  601,  700,  799,  897,  995,  1092, 1189,
    1285, 1380, 1474, 1567, 1660, 1751, 1842, 1931, 2019, 2106, 2191, 2276, 2359,
    2440, 2520, 2598, 2675, 2751, 2824, 2896, 2967, 3035, 3102, 3166, 3229, 3290,
    3349, 3406, 3461, 3513, 3564, 3612, 3659, 3703, 3745, 3784, 3822, 3857, 3889,
    3920, 3948, 3973, 3996, 4017, 4036, 4052, 4065, 4076, 4085, 4091, 4095, 4096,
};

s32 dm_sin(u32 angle) {
  u32 a = angle & 255, q = a & 63;
  switch (a >> 6) {
    case 0: return s_quarter[q];
    case 1: return s_quarter[64 - q];
    case 2: return -s_quarter[q];
    default: return -s_quarter[64 - q];
  }
}

s32 dm_cos(u32 angle) { return dm_sin(angle + 64); }

static s16 fx(s32 v) { return (s16)(v >> 12); }

void dm_rotation(u32 ax, u32 ay, s16 m[9]) {
  s32 sx = dm_sin(ax), cx = dm_cos(ax), sy = dm_sin(ay), cy = dm_cos(ay);
  /* RotY = [cy 0 sy; 0 1 0; -sy 0 cy], RotX = [1 0 0; 0 cx -sx; 0 sx cx] */
  m[0] = (s16)cy;
  m[1] = fx(sy * sx);
  m[2] = fx(sy * cx);
  m[3] = 0;
  m[4] = (s16)cx;
  m[5] = (s16)-sx;
  m[6] = (s16)-sy;
  m[7] = fx(cy * sx);
  m[8] = fx(cy * cx);
}

void dm_light_matrix(const s16 l[3], const s16 rt[9], s16 out[9]) {
  for (int j = 0; j < 3; j++)
    out[j] = fx((s32)l[0] * rt[j] + (s32)l[1] * rt[3 + j] + (s32)l[2] * rt[6 + j]);
  for (int i = 3; i < 9; i++) out[i] = 0;
}

#define S CUBE_HALF
const s16 cube_vertex[8][3] = {
    {-S, -S, -S}, {S, -S, -S}, {-S, S, -S}, {S, S, -S},
    {-S, -S, S},  {S, -S, S},  {-S, S, S},  {S, S, S},
};
#undef S

const cube_face cube_faces[CUBE_FACES] = {
    {{0, 1, 2, 3}, {0, 0, -ONE}, 0x3C8080A0}, /* front (-z) */
    {{5, 4, 7, 6}, {0, 0, ONE}, 0x3C80A080},  /* back (+z) */
    {{4, 0, 6, 2}, {-ONE, 0, 0}, 0x3CA08080}, /* left (-x) */
    {{1, 5, 3, 7}, {ONE, 0, 0}, 0x3C60A0A0},  /* right (+x) */
    {{4, 5, 0, 1}, {0, -ONE, 0}, 0x3CA0A060}, /* top (-y) */
    {{2, 3, 6, 7}, {0, ONE, 0}, 0x3CA060A0},  /* bottom (+y) */
};

/* Light from the upper left, in front: the direction towards it. */
const s16 scene_light_dir[3] = {-2048, -2048, -2867};
const s32 scene_back_color[3] = {0x300, 0x300, 0x380};
const s16 scene_light_color[9] = {0xC00, 0, 0, 0xC00, 0, 0, 0xB00, 0, 0};
const s32 scene_far_color[3] = {0x200, 0x200, 0x600};
