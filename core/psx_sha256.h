// SHA-256 (FIPS 180-4). The caller owns the context, usually on its stack.
#pragma once
#include <cstddef>
#include <cstdint>

struct PsxSha256Ctx {
  uint32_t state[8];
  uint64_t total;      // message bytes fed so far
  uint8_t buffer[64];  // partly filled block
  uint64_t buffered;   // bytes in buffer (0-63)
};

void psx_sha256_init(PsxSha256Ctx* ctx);
void psx_sha256_update(PsxSha256Ctx* ctx, const void* data, size_t len);
void psx_sha256_final(PsxSha256Ctx* ctx, uint8_t out[32]);
void psx_sha256_compute(const void* data, size_t len, uint8_t out[32]);
