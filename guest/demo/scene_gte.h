/* The cube through the GTE: RTPT and RTPS for the corners, NCLIP, AVSZ4
   and NCDS for the lit colour. Shared with the host (see gte_ops.h). */
#ifndef DEMO_SCENE_GTE_H
#define DEMO_SCENE_GTE_H

#include "../lib/types.h"

typedef struct {
  u32 sxy[4];   /* screen corners in the face's order (SY << 16 | SX) */
  s32 nclip;    /* > 0: the face looks at the viewer */
  u32 otz;      /* average depth / 4 */
  u32 rgb;      /* lit colour (RGB2 after NCDS) */
} face_result;

/* Sets up the GTE for the cube at the angles, transforms and lights all
   six faces and returns the checksum of the results (every word above
   and FLAG after NCDS, in face order, folded by rotate-left-5 and XOR). */
u32 scene_transform(u32 ax, u32 ay, face_result out[6]);

static inline u32 scene_fold(u32 c, u32 w) { return (c << 5 | c >> 27) ^ w; }

#endif
