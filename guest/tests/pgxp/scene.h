/* The precision test's scene, shared by the guest program and the host
   test: a triangle in front of the camera whose projected corners fall
   between pixels (OFX and OFY carry fractions, H / SZ3 is not a power of
   two), and the word the host writes to let the program draw. */
#ifndef KV_PGXP_SCENE_H
#define KV_PGXP_SCENE_H

#include "../../lib/types.h"

/* The host sets this word non-zero once it is ready to watch the draw. */
#define PGXP_GO_PHYS 0x000FFFF0u
#define PGXP_GO_ADDR 0x800FFFF0u

#define PGXP_OFX ((160 << 16) | 0x5000) /* 160.3125 */
#define PGXP_OFY ((120 << 16) | 0x2400) /* 120.140625 */
#define PGXP_H 700
#define PGXP_TRZ 1000

/* V0-V2 (x, y, z), identity rotation. */
static const short pgxp_vertices[3][3] = {{-93, -71, 0}, {87, -53, 13}, {9, 97, -21}};

#endif
