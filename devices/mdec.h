// The MDEC movie decoder.
//
// Least form until the decoder is built: its recent-activity query.
#pragma once
#include <cstdint>

// 1 when a colour macroblock was decoded at most n x 338,688 + 169,344
// guest cycles ago. No decode has happened yet, so always 0.
int mdec_recently_active(uint32_t n);
