// The command line of kestrovan-mkdisc:
//
//   kestrovan-mkdisc --volume ID [--iso OUT.iso] [--cue OUT.cue [--split]]
//                    [--audio PCM | --tone HZ:SECONDS]...
//                    [--xa DEST (--xa-pcm FORMAT:PCM | --xa-tone FORMAT:HZ:SECONDS)...]...
//                    DEST=SOURCE...
//
// DEST is the path on the disc (see iso9660.h for the names accepted),
// SOURCE a file on the host. --audio and --tone add CD-DA tracks after the
// data track, in the order given; they need --cue. --xa adds an XA file of
// real-time audio sectors whose channels 0, 1, ... are the --xa-pcm and
// --xa-tone options after it; FORMAT is "stereo" (37,800 Hz) or "mono"
// (18,900 Hz).
#pragma once
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace mkdisc {

struct AudioSource {
  bool tone = false;
  std::filesystem::path pcm;  // raw CD-DA PCM when not a tone
  double hz = 0;
  double seconds = 0;
};

struct XaChannelSource {
  bool stereo = true;
  bool tone = false;
  std::filesystem::path pcm;  // 16-bit little-endian PCM when not a tone
  double hz = 0;
  double seconds = 0;
};

struct XaFileSource {
  std::string dest;
  std::vector<XaChannelSource> channels;
};

struct FileSource {
  std::string dest;
  std::filesystem::path source;
};

struct Options {
  bool help = false;
  std::string volume;
  std::filesystem::path iso;
  std::filesystem::path cue;
  bool split = false;
  std::vector<AudioSource> audio;
  std::vector<FileSource> files;
  std::vector<XaFileSource> xa;
};

// Parses the arguments (without the program name).
bool parse_args(const std::vector<std::string>& args, Options* opts, std::string* error);

// Parses, reads the sources, builds and writes the disc. Returns the exit
// status: 0 done, 1 failed, 2 bad usage. Messages go to `err`.
int run_mkdisc(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

extern const char kUsage[];

}  // namespace mkdisc
