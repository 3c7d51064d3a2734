// A user's own BIOS image made selectable through its BIOS profile: the image
// the profile names is read and checked, and a backend row for it joins the
// BIOS registry, so that the start-up's identification by size and CRC-32
// finds it and can activate it.
#pragma once
#include "config/config_loader.h"
#include "core/psx_bios_backend.h"

namespace KestrovanV4 {

// Builds the image record of the profile's ROM file and registers a backend
// for it whose dispatch entries are those of `code` (the module that runs any
// image; null: the bundled backend). The record is not bundled; its size,
// CRC-32, word sum and SHA-256 are the file's, its image_id the profile's id
// (else the ROM's model token), its boot-skip and HLE anchors the profile's
// runtime exports, and its kernel window the profile's kernel-bless copy
// keyed by RAM address.
//
// An image already in the registry (same size and CRC-32) is not added again:
// its backend is returned. Throws std::runtime_error, with the registry
// unchanged, when the ROM cannot be read, is not 524,288 bytes, differs from
// the profile's sha256, has a kernel window outside the ROM, when its
// image_id is taken by another image, or when there is no backend to run it.
const PsxBiosBackend* register_bios_profile(const BiosProfile& profile, const PsxBiosBackend* code = nullptr);

}  // namespace KestrovanV4
