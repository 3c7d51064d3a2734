// Cue sheets: the parser, then the image reader mounting the sheet over a
// small track file beside it. A sheet is never kept with more than 99 tracks
// or files, and a mounted one answers every track query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "disc/cue_sheet.h"
#include "disc/iso_reader.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    const std::vector<uint8_t> track(2352 * 20, 0);
    fuzz::write("a.bin", track.data(), track.size());
    fuzz::write("b.bin", track.data(), 2048 * 3);
    return true;
  }();
  (void)ready;
  const auto cue = fuzz::write("disc.cue", data, size);
  const KestrovanV4::CueSheet sheet = KestrovanV4::parse_cue_sheet(cue);
  if (sheet.tracks.size() > 99 || sheet.files.size() > 99) std::abort();
  if (!sheet.parsed && (sheet.error.empty() || !sheet.tracks.empty() || !sheet.files.empty())) std::abort();
  for (const KestrovanV4::CueTrack& t : sheet.tracks)
    if (t.number < 1 || t.number > 99 || t.file_index >= sheet.files.size()) std::abort();
  PS1::ISOReader reader;
  if (!reader.Open(cue.string())) {
    if (reader.LastError().empty()) std::abort();
    return 0;
  }
  std::vector<uint8_t> sector(2352);
  for (int t = 0; t <= 100; ++t) {
    reader.ReadSector(reader.TrackStartLBA(t), sector.data());
    reader.TrackPregapLBA(t);
    reader.TrackIsAudio(t);
  }
  reader.ReadRawSector(reader.GetSectorCount() - 1, sector.data());
  return 0;
}
