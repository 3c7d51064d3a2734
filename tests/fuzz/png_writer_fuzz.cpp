// The PNG writer: the first two bytes give the width and height (1-64 each),
// the rest the pixels (repeated to fill). What it writes must decode, through
// an independent decoder, to the same pixels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/png_writer.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int w = data[0] % 64 + 1, h = data[1] % 64 + 1;
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3, 0);
  for (size_t i = 0; size > 2 && i < rgb.size(); ++i) rgb[i] = data[2 + i % (size - 2)];
  std::vector<uint8_t> png;
  if (!png_encode_rgb(rgb.data(), w, h, &png)) std::abort();
  int dw = 0, dh = 0, comp = 0;
  stbi_uc* pixels = stbi_load_from_memory(png.data(), int(png.size()), &dw, &dh, &comp, 3);
  if (!pixels || dw != w || dh != h || std::memcmp(pixels, rgb.data(), rgb.size()) != 0) std::abort();
  stbi_image_free(pixels);
  return 0;
}
