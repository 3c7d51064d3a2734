/*
 * Finds the icon file next to the program, decodes it to RGBA and hands it to SDL. The search
 * result sits in static variables, so the disk is searched once, while the image is read again at
 * each request to set it. Every failure on the way just returns and leaves the window as it was.
 */
#include "frontend/psx_window_icon.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/directory.h"
#include "platform/exe_path.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

namespace {

std::string s_cached;
bool s_resolved = false;
int s_searches = 0;

fs::path parent_of_absolute(const char* p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  if (ec) return {};
  return abs.parent_path();
}

// Tries one source after another and ends with the current directory, so the result is never
// empty.
fs::path base_directory(const char* argv0) {
  fs::path exe = platform::executable_path();
  if (!exe.empty() && !exe.parent_path().empty()) return exe.parent_path();
  if (const char* app = std::getenv("APPIMAGE"); app && *app) {
    fs::path p = parent_of_absolute(app);
    if (!p.empty()) return p;
  }
  if (argv0 && *argv0) {
    fs::path p = parent_of_absolute(argv0);
    if (!p.empty()) return p;
  }
  if (char* sdl = SDL_GetBasePath()) {
    fs::path p(sdl);
    // SDL allocated this string for the caller; p already holds a copy.
    SDL_free(sdl);
    if (!p.empty()) return p;
  }
  return ".";
}

}  // namespace

// Only the argv0 of the first call counts, since later calls return the cached text.
const char* psx_window_icon_path(const char* argv0) {
  if (!s_resolved) {
    ++s_searches;
    const fs::path base = base_directory(argv0);
    const fs::path candidates[] = {base / "assets" / "kestrovan.png", base / "kestrovan.png",
                                   base / ".." / "assets" / "kestrovan.png"};
    s_cached.clear();
    for (const fs::path& c : candidates) {
      std::error_code ec;
      if (fs::is_regular_file(fs::status(c, ec))) {
        s_cached = c.string();
        break;
      }
    }
    s_resolved = true;
  }
  return s_cached.c_str();
}

void psx_apply_window_icon(SDL_Window* window, const char* argv0) {
  if (!window) return;
  const char* path = psx_window_icon_path(argv0);
  if (!path[0]) return;
  std::FILE* f = platform::open_regular_file(path);
  if (!f) return;
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size <= 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return;
  }
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  // A short read is dropped here, and the decoder takes the length as an int.
  if (got != bytes.size() || bytes.size() > size_t(INT32_MAX)) return;
  int w = 0, h = 0, n = 0;
  // The final 4 forces RGBA output whatever the file holds, which the pitch of w * 4 and the masks
  // below rely on.
  unsigned char* pixels = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 4);
  if (!pixels) return;
  if (w > 0 && h > 0) {
    // The surface borrows `pixels` without copying, so the buffer is freed only after it.
    // SDL_SetWindowIcon makes its own copy, so neither has to outlive this call.
    SDL_Surface* s = SDL_CreateRGBSurfaceFrom(pixels, w, h, 32, w * 4, 0x000000FFu, 0x0000FF00u, 0x00FF0000u,
                                              0xFF000000u);
    if (s) {
      SDL_SetWindowIcon(window, s);
      SDL_FreeSurface(s);
    }
  }
  stbi_image_free(pixels);
}

void psx_window_icon_reset_for_test() {
  s_cached.clear();
  s_resolved = false;
  s_searches = 0;
}

int psx_window_icon_search_count() { return s_searches; }
