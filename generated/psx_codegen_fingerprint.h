// The code-generation fingerprint: identifies the translated code this
// program carries, so that native overlay modules and save states made for
// other translated code are told apart. It names the overlay cache's module
// directory and is written into save-state headers.
//
// The program carries the interpreting stand-in, whose contract with the
// runtime is its version; the value is the CRC-32 of
// "kestrovan interpreting stand-in v1". Change the text's version whenever
// what the stand-in leaves in the CPU context or RAM changes.
#pragma once
#include <cstdint>

inline constexpr uint32_t PSX_CODEGEN_FINGERPRINT = 0x25eeb270u;
