/*
 * Lays out a disc as one data track followed by audio tracks and writes it as a plain data image,
 * a cue sheet with raw sectors, or both. The track list derived from the disc gives the positions
 * that both the cue sheet and the raw writer use, so the two agree. Sectors are produced one at a
 * time by address. Outputs are staged under temporary names and renamed only after the last of
 * them has been written and closed.
 */
#include "tools/mkdisc/disc_image.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

namespace mkdisc {
namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;

uint32_t whole_sectors(size_t bytes) {
  // Rounds up: 2352 bytes take one sector, 2353 take two.
  return uint32_t((bytes + kRawSectorBytes - 1) / kRawSectorBytes);
}

// A file written to "<path>.tmp" and renamed into place on commit.
struct StagedFile {
  fs::path path;
  // Empty until the file is opened and again after its rename, which tells discard_staged that
  // there is nothing to remove.
  fs::path tmp;
  std::ofstream out;
};

bool open_staged(const fs::path& path, StagedFile* f, std::string* error) {
  f->path = path;
  f->tmp = path;
  // The suffix is appended to the full name, giving "a.bin.tmp" in the same directory, so the
  // later rename does not cross file systems.
  f->tmp += ".tmp";
  f->out.open(f->tmp, std::ios::binary | std::ios::trunc);
  if (!f->out) {
    *error = "cannot write " + f->tmp.string();
    return false;
  }
  return true;
}

bool close_staged(StagedFile* f, std::string* error) {
  // Buffered bytes may fail only when they are pushed out, so the state is read after the flush
  // and again after the close.
  f->out.flush();
  bool ok = bool(f->out);
  f->out.close();
  if (!ok || f->out.fail()) {
    *error = "writing " + f->tmp.string() + " failed";
    return false;
  }
  return true;
}

void discard_staged(std::vector<StagedFile>& files) {
  std::error_code ec;
  for (StagedFile& f : files) {
    // Closed first, because Windows does not normally let an open file be removed.
    if (f.out.is_open()) f.out.close();
    if (!f.tmp.empty()) fs::remove(f.tmp, ec);
  }
}

// Starts at first_lba, so an audio track's pregap is written too. Write errors stay in the
// stream's state, where close_staged finds them.
void write_track(const Disc& disc, const TrackInfo& t, std::ofstream& out) {
  uint8_t raw[kRawSectorBytes];
  for (uint32_t i = 0; i < t.sectors; ++i) {
    raw_sector(disc, t.first_lba + i, raw);
    out.write(reinterpret_cast<const char*>(raw), kRawSectorBytes);
  }
}

}  // namespace

bool make_pcm_track(std::vector<uint8_t> pcm, AudioTrack* out, std::string* error) {
  if (pcm.empty()) {
    *error = "the audio data is empty";
    return false;
  }
  if (pcm.size() % kStereoFrameBytes != 0) {
    *error = "the audio data is not whole stereo frames of 16-bit samples (" +
             std::to_string(pcm.size()) + " bytes is not a multiple of 4)";
    return false;
  }
  if (pcm.size() > size_t(kMaxDiscSectors) * kRawSectorBytes) {
    *error = "the audio data does not fit on a disc";
    return false;
  }
  // Pads the last sector with zero samples, which are silence: 2356 bytes grow to 4704.
  pcm.resize(size_t(whole_sectors(pcm.size())) * kRawSectorBytes, 0);
  out->pcm = std::move(pcm);
  return true;
}

bool make_tone_track(double hz, double seconds, AudioTrack* out, std::string* error) {
  // Written as a negated range, so a NaN fails it as well; the same holds for the length below.
  if (!(hz > 0 && hz <= kCdSampleRate / 2.0)) {
    *error = "tone frequency must be above 0 and at most 22050 Hz";
    return false;
  }
  const double max_seconds = double(kMaxDiscSectors) / kFramesPerSecond;
  if (!(seconds > 0 && seconds <= max_seconds)) {
    *error = "tone length must be above 0 and at most " + std::to_string(int(max_seconds)) +
             " seconds";
    return false;
  }
  size_t frames = size_t(std::llround(seconds * kCdSampleRate));
  // A length under half a sample rounds to zero frames, which make_pcm_track would refuse as
  // empty.
  if (frames == 0) frames = 1;
  std::vector<uint8_t> pcm(frames * kStereoFrameBytes);
  for (size_t n = 0; n < frames; ++n) {
    double v = kToneAmplitude * std::sin(2.0 * kPi * hz * double(n) / kCdSampleRate);
    // Goes through the signed type so that a negative sample keeps its two's complement bits: -2
    // becomes 0xFFFE, stored as FE FF.
    uint16_t s = uint16_t(int16_t(std::lround(v)));
    uint8_t* p = pcm.data() + n * kStereoFrameBytes;
    // Both channels get the same sample, low byte first.
    p[0] = p[2] = uint8_t(s);
    p[1] = p[3] = uint8_t(s >> 8);
  }
  return make_pcm_track(std::move(pcm), out, error);
}

std::vector<TrackInfo> disc_tracks(const Disc& disc) {
  std::vector<TrackInfo> tracks;
  TrackInfo data;
  data.number = 1;
  data.sectors = disc.data.sectors();
  tracks.push_back(data);
  uint32_t lba = data.sectors;
  for (size_t i = 0; i < disc.audio.size(); ++i) {
    TrackInfo t;
    t.number = int(i + 2);
    t.audio = true;
    t.first_lba = lba;
    // The pregap counts as part of the audio track: first_lba is where it begins, start_lba where
    // the sound begins, and sectors covers both. raw_sector must use the same layout.
    t.start_lba = lba + kAudioPregapSectors;
    t.sectors = kAudioPregapSectors + whole_sectors(disc.audio[i].pcm.size());
    lba += t.sectors;
    tracks.push_back(t);
  }
  return tracks;
}

uint32_t disc_sectors(const Disc& disc) {
  uint64_t n = disc.data.sectors();
  for (const AudioTrack& a : disc.audio) n += kAudioPregapSectors + whole_sectors(a.pcm.size());
  // Summed in 64 bits and clamped, so a huge disc cannot wrap round to a small count that
  // check_disc would accept.
  return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

bool check_disc(const Disc& disc, std::string* error) {
  if (1 + disc.audio.size() > kMaxTracks) {
    *error = "a disc holds at most 99 tracks (the data track and 98 audio tracks)";
    return false;
  }
  if (disc_sectors(disc) > kMaxDiscSectors) {
    *error = "the disc is too long: " + std::to_string(disc_sectors(disc)) +
             " sectors, at most " + std::to_string(kMaxDiscSectors) + " (99:59:74)";
    return false;
  }
  return true;
}

void raw_sector(const Disc& disc, uint32_t lba, uint8_t out[kRawSectorBytes]) {
  if (lba < disc.data.sectors()) {
    // A sector that the data track already holds in raw form is copied as it is; any other is
    // encoded here from its user bytes and submode.
    if (const uint8_t* raw = disc.data.raw_at(lba)) {
      std::memcpy(out, raw, kRawSectorBytes);
      return;
    }
    encode_mode2_form1(lba, disc.data.user.data() + size_t(lba) * kUserBytes,
                       disc.data.submode[lba], out);
    return;
  }
  uint32_t first = disc.data.sectors();
  for (const AudioTrack& a : disc.audio) {
    uint32_t count = kAudioPregapSectors + whole_sectors(a.pcm.size());
    // Earlier tracks have been passed by now, so lba is at least first and the subtraction below
    // cannot wrap.
    if (lba < first + count) {
      uint32_t rel = lba - first;
      if (rel < kAudioPregapSectors)
        std::memset(out, 0, kRawSectorBytes);
      else
        std::memcpy(out, a.pcm.data() + size_t(rel - kAudioPregapSectors) * kRawSectorBytes,
                    kRawSectorBytes);
      return;
    }
    first += count;
  }
  // An address past the last track reads as zeros.
  std::memset(out, 0, kRawSectorBytes);
}

std::vector<std::string> bin_file_names(const std::string& stem, size_t track_count, bool split) {
  std::vector<std::string> names;
  if (!split) {
    names.push_back(stem + ".bin");
    return names;
  }
  for (size_t i = 1; i <= track_count; ++i) {
    char num[8];
    std::snprintf(num, sizeof num, "%02u", unsigned(i));
    names.push_back(stem + " (Track " + num + ").bin");
  }
  return names;
}

std::string cue_sheet(const Disc& disc, const std::vector<std::string>& bin_names) {
  std::vector<TrackInfo> tracks = disc_tracks(disc);
  // Split mode is inferred from the number of names, so the caller must pass either one name or
  // one for each track, in track order.
  const bool split = bin_names.size() > 1;
  std::string cue;
  char pos[9];
  auto index = [&](int n, uint32_t frames) {
    frames_to_msf_text(frames, pos);
    cue += "    INDEX 0" + std::to_string(n) + " " + pos + "\n";
  };
  if (!split) cue += "FILE \"" + bin_names.at(0) + "\" BINARY\n";
  for (size_t i = 0; i < tracks.size(); ++i) {
    const TrackInfo& t = tracks[i];
    // Positions count from the start of the file holding the track.
    const uint32_t base = split ? t.first_lba : 0;
    if (split) cue += "FILE \"" + bin_names.at(i) + "\" BINARY\n";
    char num[4];
    std::snprintf(num, sizeof num, "%02d", t.number);
    cue += std::string("  TRACK ") + num + (t.audio ? " AUDIO\n" : " MODE2/2352\n");
    // INDEX 00 marks the start of the pregap and INDEX 01 the start of the sound. In split mode
    // the base is the track's own start, so INDEX 00 is 00:00:00.
    if (t.audio) index(0, t.first_lba - base);
    index(1, t.start_lba - base);
  }
  return cue;
}

bool write_disc(const Disc& disc, const OutputPaths& paths, std::string* error) {
  if (!check_disc(disc, error)) return false;
  std::vector<TrackInfo> tracks = disc_tracks(disc);
  std::vector<fs::path> bins;
  std::vector<std::string> bin_names;
  if (!paths.cue.empty()) {
    std::string stem = paths.cue.stem().string();
    for (unsigned char c : stem) {
      if (c == '"' || c < 0x20 || c == 0x7F) {
        *error = "the cue sheet name " + paths.cue.filename().string() +
                 " holds a quote or control character, which a FILE line cannot carry";
        return false;
      }
    }
    bin_names = bin_file_names(stem, tracks.size(), paths.split);
    for (const std::string& n : bin_names) bins.push_back(paths.cue.parent_path() / n);
  }

  std::vector<fs::path> all;
  if (!paths.iso.empty()) all.push_back(paths.iso);
  if (!paths.cue.empty()) all.push_back(paths.cue);
  all.insert(all.end(), bins.begin(), bins.end());
  std::set<fs::path> unique;
  for (const fs::path& p : all) {
    // Compares normalised paths, so "x/../a.bin" and "a.bin" clash. Two outputs with one path
    // would also share one temporary file.
    if (!unique.insert(p.lexically_normal()).second) {
      *error = "the output " + p.string() + " is named twice";
      return false;
    }
  }

  // Sized once, so the references taken below stay valid, with k handing out the entries in order.
  std::vector<StagedFile> staged(all.size());
  size_t k = 0;
  auto fail = [&]() {
    discard_staged(staged);
    return false;
  };
  if (!paths.iso.empty()) {
    StagedFile& f = staged[k++];
    if (!open_staged(paths.iso, &f, error)) return fail();
    f.out.write(reinterpret_cast<const char*>(disc.data.user.data()),
                std::streamsize(disc.data.user.size()));
    if (!close_staged(&f, error)) return fail();
  }
  if (!paths.cue.empty()) {
    StagedFile& f = staged[k++];
    if (!open_staged(paths.cue, &f, error)) return fail();
    f.out << cue_sheet(disc, bin_names);
    if (!close_staged(&f, error)) return fail();
    for (size_t b = 0; b < bins.size(); ++b) {
      StagedFile& bf = staged[k++];
      if (!open_staged(bins[b], &bf, error)) return fail();
      if (paths.split) {
        write_track(disc, tracks[b], bf.out);
      } else {
        // A single bin holds the tracks back to back, which is why cue positions then count from
        // the start of the disc.
        for (const TrackInfo& t : tracks) write_track(disc, t, bf.out);
      }
      if (!close_staged(&bf, error)) return fail();
    }
  }
  // Renaming starts only when all outputs are complete, so an earlier failure leaves existing
  // files untouched.
  for (StagedFile& f : staged) {
    std::error_code ec;
    fs::rename(f.tmp, f.path, ec);
    if (ec) {
      *error = "cannot rename " + f.tmp.string() + " to " + f.path.string() + ": " + ec.message();
      return fail();
    }
    // Marks the file as in place, so that a later failure removes only the temporaries still
    // waiting.
    f.tmp.clear();
  }
  return true;
}

}  // namespace mkdisc
