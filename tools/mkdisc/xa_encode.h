// The XA-ADPCM encoder of the disc image builder: 16-bit PCM into the
// eighteen 128-byte sound groups of a real-time audio sector, 4-bit samples,
// as 37,800 Hz stereo (2,016 frames a sector) or 18,900 Hz mono (4,032
// samples). Each 28-sample unit takes the filter and range whose decode
// comes closest to the input, decoded exactly as a player decodes it, so the
// encoder's history follows the player's.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/mkdisc/cd_sector.h"

namespace mkdisc {

inline constexpr int kXaGroups = 18;
inline constexpr int kXaStereoFrames = kXaGroups * 4 * 28;  // 2,016
inline constexpr int kXaMonoSamples = kXaGroups * 8 * 28;   // 4,032
inline constexpr uint8_t kXaCodingStereo37800 = 0x01;
inline constexpr uint8_t kXaCodingMono18900 = 0x04;

// Decoder history of one channel, [0] the last sample.
struct XaChannelHistory {
  int32_t h[2] = {0, 0};
};

// Encodes one sector's sound groups into `out` (2,324 bytes: 18 groups of
// 128, then 20 zero bytes). `pcm` holds 2,016 interleaved stereo frames or
// 4,032 mono samples; the histories carry over between sectors.
void xa_encode_sector(const int16_t* pcm, bool stereo, XaChannelHistory* left, XaChannelHistory* right,
                      uint8_t out[kForm2Bytes]);

// A whole channel: PCM (interleaved stereo at 37,800 Hz, or mono at 18,900
// Hz) cut into sectors, the last padded with silence. Fails on empty input.
bool xa_encode_channel(const std::vector<int16_t>& pcm, bool stereo, std::vector<std::vector<uint8_t>>* sectors,
                       std::string* error);

// The sectors of an XA file: channel c's sector k at position k x n + c for
// n channels (the shorter channels padded with silent sectors), each a
// Mode 2 Form 2 real-time audio sector (submode 0x64, the last also
// end-of-record and end-of-file) of file number `file` starting at `lba`.
struct XaChannel {
  std::vector<std::vector<uint8_t>> sectors;  // 2,324 bytes each
  uint8_t coding = 0;
};
std::vector<uint8_t> xa_file_sectors(const std::vector<XaChannel>& channels, uint8_t file, uint32_t lba);

// A sine of `hz` at `rate` for `seconds`, amplitude kXaToneAmplitude, on
// one channel or both.
inline constexpr int kXaToneAmplitude = 12000;
std::vector<int16_t> xa_tone(double hz, int rate, double seconds, bool stereo);

}  // namespace mkdisc
