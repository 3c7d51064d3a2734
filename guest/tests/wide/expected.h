/* Expected results of the wide test: one 15-bit pixel per probe of
   scene.h, the same whether or not the picture is widened (VRAM holds the
   4:3 framebuffer either way). */
#ifndef KV_WIDE_EXPECTED_H
#define KV_WIDE_EXPECTED_H

#include "scene.h"

#define WIDE_PROBE(x, y, c) WIDE_PIX(c),
static const unsigned wide_expected[] = {WIDE_PROBES};
#undef WIDE_PROBE

#endif
