// Native overlay modules: where they live in the overlay cache, how they are
// named, their `.ranges` manifests and the rules a manifest function must meet
// before it may run in place of guest code in RAM, and the hook block every
// module receives.
//
// A module is a shared library (platform/shared_library.h) translated from
// guest code that the game loads at run time. It is trusted no further than
// its manifest: a function runs only while the CRC-32 of the RAM ranges that
// its manifest names still equals the manifest value and every branch in
// those ranges has its delay slot inside them.
#pragma once
#include <cstdint>
#include <string>

#include "overlay/overlay_callbacks.h"

// The module directory's name parts: code-generation version, flavour.
inline constexpr int kOverlayCodegenVersion = 10;
inline constexpr unsigned kOverlayFlavor = 0;
// The preflight marker's format (module directory, module interface version):
// ".abi_00000015.ok".
inline constexpr const char kOverlayAbiMarkerFormat[] = "%s/.abi_%08x.ok";
// The suffix of a manifest and of a resident marker, in place of the
// module's suffix.
inline constexpr const char kOverlayManifestSuffix[] = ".ranges";
inline constexpr const char kOverlayResidentSuffix[] = ".resident";
// The text a resident marker must hold within its first 255 bytes.
inline constexpr const char kOverlayResidentText[] = "kestrovan bios resident shard v1";

// The exports a module is looked up by.
inline constexpr const char kOverlayExportAbi[] = "overlay_abi";
inline constexpr const char kOverlayExportPairId[] = "overlay_pair_id";
inline constexpr const char kOverlayExportInit[] = "overlay_init";
inline constexpr const char kOverlayExportFlushCycles[] = "overlay_flush_cycles";
// "func_" and 8 upper-case hex digits of the KSEG0 entry address.
inline constexpr const char kOverlayExportFuncFormat[] = "func_%08X";

// --- Cache directory layout ----------------------------------------------------

// The two compilers whose modules are searched, and the tier a module's
// directory earns (the higher tier wins when two could serve the same code).
enum OverlayCompilerDir { OVERLAY_DIR_GCC, OVERLAY_DIR_TCC };

// "<root>/<game>/gcc/<arch>/cg10_<fingerprint>_gc<config hash>_f0" (or
// ".../tcc/..."): the fingerprint and the hash as 8 lower-case hex digits.
std::string overlay_cache_module_dir(const std::string& cache_root, const std::string& game_id,
                                     OverlayCompilerDir compiler, uint32_t codegen_fingerprint,
                                     uint32_t config_hash);

// 2 for a path with a component "gcc", else 1 for one with a component "tcc",
// else 0. Components are compared without regard to case and are separated
// by '/' or '\\'. Null gives 0.
int overlay_path_tier(const char* path);

// The preflight marker's path in a module directory.
std::string overlay_abi_marker_path(const std::string& module_dir);

// --- Module file names -----------------------------------------------------------

// "XXXXXXXX_YYYYYYYY.so" or "XXXXXXXX_YYYYYYYY_ZZZZZZZZ.so": hex digits of
// either case, the suffix exactly as the platform spells it. Returns 1 and
// stores X as the region (the physical RAM address of the first byte of the
// translated region) and Y as the CRC key (either output may be null); Z is
// checked and ignored. Any other name (null included) gives 0.
int psx_overlay_cache_name_parse(const char* name, uint32_t* out_region, uint32_t* out_crc_key);

// The module path with its suffix replaced by `suffix` (a manifest's or a
// resident marker's); "" when the path does not end in the module suffix.
std::string overlay_module_sibling_path(const std::string& module_path, const char* suffix);

// 1 when the module's resident marker exists and holds kOverlayResidentText
// within its first 255 bytes: a module loaded eagerly at start and at every
// rescan. 0 otherwise (no module suffix, too long a path, no marker).
int cache_path_is_bios_resident(const char* module_path);

// The architecture token of the module directories (platform/shared_library.h).
const char* overlay_loader_arch_abi();

// --- Manifests ---------------------------------------------------------------------

inline constexpr int kOverlayMaxRanges = 16;

// One function of a manifest.
struct OverlayManifestFunc {
  uint32_t addr;     // entry, KSEG0 form: (value & 0x1FFFFFFF) | 0x80000000
  uint32_t crc;      // expected CRC-32 of the ranges' RAM bytes, in order
  int32_t has_crc;   // 1 for every record read from an F line
  uint32_t range_start[kOverlayMaxRanges];  // as written (KSEG0 form expected)
  uint32_t range_len[kOverlayMaxRanges];    // bytes
  int32_t nranges;   // 0..16
};

// Provenance of a manifest (its "# kestrovan overlay provenance " line).
enum : int {
  OVERLAY_PROVENANCE_BAD = -1,  // malformed or repeated
  OVERLAY_PROVENANCE_NONE = 0,
  OVERLAY_PROVENANCE_HOSTED = 1,  // "hosted-v1"
  OVERLAY_PROVENANCE_ORPHAN = 2,  // "orphan-v1"
};

// Reads a manifest. Returns the records (allocated with malloc; the caller
// frees them with free) or null when the manifest is rejected: a missing
// file, any bad line or any rule broken rejects it whole. out_count is
// required, the others may be null. Every output is 0 on entry; the count and
// the provenance are written only on success, the pair id and the pair flag
// as soon as the P line is read.
//
// Lines: P <pair id, 1-16 hex digits>, F <address> <CRC>, R <start> <length>
// (1-8 hex digits each); others, comments included, are ignored. A line
// holds at most 128 bytes before its first carriage return and no NUL or
// byte of 0x80 or above. An R line before the first F line is ignored.
OverlayManifestFunc* parse_manifest(const char* path, int* out_count, uint64_t* out_pair_id,
                                    int* out_pair_flag, int* out_provenance);
// The same on bytes in memory (size bytes, NULs included).
OverlayManifestFunc* parse_manifest_bytes(const uint8_t* data, size_t size, int* out_count,
                                          uint64_t* out_pair_id, int* out_pair_flag,
                                          int* out_provenance);

// 1 when the record can be dispatched to: it has a CRC, 1 to 16 ranges, a
// word-aligned KSEG0 entry below 2 MiB, ranges of whole words in KSEG0 below
// 2 MiB that do not overlap, and an entry with at least one whole word of a
// range from it. Null gives 0.
int man_structurally_valid(const OverlayManifestFunc* record);

// 1 when every branch or jump in the ranges (read from guest RAM) has its
// delay slot inside a range and that slot holds no branch; 0 when one does
// not, when the ranges are malformed, or when a range holds an encoding that
// native code cannot be trusted with (branch-likely, coprocessor branches,
// unknown REGIMM forms).
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lens, int nranges);

// The CRC-32 (seed 0xFFFFFFFF, inverted at the end) of the RAM bytes of the
// ranges in order, each start taken as a physical offset. False (crc
// untouched) when a range does not lie inside RAM.
bool overlay_ranges_crc(const uint32_t* starts, const uint32_t* lens, int nranges, uint32_t* crc);

// The sum of the page-write generations over the ranges: while it is
// unchanged, nothing under the ranges was written and an earlier CRC result
// still holds.
uint32_t overlay_ranges_pagegen_sum(const uint32_t* starts, const uint32_t* lens, int nranges);

// The RAM match: 1 when the CRC of the record's ranges equals its `crc` and
// its delay-slot coverage holds.
int overlay_func_matches_ram(const OverlayManifestFunc* record);

// --- The hook block ------------------------------------------------------------------

// The one hook block every module's overlay_init receives; filled on the
// first call and never changed afterwards.
const OverlayCallbacks* overlay_module_callbacks();
