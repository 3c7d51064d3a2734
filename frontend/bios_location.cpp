/*
 * Tries a BIOS path text against a fixed series of places, from the current directory outwards to
 * the executable's parents, and returns the first hit or the text itself.
 */
#include "frontend/bios_location.h"

#include "config/config_loader.h"
#include "frontend/runtime_paths.h"

namespace fs = std::filesystem;

fs::path resolve_bios_path(const char* text, const char* argv0) {
  if (!text || !*text) return {};
  const fs::path p(text);
  if (exists_quiet(p)) return absolute_or_self(p);

  const fs::path r = KestrovanV4::resolve_bios_rom(p);
  if (r != p) return absolute_or_self(r);

  if (p.is_absolute()) return p;

  const fs::path exe_dir = exe_dir_from_argv(argv0);
  if (fs::path d = find_upward(exe_dir, p); !d.empty()) return d / p;

  for (fs::path a = absolute_or_self(exe_dir); !a.empty();) {
    const fs::path c = a / p;
    const fs::path hit = KestrovanV4::resolve_bios_rom(c);
    if (hit != c && exists_quiet(hit)) return hit;
    // A root directory can be its own parent, so without this test the climb would never end.
    if (!a.has_parent_path() || a.parent_path() == a) break;
    a = a.parent_path();
  }

  const fs::path q = fs::path("kestrovan-v4") / p;
  if (fs::path d = find_upward(exe_dir, q); !d.empty()) return d / q;
  return p;
}
