#include "core/frame_fingerprint.h"

uint64_t g_fp_wr_hash = kFingerprintHashStart;
uint64_t g_fp_pc_hash = kFingerprintHashStart;
uint64_t g_fp_write_count = 0;
uint64_t g_fp_mmio_hash = kFingerprintHashStart;
uint64_t g_fp_mmio_count = 0;
uint64_t g_fp_sp_hash = kFingerprintHashStart;
uint64_t g_fp_sp_count = 0;
