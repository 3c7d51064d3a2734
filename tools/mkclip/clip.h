// The demo's movie clip file: the decoder's table uploads and one decode
// command per frame, ready to be written word by word to the motion
// decoder. Little-endian.
//
//   0   u32 magic "KVMV"
//   4   u32 version (1)
//   8   u16 width, u16 height (pixels, multiples of 16)
//   12  u32 frames
//   16  u32 byte offset of the table words, 20 u32 their count
//   24  frames x (u32 byte offset, u32 word count) of each frame's words
//
// The table words are the set-quantisation command 0x40000001 with 32
// words (luma then chroma table) and the set-scale command 0x60000000 with
// 32 words. Each frame is one 15-bit decode command word and its run-length
// data; its macroblocks go column by column (top to bottom, then the next
// column to the right), so the output of each column is a 16-pixel-wide
// strip as tall as the picture.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace mkclip {

constexpr uint32_t kMagic = 0x564D564Bu;  // "KVMV"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderBytes = 24;

struct Span {
  uint32_t offset = 0, words = 0;
};

struct Clip {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> tables;
  std::vector<std::vector<uint32_t>> frames;
};

// Reads a clip file's bytes; false with a message for a malformed one.
inline bool parse(const std::vector<uint8_t>& b, Clip* out, std::string* error) {
  auto u32 = [&](size_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
  };
  auto words = [&](Span s, std::vector<uint32_t>* w) {
    if (s.offset % 4 || s.offset > b.size() || uint64_t(s.words) * 4 > b.size() - s.offset) return false;
    w->resize(s.words);
    for (uint32_t i = 0; i < s.words; ++i) (*w)[i] = u32(s.offset + 4ull * i);
    return true;
  };
  if (b.size() < kHeaderBytes || u32(0) != kMagic || u32(4) != kVersion) {
    *error = "not a version 1 clip";
    return false;
  }
  out->width = u32(8) & 0xFFFF;
  out->height = u32(8) >> 16;
  const uint32_t n = u32(12);
  if (n > 4096 || kHeaderBytes + 8ull * n > b.size()) {
    *error = "frame index out of range";
    return false;
  }
  if (!words({u32(16), u32(20)}, &out->tables)) {
    *error = "table words out of range";
    return false;
  }
  out->frames.assign(n, {});
  for (uint32_t f = 0; f < n; ++f)
    if (!words({u32(kHeaderBytes + 8 * f), u32(kHeaderBytes + 8 * f + 4)}, &out->frames[f])) {
      *error = "frame " + std::to_string(f) + " out of range";
      return false;
    }
  return true;
}

// Encodes the demo's clip: `frames` synthetic pictures of width x height.
std::vector<uint8_t> encode_demo_clip(uint32_t width, uint32_t height, uint32_t frames);

// The flat macroblocks of frame 0: DC values (before quantisation by the
// table's first entry, 2) of Y, Cr and Cb, by macroblock column parity.
struct FlatColour {
  int y, cr, cb;
};
constexpr FlatColour kFlatColours[2] = {{200, 80, -120}, {-300, -40, 100}};

}  // namespace mkclip
