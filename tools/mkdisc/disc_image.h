// A whole disc: the data track (track 1, Mode 2 Form 1) followed by CD-DA
// audio tracks, each audio track preceded by a 2-second pregap of silence.
// Written as a cooked .iso (the data track's user data), as one raw .bin of
// 2,352-byte sectors with a .cue, or as one .bin per track with a .cue.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/mkdisc/cd_sector.h"
#include "tools/mkdisc/iso9660.h"

namespace mkdisc {

inline constexpr uint32_t kAudioPregapSectors = 150;
inline constexpr size_t kMaxTracks = 99;
inline constexpr uint32_t kCdSampleRate = 44100;
inline constexpr size_t kStereoFrameBytes = 4;  // 16-bit little-endian, left first
inline constexpr int kToneAmplitude = 16384;

struct AudioTrack {
  std::vector<uint8_t> pcm;  // whole sectors of CD-DA samples
};

struct Disc {
  IsoImage data;
  std::vector<AudioTrack> audio;
};

struct TrackInfo {
  int number = 0;
  bool audio = false;
  uint32_t first_lba = 0;  // first sector stored for the track (its pregap for audio)
  uint32_t start_lba = 0;  // INDEX 01
  uint32_t sectors = 0;    // sectors stored, pregap included
};

// An audio track from raw CD-DA PCM (44,100 Hz, stereo, 16-bit little
// endian). The data must be whole stereo frames and not empty; the last
// sector is padded with silence.
bool make_pcm_track(std::vector<uint8_t> pcm, AudioTrack* out, std::string* error);

// An audio track holding a sine of `hz` (above 0, at most 22,050) for
// `seconds` (above 0) on both channels, amplitude kToneAmplitude:
// sample n = round(kToneAmplitude * sin(2 pi hz n / 44100)).
bool make_tone_track(double hz, double seconds, AudioTrack* out, std::string* error);

std::vector<TrackInfo> disc_tracks(const Disc& disc);
uint32_t disc_sectors(const Disc& disc);

// At most 99 tracks and a last address within 99:59:74.
bool check_disc(const Disc& disc, std::string* error);

// The raw 2,352 bytes of the sector at `lba` (below disc_sectors).
void raw_sector(const Disc& disc, uint32_t lba, uint8_t out[kRawSectorBytes]);

// File names of the raw images: "<stem>.bin" for one file, else
// "<stem> (Track NN).bin" for each track.
std::vector<std::string> bin_file_names(const std::string& stem, size_t track_count, bool split);

// The cue sheet text for the given .bin names (one name: every track in that
// file; one per track: a FILE line per track, each audio file starting with
// its pregap). Positions are counted from the start of each file.
std::string cue_sheet(const Disc& disc, const std::vector<std::string>& bin_names);

struct OutputPaths {
  std::filesystem::path iso;  // empty: no cooked image
  std::filesystem::path cue;  // empty: no raw image; the .bin files go beside it
  bool split = false;         // one .bin per track
};

// Writes the requested images. Every file is written to "<name>.tmp" first
// and all are renamed into place only when every one was written, so a
// failure leaves earlier outputs as they were.
bool write_disc(const Disc& disc, const OutputPaths& paths, std::string* error);

}  // namespace mkdisc
