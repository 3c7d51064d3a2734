#include "frontend/startup_bezel.h"

// A decoder of its own (static), for PNG artwork only: the library's other
// readers (its PNM header parse, for one) misbehave on hostile files.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frontend/frontend_control.h"
#include "host/host_loop.h"
#include "render/gpu_gl_renderer.h"
#include "platform/directory.h"

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The PNG without its empty IDAT chunks, when it has any: the decoder copies
// an empty first IDAT into a buffer it has not allocated yet (a null
// destination). An empty chunk carries no image data, so the image is the
// same. Returns false when there is nothing to drop.
bool drop_empty_idat(const uint8_t* bytes, size_t size, std::vector<uint8_t>* out) {
  constexpr size_t kSignature = 8, kChunkHead = 8, kCrc = 4;
  bool found = false;
  size_t at = kSignature;
  while (at < size && size - at >= kChunkHead) {
    const size_t len = be32(bytes + at);
    if (len == 0 && std::memcmp(bytes + at + 4, "IDAT", 4) == 0) {
      // Dropped with its CRC, or with what there is of it at the end.
      if (!found) out->assign(bytes, bytes + at);
      found = true;
      at += kChunkHead + std::min(kCrc, size - at - kChunkHead);
      continue;
    }
    if (len > size - at - kChunkHead || size - at - kChunkHead - len < kCrc) break;  // truncated: the decoder refuses it
    if (found) out->insert(out->end(), bytes + at, bytes + at + kChunkHead + len + kCrc);
    at += kChunkHead + len + kCrc;
  }
  if (found) out->insert(out->end(), bytes + at, bytes + size);
  return found;
}

// The file's own structure, checked before the decoder trusts its lengths
// (it reserves what a chunk's length says before reading the chunk): a PNG
// signature, an IHDR of 13 bytes first, and every chunk up to IEND inside the
// file. False with the reason in *why.
bool png_structure_fits(const uint8_t* bytes, size_t size, std::string* why) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  constexpr size_t kChunkHead = 8, kCrc = 4, kIhdr = 13;
  if (size < sizeof kSignature || std::memcmp(bytes, kSignature, sizeof kSignature) != 0) {
    *why = "not a decodable image";
    return false;
  }
  size_t at = sizeof kSignature;
  if (size - at < kChunkHead + kIhdr + kCrc || be32(bytes + at) != kIhdr || std::memcmp(bytes + at + 4, "IHDR", 4) != 0) {
    *why = "damaged PNG: no 13-byte IHDR header first";
    return false;
  }
  while (size - at >= kChunkHead) {
    const uint32_t len = be32(bytes + at);
    if (len > 0x7FFFFFFFu || len > size - at - kChunkHead || size - at - kChunkHead - len < kCrc) break;
    if (std::memcmp(bytes + at + 4, "IEND", 4) == 0) return true;
    at += kChunkHead + len + kCrc;
  }
  *why = "damaged PNG: a chunk runs past the end of the file";
  return false;
}

}  // namespace

int startup_bezel_decode(const uint8_t* in_bytes, size_t in_size, StartupBezel* out, std::string* why) {
  std::vector<uint8_t> trimmed;
  const bool dropped = in_bytes && in_size > 8 && drop_empty_idat(in_bytes, in_size, &trimmed);
  const uint8_t* bytes = dropped ? trimmed.data() : in_bytes;
  const size_t size = dropped ? trimmed.size() : in_size;
  *out = StartupBezel{};
  if (!bytes || size == 0) {
    *why = "empty file";
    return 0;
  }
  if (size > kBezelMaxFileBytes) {
    *why = "file larger than " + std::to_string(kBezelMaxFileBytes >> 20) + " MiB";
    return 0;
  }
  if (!png_structure_fits(bytes, size, why)) return 0;
  int w = 0, h = 0, n = 0;
  // The header gives the dimensions before anything is decoded.
  if (!stbi_info_from_memory(bytes, int(size), &w, &h, &n)) {
    *why = "not a decodable image";
    return 0;
  }
  if (w <= 0 || h <= 0 || w > kBezelMaxSide || h > kBezelMaxSide) {
    *why = std::to_string(w) + "x" + std::to_string(h) + " exceeds " + std::to_string(kBezelMaxSide) + " pixels a side";
    return 0;
  }
  // Decoded in the file's own channel count and widened to RGBA here.
  unsigned char* px = stbi_load_from_memory(bytes, int(size), &w, &h, &n, 0);
  if (!px || n < 1 || n > 4) {
    if (px) stbi_image_free(px);
    *why = "not a decodable image";
    return 0;
  }
  if (w <= 0 || h <= 0 || w > kBezelMaxSide || h > kBezelMaxSide) {
    stbi_image_free(px);
    *why = "dimensions out of bounds";
    return 0;
  }
  const size_t pixels = size_t(w) * size_t(h);
  out->rgba.resize(pixels * 4);
  for (size_t i = 0; i < pixels; ++i) {
    const unsigned char* src = px + i * size_t(n);
    uint8_t* dst = &out->rgba[i * 4];
    const bool grey = n < 3;
    dst[0] = src[0];
    dst[1] = grey ? src[0] : src[1];
    dst[2] = grey ? src[0] : src[2];
    dst[3] = n == 2 ? src[1] : n == 4 ? src[3] : 255;
  }
  out->w = w;
  out->h = h;
  stbi_image_free(px);
  return 1;
}

int startup_bezel_read(const std::string& path, StartupBezel* out, std::string* why) {
  *out = StartupBezel{};
  std::FILE* f = platform::open_regular_file(path);
  if (!f) {
    *why = std::string("cannot open: ") + std::strerror(errno);
    return 0;
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    *why = "unreadable";
    return 0;
  }
  if (size_t(size) > kBezelMaxFileBytes) {
    std::fclose(f);
    *why = "file larger than " + std::to_string(kBezelMaxFileBytes >> 20) + " MiB";
    return 0;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  const size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  if (got != bytes.size()) {
    *why = "unreadable";
    return 0;
  }
  return startup_bezel_decode(bytes.data(), bytes.size(), out, why);
}

int startup_load_bezel() {
  if (!g_gl_active || g_bezel_path.empty()) return 0;
  StartupBezel b;
  std::string why;
  if (!startup_bezel_read(g_bezel_path, &b, &why)) {
    std::printf("kestrovan: bezel artwork not loaded: %s (%s)\n", g_bezel_path.c_str(), why.c_str());
    return 0;
  }
  if (!gl_renderer_set_bezel(b.rgba.data(), b.w, b.h)) {
    std::printf("kestrovan: bezel artwork not loaded: %s (no texture)\n", g_bezel_path.c_str());
    return 0;
  }
  std::printf("kestrovan: bezel artwork %dx%d from %s\n", b.w, b.h, g_bezel_path.c_str());
  return 1;
}
