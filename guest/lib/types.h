/* Fixed-width types for the guest programs. Headers that describe data
   shared with the host (inputs, result layouts) use only these, so the
   host tests compile them as well. */
#ifndef KV_TYPES_H
#define KV_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;

#endif
