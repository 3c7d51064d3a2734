// The overlay loader's own state as its two source files share it: the
// loader (overlay_loader.cpp, which defines it) and its diagnostics
// (overlay_loader_diag.cpp, which reads it). Not for other callers: they use
// overlay/overlay_loader_internal.h.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "overlay/overlay_loader_internal.h"

namespace overlay_loader_state {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

// A switch given in the environment: set, not empty and not "0".
inline bool env_set(const char* v) { return v && *v && v[0] != '0'; }
inline const char* env_text(const char* name) { return std::getenv(name); }
// The part of a path after its last separator ('/' or '\\').
inline const char* file_name_of(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

extern int s_active;
extern std::string s_cache_root;
extern std::string s_game_id;
extern OverlayCacheEntry s_cache_idx[kOverlayCacheIdxCap];
extern OverlayLazyEntry s_lazy_man[kOverlayLazyCap];
extern int s_nlazy;
extern int s_lazy_overflow;
extern OverlayCandidate s_cand[kOverlayCandCap];
extern int s_ncand;
extern int s_nrange_links;
extern int s_range_overflow;
extern int s_ndlls;
extern int s_valid_count;
extern uint64_t s_cand_overflow;
extern uint32_t s_no_manifest;
extern uint32_t s_pair_aliases;
extern uint64_t s_load_us_last, s_load_us_max, s_load_us_total;

}  // namespace overlay_loader_state

// The diagnostics' own state (probe, fingerprints, the block list's refusal
// base) back to its start; overlay_loader_reset_for_test calls it.
void overlay_loader_diag_reset_for_test();
