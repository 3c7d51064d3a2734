/*
 * Projects and lights the cube on the GTE and reduces the results to one checksum. The control
 * registers are loaded once per call; the faces then go one at a time through the same data
 * registers, and their results are copied to the caller's array and folded into the sum. The
 * commands hand values to one another inside the GTE, so their order matters.
 */
#include "scene_gte.h"

#include "dmath.h"
#include "gte_ops.h"

#ifdef KV_GTE_HOST
gte_ref *gte_host; /* the register file the host build works on */
#endif

/* The casts through u16 keep a negative first value out of the upper half: pair(-1, 2) is
   0x0002FFFF. */
static u32 pair(s16 a, s16 b) { return (u32)(u16)a | (u32)(u16)b << 16; }

static void load_vertex0(const s16 *v) {
  GTE_MTC2(0, pair(v[0], v[1]));
  GTE_MTC2(1, (u32)(s32)v[2]);
}

u32 scene_transform(u32 ax, u32 ay, face_result out[6]) {
  s16 rt[9], l[9];
  dm_rotation(ax, ay, rt);
  dm_light_matrix(scene_light_dir, rt, l);
  GTE_CTC2(0, pair(rt[0], rt[1]));
  GTE_CTC2(1, pair(rt[2], rt[3]));
  GTE_CTC2(2, pair(rt[4], rt[5]));
  GTE_CTC2(3, pair(rt[6], rt[7]));
  GTE_CTC2(4, (u32)(s32)rt[8]);
  GTE_CTC2(5, 0);
  GTE_CTC2(6, 0);
  GTE_CTC2(7, CUBE_DISTANCE);
  GTE_CTC2(8, pair(l[0], l[1]));
  GTE_CTC2(9, pair(l[2], l[3]));
  GTE_CTC2(10, pair(l[4], l[5]));
  GTE_CTC2(11, pair(l[6], l[7]));
  GTE_CTC2(12, (u32)(s32)l[8]);
  GTE_CTC2(13, scene_back_color[0]);
  GTE_CTC2(14, scene_back_color[1]);
  GTE_CTC2(15, scene_back_color[2]);
  GTE_CTC2(16, pair(scene_light_color[0], scene_light_color[1]));
  GTE_CTC2(17, pair(scene_light_color[2], scene_light_color[3]));
  GTE_CTC2(18, pair(scene_light_color[4], scene_light_color[5]));
  GTE_CTC2(19, pair(scene_light_color[6], scene_light_color[7]));
  GTE_CTC2(20, (u32)(s32)scene_light_color[8]);
  GTE_CTC2(21, scene_far_color[0]);
  GTE_CTC2(22, scene_far_color[1]);
  GTE_CTC2(23, scene_far_color[2]);
  GTE_CTC2(24, SCENE_OFX);
  GTE_CTC2(25, SCENE_OFY);
  GTE_CTC2(26, SCENE_H);
  GTE_CTC2(27, SCENE_DQA);
  GTE_CTC2(28, SCENE_DQB);
  GTE_CTC2(29, SCENE_ZSF3);
  GTE_CTC2(30, SCENE_ZSF4);

  u32 sum = 0;
  for (int f = 0; f < CUBE_FACES; f++) {
    const cube_face *cf = &cube_faces[f];
    const s16 *a = cube_vertex[cf->v[0]], *b = cube_vertex[cf->v[1]], *c = cube_vertex[cf->v[2]];
    GTE_MTC2(0, pair(a[0], a[1]));
    GTE_MTC2(1, (u32)(s32)a[2]);
    GTE_MTC2(2, pair(b[0], b[1]));
    GTE_MTC2(3, (u32)(s32)b[2]);
    GTE_MTC2(4, pair(c[0], c[1]));
    GTE_MTC2(5, (u32)(s32)c[2]);
    GTE_CMD(GTE_WORD_RTPT);
    GTE_CMD(GTE_WORD_NCLIP);
    face_result *r = &out[f];
    /* Read before RTPS and AVSZ4, which both overwrite MAC0. The first corner can't wait either:
       RTPS pushes it out of the three-entry screen queue. */
    r->nclip = (s32)GTE_MFC2(24);
    r->sxy[0] = GTE_MFC2(12);
    r->sxy[1] = GTE_MFC2(13);
    r->sxy[2] = GTE_MFC2(14);
    load_vertex0(cube_vertex[cf->v[3]]);
    GTE_CMD(GTE_WORD_RTPS);
    r->sxy[3] = GTE_MFC2(14);
    /* Needs both RTPT and RTPS done, as it averages the four depths they queued. */
    GTE_CMD(GTE_WORD_AVSZ4);
    r->otz = GTE_MFC2(7);
    load_vertex0(cf->normal);
    GTE_MTC2(6, cf->color);
    /* NCDS blends towards the far colour by the IR0 that RTPS left, so the fourth corner's depth
       sets the blend for the whole face. */
    GTE_CMD(GTE_WORD_NCDS);
    r->rgb = GTE_MFC2(22);
    u32 flag = GTE_CFC2(31);
    sum = scene_fold(sum, (u32)r->nclip);
    for (int i = 0; i < 4; i++) sum = scene_fold(sum, r->sxy[i]);
    sum = scene_fold(sum, r->otz);
    sum = scene_fold(sum, r->rgb);
    sum = scene_fold(sum, flag);
  }
  return sum;
}
