/* Fixed-width types for the BIOS sources. The parsing and formatting files
   use only these and plain pointers, so the host tests compile them too. */
#ifndef BIOS_TYPES_H
#define BIOS_TYPES_H

#include <stdint.h>
#include <stddef.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int32_t s32;

static inline u32 rd_le32(const u8 *p) {
  return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}
static inline u16 rd_le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }

#endif
