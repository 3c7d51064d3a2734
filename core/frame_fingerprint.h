// Program-wide fingerprint accumulators that the debug server's frame
// recorder copies into each fingerprint record. Nothing advances them yet:
// the hashes keep the FNV-1a offset basis 1469598103934665603 and the counts
// stay 0.
#pragma once
#include <cstdint>

constexpr uint64_t kFingerprintHashStart = 1469598103934665603ull;
extern uint64_t g_fp_wr_hash;
extern uint64_t g_fp_pc_hash;
extern uint64_t g_fp_write_count;
extern uint64_t g_fp_mmio_hash;
extern uint64_t g_fp_mmio_count;
extern uint64_t g_fp_sp_hash;
extern uint64_t g_fp_sp_count;
