/*
 * Turns the command line into a disc in two stages. The first parses the arguments into an option
 * record and checks those that depend on each other, without opening a source file. The second
 * reads or synthesises the sources, packs the files and XA channels into the data track, appends
 * the audio tracks and hands the result to the writer. Sector totals are kept along the way so
 * that oversized input stops early, and each failure travels back as a message in a shared error
 * string.
 */
#include "tools/mkdisc/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <ostream>

#include "tools/mkdisc/disc_image.h"
#include "tools/mkdisc/iso9660.h"

namespace mkdisc {
namespace fs = std::filesystem;

const char kUsage[] =
    "usage: kestrovan-mkdisc --volume ID [--iso OUT.iso] [--cue OUT.cue [--split]]\n"
    "                        [--audio PCM | --tone HZ:SECONDS]...\n"
    "                        [--xa DEST (--xa-pcm FORMAT:PCM | --xa-tone FORMAT:HZ:SECONDS)...]...\n"
    "                        DEST=SOURCE...\n"
    "  --volume ID        volume identifier: 1-32 of A-Z 0-9 _\n"
    "  --iso OUT.iso      write the data track as 2048-byte sectors\n"
    "  --cue OUT.cue      write 2352-byte sectors to OUT.bin and a cue sheet\n"
    "  --split            with --cue: one \"OUT (Track NN).bin\" per track\n"
    "  --audio PCM        add a CD-DA track from raw 44100 Hz 16-bit stereo PCM\n"
    "  --tone HZ:SECONDS  add a CD-DA track holding a sine tone\n"
    "  --xa DEST          add an XA file of interleaved real-time audio sectors; its\n"
    "                     channels 0, 1, ... are the --xa-pcm/--xa-tone options after it\n"
    "  --xa-pcm FORMAT:PCM        a channel from raw 16-bit little-endian PCM\n"
    "  --xa-tone FORMAT:HZ:SECONDS  a channel holding a sine tone\n"
    "                     FORMAT: stereo (37800 Hz, left first) or mono (18900 Hz)\n"
    "  DEST=SOURCE        pack the host file SOURCE as DEST, e.g. DATA/LEVEL1.BIN=lvl.bin;\n"
    "                     names are ISO 9660 level 1: 8.3 of A-Z 0-9 _, directories\n"
    "                     of 1-8 such characters, at most 7 levels\n";

namespace {

bool parse_number(const std::string& text, double* out) {
  // The filter refuses signs, exponents, hex digits, "inf" and "nan", which strtod would otherwise
  // accept.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The end pointer catches text such as "1.2.3", where strtod stops at the second dot, and a lone
  // ".", where it converts nothing. errno catches a value out of range.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Reads a whole regular file of at most `max_bytes`.
bool read_source(const fs::path& path, uint64_t max_bytes, std::vector<uint8_t>* data,
                 std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *error = "cannot read " + path.string() + ": not a regular file";
    return false;
  }
  uint64_t size = fs::file_size(path, ec);
  if (ec) {
    *error = "cannot read " + path.string() + ": " + ec.message();
    return false;
  }
  // Tested before the buffer is sized, so an oversized file costs no memory.
  if (size > max_bytes) {
    *error = path.string() + " is too large for a disc (" + std::to_string(size) + " bytes)";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  data->resize(size_t(size));
  // A file that shrank since its size was taken fails the read, and one that grew still has a byte
  // to peek at. An empty file passes and gives an empty vector.
  if (!in || !in.read(reinterpret_cast<char*>(data->data()), std::streamsize(size)) ||
      in.peek() != std::ifstream::traits_type::eof()) {
    *error = "cannot read " + path.string() + " (it changed or is unreadable)";
    return false;
  }
  return true;
}

// "stereo:REST" or "mono:REST": the format, and REST in *rest.
bool parse_xa_format(const std::string& v, bool* stereo, std::string* rest) {
  // Splits at the first colon only, so "stereo:630:2" leaves "630:2" for the caller, and a PCM
  // path may hold colons of its own.
  size_t colon = v.find(':');
  if (colon == std::string::npos) return false;
  const std::string f = v.substr(0, colon);
  if (f != "stereo" && f != "mono") return false;
  *stereo = f == "stereo";
  *rest = v.substr(colon + 1);
  return !rest->empty();
}

// One XA channel's sectors from its source.
bool encode_xa_channel(const XaChannelSource& c, XaChannel* out, std::string* error) {
  const int rate = c.stereo ? 37800 : 18900;
  std::vector<int16_t> pcm;
  if (c.tone) {
    pcm = xa_tone(c.hz, rate, c.seconds, c.stereo);
  } else {
    // Each sector holds 8,064 bytes of PCM in either format.
    const uint64_t max = uint64_t(kMaxDiscSectors) * kXaStereoFrames * 4;
    std::vector<uint8_t> bytes;
    if (!read_source(c.pcm, max, &bytes, error)) return false;
    // A stereo frame is two 16-bit samples, 4 bytes; a mono sample is 2 bytes. A partial unit at
    // the end is refused rather than dropped.
    const size_t unit = c.stereo ? 4 : 2;
    if (bytes.empty() || bytes.size() % unit) {
      *error = c.pcm.string() + ": XA PCM must be whole " +
               (c.stereo ? std::string("stereo frames (a multiple of 4 bytes)") : std::string("16-bit samples")) +
               " and not empty";
      return false;
    }
    pcm.resize(bytes.size() / 2);
    // Joins the low byte first whatever the host's byte order: 0x34 0x12 becomes 0x1234.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
  }
  out->coding = c.stereo ? kXaCodingStereo37800 : kXaCodingMono18900;
  return xa_encode_channel(pcm, c.stereo, &out->sectors, error);
}

}  // namespace

bool parse_args(const std::vector<std::string>& args, Options* opts, std::string* error) {
  *opts = Options{};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as it stands, even if it looks like an option, and advances i so
    // that the loop skips it. The reference a was bound before that step, so it still names the
    // option in messages.
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      *v = args[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      opts->help = true;
      // Returns before the checks for required options, so the help text can be had without
      // --volume. The caller must test help before using the other fields.
      return true;
    } else if (a == "--volume") {
      if (!value(&opts->volume)) return false;
    } else if (a == "--iso") {
      if (!value(&v)) return false;
      opts->iso = v;
    } else if (a == "--cue") {
      if (!value(&v)) return false;
      opts->cue = v;
    } else if (a == "--split") {
      opts->split = true;
    } else if (a == "--audio") {
      if (!value(&v)) return false;
      AudioSource s;
      s.pcm = v;
      opts->audio.push_back(s);
    } else if (a == "--tone") {
      if (!value(&v)) return false;
      AudioSource s;
      s.tone = true;
      size_t colon = v.find(':');
      if (colon == std::string::npos || !parse_number(v.substr(0, colon), &s.hz) ||
          !parse_number(v.substr(colon + 1), &s.seconds)) {
        *error = "bad --tone \"" + v + "\": give HZ:SECONDS, e.g. 440:2.5";
        return false;
      }
      opts->audio.push_back(s);
    } else if (a == "--xa") {
      XaFileSource f;
      if (!value(&f.dest)) return false;
      opts->xa.push_back(f);
    } else if (a == "--xa-pcm" || a == "--xa-tone") {
      if (!value(&v)) return false;
      // A channel belongs to the latest --xa, so the order of these options decides both the file
      // and the channel number.
      if (opts->xa.empty()) {
        *error = a + " needs an --xa file before it";
        return false;
      }
      XaChannelSource c;
      std::string rest;
      if (!parse_xa_format(v, &c.stereo, &rest)) {
        *error = "bad " + a + " \"" + v + "\": begin with stereo: or mono:";
        return false;
      }
      if (a == "--xa-pcm") {
        c.pcm = rest;
      } else {
        c.tone = true;
        // Half the sample rate is the highest tone it can carry: 18900 Hz for stereo, 9450 Hz for
        // mono.
        const double nyquist = c.stereo ? 37800 / 2.0 : 18900 / 2.0;
        // 449850 sectors at 75 per second give 5998 seconds.
        const double max_seconds = double(kMaxDiscSectors) / kFramesPerSecond;
        size_t colon = rest.find(':');
        if (colon == std::string::npos || !parse_number(rest.substr(0, colon), &c.hz) ||
            !parse_number(rest.substr(colon + 1), &c.seconds) || !(c.hz > 0 && c.hz <= nyquist) ||
            !(c.seconds > 0 && c.seconds <= max_seconds)) {
          *error = "bad --xa-tone \"" + v + "\": give FORMAT:HZ:SECONDS, e.g. stereo:630:2, with HZ up to half " +
                   "the format's rate and SECONDS above 0";
          return false;
        }
      }
      if (opts->xa.back().channels.size() >= 32) {
        *error = "an XA file has at most 32 channels";
        return false;
      }
      opts->xa.back().channels.push_back(c);
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else {
      // The first equals sign divides the two, so "A=b=c" gives the destination A and the source
      // b=c.
      size_t eq = a.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == a.size()) {
        *error = "bad file argument \"" + a + "\": give DEST=SOURCE";
        return false;
      }
      opts->files.push_back({a.substr(0, eq), fs::path(a.substr(eq + 1))});
    }
  }
  // Rules that join several options wait until the loop has ended, since options may come in any
  // order and --split may precede its --cue.
  if (opts->volume.empty()) {
    *error = "--volume is required";
    return false;
  }
  if (opts->iso.empty() && opts->cue.empty()) {
    *error = "nothing to write: give --iso and/or --cue";
    return false;
  }
  if (opts->split && opts->cue.empty()) {
    *error = "--split needs --cue";
    return false;
  }
  if (!opts->audio.empty() && opts->cue.empty()) {
    *error = "audio tracks need --cue (a .iso holds only the data track)";
    return false;
  }
  if (!check_volume_id(opts->volume, error)) return false;
  for (const FileSource& f : opts->files)
    if (!check_dest_path(f.dest, error)) return false;
  for (const XaFileSource& f : opts->xa) {
    if (!check_dest_path(f.dest, error)) return false;
    if (f.channels.empty()) {
      *error = "--xa " + f.dest + " has no channels: add --xa-pcm or --xa-tone after it";
      return false;
    }
  }
  return true;
}

// Works in memory until the last step: a source that cannot be read, or a disc that cannot be
// built, returns 1 before write_disc has created any output.
int run_mkdisc(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const char* prefix = "kestrovan-mkdisc: ";
  Options opts;
  std::string error;
  if (!parse_args(args, &opts, &error)) {
    err << prefix << error << "\n" << kUsage;
    return 2;
  }
  if (opts.help) {
    out << kUsage;
    return 0;
  }

  // Read the sources, keeping their total within what a disc can hold.
  uint64_t used_sectors = 0;
  std::vector<IsoFile> files;
  for (const FileSource& f : opts.files) {
    IsoFile file;
    file.dest = f.dest;
    // The room shrinks with each file. A file that fits in it cannot push used_sectors past the
    // limit, so the subtraction does not wrap on the next pass.
    uint64_t room = (uint64_t(kMaxDiscSectors) - used_sectors) * kUserBytes;
    if (!read_source(f.source, room, &file.data, &error)) {
      err << prefix << error << "\n";
      return 1;
    }
    // Rounds up to whole sectors: 2048 bytes take one, 2049 take two and an empty file takes none.
    used_sectors += (file.data.size() + kUserBytes - 1) / kUserBytes;
    files.push_back(std::move(file));
  }

  for (const XaFileSource& x : opts.xa) {
    IsoFile file;
    file.dest = x.dest;
    for (const XaChannelSource& c : x.channels) {
      XaChannel ch;
      if (!encode_xa_channel(c, &ch, &error)) {
        err << prefix << x.dest << ": " << error << "\n";
        return 1;
      }
      file.xa.push_back(std::move(ch));
    }
    // The sector count comes from the encoded channels, so an XA file can be measured only after
    // its channels are done.
    used_sectors += xa_file_sector_count(file.xa);
    if (used_sectors > kMaxDiscSectors) {
      err << prefix << "the files do not fit on a disc\n";
      return 1;
    }
    files.push_back(std::move(file));
  }

  Disc disc;
  if (!build_iso(opts.volume, files, &disc.data, &error)) {
    err << prefix << error << "\n";
    return 1;
  }
  // Nothing below reads the packed sources again, so their memory is released before the audio is
  // loaded.
  files.clear();
  for (const AudioSource& a : opts.audio) {
    AudioTrack track;
    bool ok;
    if (a.tone) {
      ok = make_tone_track(a.hz, a.seconds, &track, &error);
    } else {
      std::vector<uint8_t> pcm;
      ok = read_source(a.pcm, uint64_t(kMaxDiscSectors) * kRawSectorBytes, &pcm, &error);
      // Looks for the RIFF tag at byte 0 and WAVE at byte 8. Such a file can have a length that is
      // a multiple of 4, so make_pcm_track would accept it and the header would become audible
      // samples.
      if (ok && pcm.size() >= 12 && pcm[0] == 'R' && pcm[1] == 'I' && pcm[2] == 'F' &&
          pcm[3] == 'F' && pcm[8] == 'W' && pcm[9] == 'A' && pcm[10] == 'V' && pcm[11] == 'E') {
        error = "a WAVE file is not raw PCM";
        ok = false;
      }
      if (ok) ok = make_pcm_track(std::move(pcm), &track, &error);
      if (!ok) error = a.pcm.string() + ": " + error;
    }
    if (!ok) {
      err << prefix << error << "\n";
      return 1;
    }
    disc.audio.push_back(std::move(track));
    // Checked after each track, so the loop stops at the first one that overfills the disc instead
    // of loading the rest.
    if (!check_disc(disc, &error)) {
      err << prefix << error << "\n";
      return 1;
    }
  }

  OutputPaths paths{opts.iso, opts.cue, opts.split};
  if (!write_disc(disc, paths, &error)) {
    err << prefix << error << "\n";
    return 1;
  }
  return 0;
}

}  // namespace mkdisc
