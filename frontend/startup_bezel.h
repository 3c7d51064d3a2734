// Bezel artwork named by a mod: read, bounded and decoded to RGBA before the
// OpenGL presenter gets it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Largest artwork file read and largest decoded side accepted.
constexpr size_t kBezelMaxFileBytes = size_t{32} << 20;
constexpr int kBezelMaxSide = 8192;

struct StartupBezel {
  std::vector<uint8_t> rgba;  // w x h x 4, top row first
  int w = 0, h = 0;
};

// Decodes an image file's bytes: 1 with the pixels, 0 with why it was
// refused (empty, too large, undecodable, dimensions out of bounds).
int startup_bezel_decode(const uint8_t* bytes, size_t size, StartupBezel* out, std::string* why);
// Reads and decodes path; 1 on success, else 0 with why.
int startup_bezel_read(const std::string& path, StartupBezel* out, std::string* why);
// With OpenGL active and g_bezel_path set: loads the artwork into the
// presenter and prints what happened. 1 when a bezel was set.
int startup_load_bezel();
