/* Fixed-point helpers and the cube model, plain C shared with the host
   (which computes the demo's expected GTE results from them). Angles are
   in 1/256 of a turn; matrices are 3x3 in 4.12, row order. */
#ifndef DEMO_DMATH_H
#define DEMO_DMATH_H

#include "../lib/types.h"

#define ONE 4096

s32 dm_sin(u32 angle);
s32 dm_cos(u32 angle);
/* RotY(ay) * RotX(ax). */
void dm_rotation(u32 ax, u32 ay, s16 m[9]);
/* The light matrix for normals in model space: row 0 = l^T * rt, rows 1-2 zero. */
void dm_light_matrix(const s16 l[3], const s16 rt[9], s16 out[9]);

#define CUBE_HALF 300
#define CUBE_DISTANCE 1600
#define CUBE_FACES 6

/* Vertex i: x = bit 0, y = bit 1, z = bit 2 (set: +CUBE_HALF). */
extern const s16 cube_vertex[8][3];
/* Each face as its four corners in screen order when it faces the viewer
   (top-left, top-right, bottom-left, bottom-right), its outward normal in
   4.12 and its colour. */
typedef struct {
  u8 v[4];
  s16 normal[3];
  u32 color;
} cube_face;
extern const cube_face cube_faces[CUBE_FACES];

/* The scene's fixed GTE set-up. */
#define SCENE_OFX (160 << 16)
#define SCENE_OFY (120 << 16)
#define SCENE_H 300
#define SCENE_DQA (-64)
#define SCENE_DQB 0x00200000
#define SCENE_ZSF3 0x555
#define SCENE_ZSF4 0x400
extern const s16 scene_light_dir[3];
extern const s32 scene_back_color[3];
extern const s16 scene_light_color[9];
extern const s32 scene_far_color[3];

/* The probe: the angles of the fixed transform whose checksum the demo
   reports (status gte_probe). */
#define PROBE_AX 40
#define PROBE_AY 24

#endif
