// What the demo's status block should hold where it does not depend on
// time or input, computed on the host from the demo's own code and files.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "guest/guest_image.h"

extern "C" {
#include "guest/demo/dmath.h"
#include "guest/demo/scene_gte.h"
#include "guest/demo/status.h"
#include "guest/tests/gte/gte_ref.h"
extern gte_ref* gte_host;
}

namespace demo_expected {

// The cube at the given angles through the GTE reference model, as the
// demo's scene_transform computes it on the guest, screen X compressed by
// xnum / xden when given. Returns the checksum.
inline uint32_t transform(uint32_t ax, uint32_t ay, face_result faces[CUBE_FACES], int32_t xnum = 0,
                          int32_t xden = 0) {
  gte_ref g;
  std::memset(&g, 0, sizeof g);
  g.xnum = xnum;
  g.xden = xden;
  gte_host = &g;
  uint32_t sum = scene_transform(ax, ay, faces);
  gte_host = nullptr;
  return sum;
}

// Status gte_probe and gte_probe_faces.
inline uint32_t gte_probe(uint32_t* facing, int32_t xnum = 0, int32_t xden = 0) {
  face_result faces[CUBE_FACES];
  uint32_t sum = transform(PROBE_AX, PROBE_AY, faces, xnum, xden);
  if (facing) {
    *facing = 0;
    for (const auto& f : faces) *facing += f.nclip > 0;
  }
  return sum;
}

inline std::string data_file_path() { return KV_BUILD_DIR "/guest/demo/DEMO.DAT"; }

// Status cd_size and cd_checksum.
inline uint32_t data_checksum(uint32_t* size) {
  auto data = guest_image::read_file(data_file_path());
  if (size) *size = uint32_t(data.size());
  return demo_fnv1a(data.data(), uint32_t(data.size()));
}

}  // namespace demo_expected
