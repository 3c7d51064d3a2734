// Reading the stock disc image directly, past the CD-ROM drive and the sector
// hook: the fingerprint of a whole image, the SHA-256 of a byte range of it,
// and the data file a cue sheet names. Digests are 64 lower-case hex digits.
// Each function's failure text replaces the caller's error text; on success
// the error text is left alone.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_package.h"

namespace KestrovanV4 {

// The fingerprint of an image (or any file): every decoded 2,352-byte sector
// of a CHD, the bytes of the data file otherwise (a cue sheet's data file,
// found through disc-path resolution). An empty path is true with an empty
// digest.
bool sha256_file(const std::filesystem::path& image, std::string& digest, std::string& error);
// How many times sha256_file has started reading a file in this process.
uint64_t sha256_file_reads();

// The SHA-256 of `length` bytes at `offset` of the stock image in the address
// space of `target`: disc_raw counts bytes of 2,352-byte sectors, disc_user
// bytes of 2,048-byte user data. On a plain image whose size is a multiple of
// 2,352 user offsets are mapped onto the raw sectors as Mode 2 (user data at
// +24); otherwise offsets are file positions.
bool sha256_disc_range(const std::filesystem::path& stock, ModPatchTarget target, uint64_t offset, uint64_t length,
                       std::string& digest, std::string& error);

// The data file of a cue sheet: its first complete FILE name joined with the
// cue's folder. Any other path is returned unchanged. Empty on failure.
std::filesystem::path raw_image_path(const std::filesystem::path& image, std::string& error);

// The name of a cue sheet's FILE line (quoted, or bare up to a blank) and
// the text after it; false for any other line or an empty name.
bool cue_file_line(const std::string& line, std::string& name, std::string& rest);

}  // namespace KestrovanV4
