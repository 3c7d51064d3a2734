// The standard CRC-32 (reflected, polynomial 0xEDB88320, as in zlib and PNG).
#pragma once
#include <cstddef>
#include <cstdint>

// The CRC register after feeding `len` bytes, with no pre- or post-inversion.
// Chained callers start at 0xFFFFFFFF and invert the final register.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t len);

// The standard CRC-32 of the data: ~crc32_update(0xFFFFFFFF, data, len).
uint32_t crc32_compute(const uint8_t* data, size_t len);
