// Derived disc images: a plan's whole-disc VCDIFF patch turned into a disc
// image by the trusted xdelta3 decoder, checked and kept under
// <mods root>/cache/<plan fingerprint>.bin for later starts.
#pragma once
#include <filesystem>
#include <string>

#include "mods/mod_runtime_state.h"

namespace KestrovanV4 {

// Builds or reuses the image of the plan's first derived disc. `out` is empty
// when the plan has none, else the cached image. On failure `error` says why
// and nothing is left in the cache but what was there before.
bool materialize_derived_disc(const RuntimeMods& rt, const ModResolution& plan, std::filesystem::path& out,
                              std::string& error);

}  // namespace KestrovanV4
