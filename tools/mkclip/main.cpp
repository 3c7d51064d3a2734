// kestrovan-mkclip OUT: writes the demo's movie clip (12 frames of 160x128).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/mkclip/clip.h"

// The bytes go to OUT.tmp first and reach OUT only by the rename, so a failed write leaves an
// existing OUT as it was.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrovan-mkclip OUT\n");
    return 2;
  }
  const std::vector<uint8_t> clip = mkclip::encode_demo_clip(160, 128, 12);
  const std::string out = argv[1], tmp = out + ".tmp";
  {
    // The block ends the stream's life, which closes the file, before the rename below moves it.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(clip.data()), std::streamsize(clip.size()));
    if (!f) {
      std::fprintf(stderr, "kestrovan-mkclip: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::fprintf(stderr, "kestrovan-mkclip: cannot rename to %s: %s\n", out.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
