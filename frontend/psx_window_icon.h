// The window icon: "kestrovan.png" shipped beside the executable (in its
// "assets" folder, beside it, or in "../assets"), found once per process and
// set on the window. A missing or undecodable icon silently keeps SDL's
// default one.
#pragma once

struct SDL_Window;

// The icon path, or "" when no candidate exists. Computed on the first call
// (also when empty) and kept; the pointer stays valid for the process.
const char* psx_window_icon_path(const char* argv0);

// Sets the window's icon when the file can be loaded; nothing for a null
// window.
void psx_apply_window_icon(SDL_Window* window, const char* argv0);

// For tests: forget the cached path, and how many searches ran.
void psx_window_icon_reset_for_test();
int psx_window_icon_search_count();
