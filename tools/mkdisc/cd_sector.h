// CD sector encoding for the disc image builder: BCD addresses, the Mode 2
// Form 1 sector layout of a CD-XA data track, its EDC and its P/Q ECC.
#pragma once
#include <cstddef>
#include <cstdint>

namespace mkdisc {

inline constexpr size_t kRawSectorBytes = 2352;
inline constexpr size_t kUserBytes = 2048;
// LBA 0 lies 2 seconds (150 frames) after the absolute time 00:00:00.
inline constexpr uint32_t kLeadFrames = 150;
inline constexpr uint32_t kFramesPerSecond = 75;
// The highest address a BCD header can hold is 99:59:74.
inline constexpr uint32_t kMaxDiscSectors = 99 * 4500 + 59 * 75 + 74 + 1 - kLeadFrames;

// Raw sector offsets (Mode 2 Form 1).
inline constexpr size_t kHeaderOffset = 12;     // minute, second, frame, mode
inline constexpr size_t kSubheaderOffset = 16;  // file, channel, submode, coding; twice
inline constexpr size_t kUserOffset = 24;
inline constexpr size_t kEdcOffset = 2072;
inline constexpr size_t kEccPOffset = 2076;  // 172 bytes of P parity
inline constexpr size_t kEccQOffset = 2248;  // 104 bytes of Q parity

// Subheader submode bits.
inline constexpr uint8_t kSubmodeEor = 0x01;   // end of record
inline constexpr uint8_t kSubmodeData = 0x08;
inline constexpr uint8_t kSubmodeForm2 = 0x20;
inline constexpr uint8_t kSubmodeEof = 0x80;   // end of file
inline constexpr uint8_t kSubmodeAudio = 0x04;
inline constexpr uint8_t kSubmodeRealTime = 0x40;

// Mode 2 Form 2: 2,324 data bytes after the subheader, EDC at the end.
inline constexpr size_t kForm2Bytes = 2324;
inline constexpr size_t kForm2EdcOffset = 2348;

inline uint8_t to_bcd(uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); }

// Absolute BCD minute, second and frame of an LBA (LBA + 150), which must be
// below kMaxDiscSectors.
void lba_to_bcd_msf(uint32_t lba, uint8_t msf[3]);

// "mm:ss:ff" for a frame count, as a cue sheet writes positions.
void frames_to_msf_text(uint32_t frames, char out[9]);

// The EDC: a CRC-32 over the bytes, generator x^32+x^31+x^16+x^15+x^4+x^3+x+1,
// processed least significant bit first, starting from 0, no final inversion.
uint32_t edc_compute(const uint8_t* data, size_t size);

// Fills the P parity (bytes 2076..2247) and then the Q parity (2248..2351)
// of a raw sector from bytes 12..2075 (and P for Q). The four header bytes
// enter the computation as zeros, as Mode 2 requires; the sector keeps them.
void ecc_fill(uint8_t sector[kRawSectorBytes]);

// Writes a complete Mode 2 Form 1 sector: sync, header with the BCD address
// of `lba` and mode 2, the subheader {0, 0, submode, 0} twice, the user
// data, EDC over subheader and data, and ECC.
void encode_mode2_form1(uint32_t lba, const uint8_t user[kUserBytes], uint8_t submode,
                        uint8_t out[kRawSectorBytes]);

// Writes a complete Mode 2 Form 2 sector: sync, header with the BCD address
// of `lba` and mode 2, the subheader {file, channel, submode, coding} twice,
// the 2,324 data bytes and the EDC over subheader and data (no ECC).
void encode_mode2_form2(uint32_t lba, const uint8_t data[kForm2Bytes], const uint8_t subheader[4],
                        uint8_t out[kRawSectorBytes]);

}  // namespace mkdisc
