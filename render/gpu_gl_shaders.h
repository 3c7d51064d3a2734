// GLSL sources of the OpenGL renderer's seven programs (all "#version 330").
//
// Coordinates: VRAM pixel (x, y) of the main image covers the S x S block at
// (S*x, S*y); VRAM row 0 is GL row 0, so nothing is flipped inside the
// mirror. Full-screen programs draw one triangle built from gl_VertexID.
#pragma once

namespace gl_shaders {

// Full-screen triangle that also carries the present rectangle u_uv_rect
// (the present and interp programs).
extern const char* const kFullscreenUvVs;
// Full-screen triangle without texture coordinates (pack and stencil).
extern const char* const kFullscreenVs;

extern const char* const kPresentFs;  // plain, sharp bilinear, Catmull-Rom; scanlines
// kPresentFs with plain sampling only (what u_sharp 0 selects), with or
// without the scanline darkening.
const char* present_plain_fs(bool scanlines);
extern const char* const kInterpFs;   // linear or change-adaptive blend of two frames
// kInterpFs with the blend mode fixed (linear or change-adaptive), with or
// without the scanline darkening.
const char* interp_fixed_fs(bool adaptive, bool scanlines);
extern const char* const kGeoVs;      // untextured primitives
extern const char* const kGeoFs;
// Textured primitives, dual-source output: the vertex stage for batches
// with (true) or without shaded triangles, the geometry stage that hands a
// shaded batch's fragments their triangles' corners, and the fragment stage
// without or with the bilinear filter and the shaded modulation.
const char* tex_vs(bool shaded);
extern const char* const kTexGs;
extern const char* const kTexFs;
const char* tex_fs(bool bilinear, bool shaded);
extern const char* const kBlitVs;     // upload and copy blits
extern const char* const kBlitFs;
extern const char* const kPackFs;     // main image -> 16-bit VRAM texture
extern const char* const kStencilFs;  // mask bit -> stencil

}  // namespace gl_shaders
