// Screenshot PNG writer: 8-bit RGB, no interlace, one IDAT chunk holding a
// zlib stream of stored (uncompressed) deflate blocks. No compression
// library is involved; the OpenGL renderer and the debug server write their
// pictures through the same encoder.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

// Encodes a tightly packed RGB image (rows top to bottom, width x 3 bytes
// each) into `out`. 0 (out left empty) when a side is not positive, the
// file would not fit the 32-bit chunk length, or memory runs out.
int png_encode_rgb(const uint8_t* rgb, int width, int height, std::vector<uint8_t>* out);

// Writes the PNG to an open binary stream; 1 when every byte was written,
// 0 otherwise (nothing is written when encoding fails).
int png_write_rgb(std::FILE* file, const uint8_t* rgb, int width, int height);

// Writes the PNG to `path` through "<path>.tmp" and a rename: 1 on success;
// on failure 0 and no partial file is left.
int png_write_file(const std::filesystem::path& path, const uint8_t* rgb, int width, int height);

// The checksums the format uses (exposed for tests).
uint32_t png_crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
uint32_t png_adler32(const uint8_t* data, size_t size);
