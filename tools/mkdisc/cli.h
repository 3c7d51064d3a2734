// The command line of kestrovan-mkdisc:
//
//   kestrovan-mkdisc --volume ID [--iso OUT.iso] [--cue OUT.cue [--split]]
//                    [--audio PCM | --tone HZ:SECONDS]... DEST=SOURCE...
//
// DEST is the path on the disc (see iso9660.h for the names accepted),
// SOURCE a file on the host. --audio and --tone add CD-DA tracks after the
// data track, in the order given; they need --cue.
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
};

// Parses the arguments (without the program name).
bool parse_args(const std::vector<std::string>& args, Options* opts, std::string* error);

// Parses, reads the sources, builds and writes the disc. Returns the exit
// status: 0 done, 1 failed, 2 bad usage. Messages go to `err`.
int run_mkdisc(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

extern const char kUsage[];

}  // namespace mkdisc
