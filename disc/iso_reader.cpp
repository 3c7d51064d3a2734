/*
 * Opens a PS1 disc image and serves its sectors and its ISO 9660 files by name. Open lays the
 * image out on one run of LBAs, either as BinSegments for plain and cue-listed files or as
 * CHDSpans for a CHD, and the rest asks for sectors without caring which backing is in use. Path
 * calls descend from ReadFile or GetFileSize through FindFile, ListFiles and ListFilesByLBA to
 * ReadSector, which yields nothing until Open has set open. Opening and directory failures leave a
 * sentence in last_error, while a failed sector read returns only false. Reads move the segment
 * streams and refill the CHD hunk cache with no locking here, so concurrent calls on one reader
 * need outside locking.
 */
#include "disc/iso_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "disc/chd_reader.h"
#include "disc/cue_sheet.h"
#include "platform/directory.h"

namespace fs = std::filesystem;

namespace PS1 {

namespace {

// Works on ASCII alone and ignores the locale, so bytes above 0x7F in a disc name compare exactly
// as stored.
char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string upper_copy(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = upper_ascii(c);
  return u;
}

// Used for messages. A path ending in a separator has an empty filename, so the whole path is
// given instead of a blank.
std::string last_component(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

// Arguments go straight to snprintf, so they must match the format exactly; a std::string has to
// be passed as c_str().
template <typename... Args>
std::string printf_text(const char* fmt, Args... args) {
  // The first pass only measures. For a 5-character result the buffer gets 6 bytes, because
  // snprintf also writes a terminator, and the resize then drops it.
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  if (n <= 0) return {};
  std::string out(size_t(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(size_t(n));
  return out;
}

// A directory record of `len` readable bytes (len > 32). The identifier is
// cut at the record's end; one that does not reach into the record at all
// makes the record unusable.
bool parse_record(const uint8_t* rec, size_t len, ISOFileEntry& entry) {
  // Fixed offsets of an ISO 9660 directory record: extent at 2, data length at 10, flags at 25
  // with bit 1 marking a directory, identifier length at 32 and the identifier itself from 33.
  entry.lba = ISOReader::Read733(rec + 2);
  entry.size = ISOReader::Read733(rec + 10);
  entry.is_directory = (rec[25] & 0x02) != 0;
  const size_t id_len = rec[32];
  if (id_len == 0) return false;
  // Bounds the name by the record rather than by its own length byte: a 40-byte record claiming a
  // 12-byte identifier yields 7 bytes. The caller's len > 32 keeps the subtraction from wrapping.
  const size_t avail = std::min(id_len, len - 33);
  if (avail == 0) return false;
  const char* id = reinterpret_cast<const char*>(rec + 33);
  // ISO 9660 names a directory's own entry with the single byte 0 and its parent with the single
  // byte 1. They become "." and ".." so that listings can drop them by name.
  if (id_len == 1 && id[0] == 0x00) {
    entry.name = ".";
  } else if (id_len == 1 && id[0] == 0x01) {
    entry.name = "..";
  } else {
    // The version suffix is cut off, so "SYSTEM.CNF;1" is stored as "SYSTEM.CNF". Lookups must
    // therefore ask for names without ";1".
    const char* semi = static_cast<const char*>(std::memchr(id, ';', avail));
    entry.name.assign(id, semi ? size_t(semi - id) : avail);
  }
  return true;
}

// Whether the 5 bytes at `offset` of `in` are "CD001".
bool holds_cd001(std::istream& in, uint64_t offset) {
  char id[5] = {};
  // Cleared before and after the probe: a seek or read past the end sets failure bits that would
  // make the next probe, or the caller's later reads, fail as well.
  in.clear();
  in.seekg(std::streamoff(offset));
  const bool ok = in.read(id, sizeof id) && std::memcmp(id, "CD001", sizeof id) == 0;
  in.clear();
  return ok;
}

}  // namespace

// Decides the layout of an image that no cue sheet describes. The size settles it unless it
// divides by both sector sizes, as 301,056 bytes does (128 raw or 147 cooked sectors); then the
// volume descriptor is looked for at both places. A size that fits neither gives false, and
// OpenImageFiles refuses it afterwards.
bool bare_image_is_raw(std::istream& in, uint64_t size) {
  if (size % kRawSectorBytes != 0) return false;
  if (size % kUserSectorBytes != 0) return true;
  // Byte 0 of a volume descriptor is its type; the identifier follows.
  const uint64_t raw_id = uint64_t(kVolumeDescriptorLba) * kRawSectorBytes + kRawUserDataOffset + 1;
  const uint64_t cooked_id = uint64_t(kVolumeDescriptorLba) * kUserSectorBytes + 1;
  // Cooked is chosen only when the identifier is found at the cooked position and not at the raw
  // one. With no identifier at either place the image counts as raw.
  return holds_cd001(in, raw_id) || !holds_cd001(in, cooked_id);
}

// Reads the 2,352-byte sector of `lba` from a CHD image: zeros for an
// unstored pregap, audio frames byte-swapped to little-endian samples.
static bool read_chd_raw(CHDState& state, uint32_t lba, uint8_t* out, CHDTrackMode* mode_out) {
  // Spans are searched by disc LBA, which differs from the CHD frame number once a pregap is
  // unstored or a track is padded.
  const CHDSpan* span = nullptr;
  for (const CHDSpan& s : state.spans) {
    if (lba - s.first_lba < s.frame_count && lba >= s.first_lba) {
      span = &s;
      break;
    }
  }
  if (!span) return false;
  // Set before the stored check, so an unstored pregap reports its track's mode too.
  if (mode_out) *mode_out = span->mode;
  if (!span->stored) {
    std::memset(out, 0, kRawSectorBytes);
    return true;
  }
  // With 8 frames per hunk, frame 21 lies in hunk 2 at slot 5. The frame is counted from the
  // span's own chd_frame, not from the LBA.
  const uint64_t frame = span->chd_frame + uint64_t(lba - span->first_lba);
  const uint64_t hunk = frame / state.frames_per_hunk;
  const uint64_t slot = frame % state.frames_per_hunk;
  if (hunk > 0xFFFFFFFFull) return false;
  if (slot * kChdCdFrameBytes + kRawSectorBytes > state.hunk_buffer.size()) return false;
  // One decompressed hunk is kept, so consecutive sectors usually cost a single chd_read.
  if (uint32_t(hunk) != state.cached_hunk) {
    if (chd_read(state.file, uint32_t(hunk), state.hunk_buffer.data()) != CHDERR_NONE) {
      // A failed read may have left the buffer partly overwritten, so the cache is marked as
      // holding no hunk; keeping the old number would serve damaged data as the earlier hunk.
      state.cached_hunk = 0xFFFFFFFFu;
      return false;
    }
    state.cached_hunk = uint32_t(hunk);
  }
  std::memcpy(out, state.hunk_buffer.data() + slot * kChdCdFrameBytes, kRawSectorBytes);
  if (span->mode == CHDTrackMode::AUDIO)
    for (size_t i = 0; i < kRawSectorBytes; i += 2) std::swap(out[i], out[i + 1]);
  return true;
}

// Closes the handle on every early return of OpenCHD as well, since the state is owned by a
// unique_ptr there.
CHDState::~CHDState() {
  if (file) chd_close(file);
}

ISOReader::~ISOReader() { Close(); }

// Returns false so that a caller can record the reason and leave in one statement.
bool ISOReader::Fail(std::string message) {
  last_error = std::move(message);
  return false;
}

// Resets everything Open fills in except last_error, which stays so that a failing Open can clean
// up and still report why.
void ISOReader::Close() {
  chd.reset();
  for (BinSegment& s : segments) s.stream.close();
  segments.clear();
  tracks.clear();
  volume_id.clear();
  bin_path.clear();
  root_lba = 0;
  root_size = 0;
  open = false;
}

// Any image already open is dropped first, even if the new one then fails. On success last_error
// may still be set, because the volume descriptor is parsed last and its absence does not fail the
// open.
bool ISOReader::Open(const std::string& path) {
  Close();
  last_error.clear();
  const fs::path p(path);
  const std::string name = last_component(path);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link passes this test and is reported by
  // the later step that tries to open it.
  if (path.empty() || !fs::exists(fs::symlink_status(p, ec)))
    return Fail("disc image " + name + " does not exist");

  std::vector<ImageFile> files;
  std::vector<KestrovanV4::CueTrack> cue_tracks;
  if (KestrovanV4::path_has_extension_ci(p, ".chd")) {
    if (OpenCHD(path)) return true;
    Close();  // drops the tracks a failed walk added
    return false;
  } else if (KestrovanV4::path_has_extension_ci(p, ".cue")) {
    KestrovanV4::CueSheet sheet = KestrovanV4::parse_cue_sheet(p);
    // The first line the parser skipped often is the reason itself.
    const std::string skipped = sheet.note.empty() ? std::string() : " (" + sheet.note + ")";
    if (!sheet.parsed) return Fail("cue sheet " + name + " " + sheet.error);
    if (sheet.files.empty()) return Fail("cue sheet " + name + " names no FILE" + skipped);
    for (const KestrovanV4::CueFileRef& f : sheet.files) {
      if (!f.binary)
        return Fail("cue sheet " + name + " names \"" + f.name +
                    "\", which is not a BINARY file; only BINARY files can be read");
    }
    // Files go in sheet order and each yields one segment, which is what lets a track's file_index
    // serve as an index into segments below.
    for (const KestrovanV4::CueFileRef& f : sheet.files)
      files.push_back({f.path.string(), f.sector_bytes, f.track_type});
    cue_tracks = std::move(sheet.tracks);
    if (!OpenImageFiles(files)) {
      last_error = "cue sheet " + name + ": " + last_error + skipped;
      Close();
      return false;
    }
  } else {
    // A sector size of 0 means unknown and makes OpenImageFiles work out the layout itself.
    files.push_back({path, 0, {}});
    if (!OpenImageFiles(files)) {
      Close();
      return false;
    }
  }

  for (const KestrovanV4::CueTrack& t : cue_tracks) {
    if (t.file_index >= segments.size()) continue;
    // Cue indexes count from the start of their own file. With a file placed at LBA 1000, INDEX 00
    // at frame 0 and INDEX 01 at frame 150 give pregap_lba 1000 and start_lba 1150; without INDEX
    // 00 both are 1150.
    const uint32_t first = segments[size_t(t.file_index)].first_lba;
    CDTrack track;
    track.number = t.number;
    track.audio = t.audio;
    track.start_lba = first + uint32_t(t.index1_frame);
    track.pregap_lba = t.has_index0 ? first + uint32_t(t.index0_frame) : track.start_lba;
    tracks.push_back(track);
  }
  // A bare image, or a sheet that gave no usable track, is presented as a single data track 1 from
  // LBA 0.
  if (tracks.empty()) tracks.push_back({1, false, 0, 0});

  bin_path = segments.front().path;
  // Has to precede the descriptor parse, because ReadSector refuses to read while open is false.
  open = true;
  ParseVolumeDescriptor();  // a disc without one still opens
  return true;
}

// Appends one segment per file, end to end: a first file of 1000 sectors covers LBA 0 to 999 and
// the next begins at 1000. Segments added before a failure stay in place, so the caller must
// Close.
bool ISOReader::OpenImageFiles(const std::vector<ImageFile>& files) {
  uint64_t running = 0;
  for (const ImageFile& file : files) {
    const std::string& f = file.path;
    const std::string name = last_component(f);
    std::error_code ec;
    // Tested ahead of the open for a clear message, and because opening something like a FIFO
    // could block. A missing file passes both tests and fails at the open.
    if (fs::is_directory(f, ec)) return Fail("image file " + name + " is a directory");
    if (fs::exists(f, ec) && !platform::is_regular_file(f))
      return Fail("image file " + name + " is not a regular file");
    if (file.sector_bytes != 0 && file.sector_bytes != kRawSectorBytes &&
        file.sector_bytes != kUserSectorBytes)
      return Fail(printf_text("image file %s holds a %s track of %u-byte sectors; only 2048- and "
                              "2352-byte sectors can be read",
                              name.c_str(), file.track_type.c_str(), unsigned(file.sector_bytes)));
    BinSegment seg;
    seg.path = f;
    // Unbuffered: every read is one whole sector at a fresh position, so a
    // stream buffer would only add a copy (and read ahead for nothing).
    seg.stream.rdbuf()->pubsetbuf(nullptr, 0);
    seg.stream.open(f, std::ios::binary);
    if (!seg.stream) return Fail("image file " + name + " cannot be opened");
    seg.stream.seekg(0, std::ios::end);
    // tellg gives -1 on failure, so the one comparison below covers both an unreadable and an
    // empty file.
    const std::streamoff size = seg.stream.tellg();
    if (!seg.stream || size <= 0) return Fail("image file " + name + " is empty or unreadable");
    const uint64_t bytes = uint64_t(size);
    if (file.sector_bytes != 0) {
      seg.raw = file.sector_bytes == kRawSectorBytes;
      if (bytes % file.sector_bytes != 0)
        return Fail(printf_text(
            "image file %s is %llu bytes, not a whole number of %u-byte sectors as its %s track "
            "needs (%llu whole sectors and %llu bytes over): the file is cut short or damaged",
            name.c_str(), (unsigned long long)bytes, unsigned(file.sector_bytes),
            file.track_type.c_str(), (unsigned long long)(bytes / file.sector_bytes),
            (unsigned long long)(bytes % file.sector_bytes)));
    } else {
      seg.raw = bare_image_is_raw(seg.stream, bytes);
      if (bytes % kRawSectorBytes != 0 && bytes % kUserSectorBytes != 0)
        return Fail(printf_text("image file %s is %llu bytes, not a whole number of 2352- or "
                                "2048-byte sectors: the file is cut short or damaged",
                                name.c_str(), (unsigned long long)bytes));
    }
    const uint64_t count = bytes / (seg.raw ? kRawSectorBytes : kUserSectorBytes);
    // The sum is made in 64 bits, so first_lba and sector_count can be narrowed to 32 bits without
    // loss.
    if (running + count > std::numeric_limits<uint32_t>::max())
      return Fail("image file " + name + " takes the disc beyond the sectors an LBA can address");
    seg.first_lba = uint32_t(running);
    seg.sector_count = uint32_t(count);
    running += count;
    segments.push_back(std::move(seg));
  }
  return true;
}

bool ISOReader::OpenCHD(const std::string& path) {
  // The position of a name is cast to CHDTrackMode further down, so this order must match the
  // enumerators.
  static const char* const kModeNames[8] = {"MODE1",       "MODE1_RAW",   "MODE2",
                                            "MODE2_FORM1", "MODE2_FORM2", "MODE2_FORM_MIX",
                                            "MODE2_RAW",   "AUDIO"};
  const std::string name = last_component(path);
  auto state = std::make_unique<CHDState>();
  const chd_error err = chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &state->file);
  if (err != CHDERR_NONE)
    return Fail(name + ": the CHD image cannot be opened: " + chd_error_string(err));
  const chd_header* header = chd_get_header(state->file);
  if (!header) return Fail(name + ": the CHD image has no header");
  // Whole frames per hunk are what allow read_chd_raw to find a frame by plain division, with none
  // split across two hunks.
  if (header->hunkbytes == 0 || header->hunkbytes % kChdCdFrameBytes != 0)
    return Fail(printf_text("%s: the CHD hunk size %u is not a whole number of %u-byte CD frames",
                            name.c_str(), unsigned(header->hunkbytes), unsigned(kChdCdFrameBytes)));
  state->hunk_bytes = header->hunkbytes;
  state->frames_per_hunk = header->hunkbytes / kChdCdFrameBytes;
  state->hunk_buffer.assign(state->hunk_bytes, 0);
  // Frames the file holds; the track table may not claim more.
  const uint64_t stored_frames = uint64_t(header->totalhunks) * state->frames_per_hunk;

  // The two counters drift apart: unstored pregaps advance only the LBA, and the padding after a
  // track advances only the CHD frame.
  uint64_t r = 0;  // running LBA
  uint64_t c = 0;  // running CHD frame, a multiple of 4
  for (int i = 0; i < 99; ++i) {
    char text[256];
    char type[64], subtype[64], pgtype[64], pgsub[64];
    int track = 0, frames = 0, pregap = 0, postgap = 0;
    std::memset(text, 0, sizeof text);
    type[0] = subtype[0] = pgtype[0] = pgsub[0] = 0;
    // The newer metadata tag is tried first and the older one, which carries no pregap, second.
    // Passing 255 for the 256-byte zeroed buffer keeps the text terminated for sscanf.
    chd_error m = chd_get_metadata(state->file, CDROM_TRACK_METADATA2_TAG, uint32_t(i), text, 255,
                                   nullptr, nullptr, nullptr);
    if (m == CHDERR_NONE) {
      if (std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s "
                            "PGSUB:%63s POSTGAP:%d",
                      &track, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) != 8)
        return Fail(printf_text("%s: CHD track entry %d is malformed", name.c_str(), i));
    } else {
      std::memset(text, 0, sizeof text);
      m = chd_get_metadata(state->file, CDROM_TRACK_METADATA_TAG, uint32_t(i), text, 255, nullptr,
                           nullptr, nullptr);
      // Only an entry missing under both tags ends the table; any other error fails the open
      // instead of silently shortening the disc.
      if (m == CHDERR_METADATA_NOT_FOUND) break;
      if (m != CHDERR_NONE)
        return Fail(printf_text("%s: CHD track entry %d cannot be read: %s", name.c_str(), i,
                                chd_error_string(m)));
      if (std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &track, type, subtype,
                      &frames) != 4)
        return Fail(printf_text("%s: CHD track entry %d is malformed", name.c_str(), i));
      pregap = 0;
    }
    if (track != i + 1)
      return Fail(printf_text("%s: CHD track entry %d is numbered %d, not %d", name.c_str(), i,
                              track, i + 1));
    if (frames <= 0)
      return Fail(printf_text("%s: CHD track %d has no frames", name.c_str(), track));
    int mode = -1;
    for (int k = 0; k < 8; ++k)
      if (std::strcmp(type, kModeNames[k]) == 0) mode = k;
    if (mode < 0)
      return Fail(printf_text("%s: CHD track %d has the unknown type %s", name.c_str(), track, type));
    const CHDTrackMode m_mode = CHDTrackMode(mode);
    const uint64_t f = uint64_t(frames);
    const uint64_t pg = pregap > 0 ? uint64_t(pregap) : 0;
    // A PGTYPE starting with V says that the pregap frames are in the file and already counted in
    // FRAMES, so they add nothing to the track's length on the disc.
    const bool pregap_stored = pgtype[0] == 'V' || pgtype[0] == 'v';
    if (c + f > stored_frames)
      return Fail(printf_text("%s: CHD track %d claims frames beyond the %llu the image holds",
                              name.c_str(), track, (unsigned long long)stored_frames));
    const uint64_t end = r + f + (pregap_stored ? 0 : pg);
    if (end > 0xFFFFFFFFull)
      return Fail(printf_text("%s: CHD track %d takes the disc beyond the sectors an LBA can "
                              "address", name.c_str(), track));
    CDTrack t;
    t.number = track;
    t.audio = m_mode == CHDTrackMode::AUDIO;
    t.pregap_lba = uint32_t(r);
    // Take LBA 1001, a pregap of 150 and 2000 frames. Unstored, the pregap gets its own span at
    // 1001 to 1150, the data runs from 1151 to 3150 and start_lba is 1151. Stored, one span covers
    // 1001 to 3000 and start_lba is again 1151.
    if (pg > 0 && !pregap_stored) {
      state->spans.push_back({uint32_t(r), uint32_t(pg), 0, m_mode, false});
      state->spans.push_back({uint32_t(r + pg), uint32_t(f), c, m_mode, true});
      t.start_lba = uint32_t(r + pg);
    } else {
      state->spans.push_back({uint32_t(r), uint32_t(f), c, m_mode, true});
      t.start_lba = uint32_t(r + (pg > 0 ? std::min(pg, f) : 0));
    }
    r = end;
    // Each track's frames are padded to a multiple of 4 in the CHD: after 1001 frames from 0, the
    // next track's data begins at frame 1004. Without the rounding, later tracks would be read a
    // few frames early.
    c = (c + f + 3) & ~uint64_t(3);
    tracks.push_back(t);
  }
  if (tracks.empty()) return Fail(name + ": the CHD image has no track entries");
  state->total_frames = uint32_t(r);
  bin_path = path;
  // The state is handed over only once the whole table has been accepted; tracks, by contrast, is
  // filled along the way, which is why Open calls Close when this method fails.
  chd = std::move(state);
  open = true;
  ParseVolumeDescriptor();  // a disc without one still opens
  return true;
}

// Segments are contiguous from LBA 0, so the end of the last one is the size of the disc.
uint32_t ISOReader::GetSectorCount() const {
  if (!open) return 0;
  if (chd) return chd->total_frames;
  if (segments.empty()) return 0;
  return segments.back().first_lba + segments.back().sector_count;
}

// An unknown track gives 0, which is also a valid start, so the result alone does not show that
// the track exists.
uint32_t ISOReader::TrackStartLBA(int32_t track) const {
  for (const CDTrack& t : tracks)
    if (t.number == track) return t.start_lba;
  return 0;
}

uint32_t ISOReader::TrackPregapLBA(int32_t track) const {
  for (const CDTrack& t : tracks)
    if (t.number == track) return t.pregap_lba;
  return 0;
}

bool ISOReader::TrackIsAudio(int32_t track) const {
  for (const CDTrack& t : tracks)
    if (t.number == track) return t.audio;
  return false;
}

// The pointer refers into segments and is invalid after Close or another Open.
BinSegment* ISOReader::SegmentForLBA(uint32_t lba) {
  for (BinSegment& s : segments)
    if (lba >= s.first_lba && lba - s.first_lba < s.sector_count) return &s;
  return nullptr;
}

// Gives the kUserSectorBytes of user data, which out must have room for. After a failed read out
// may be partly written and should not be used.
bool ISOReader::ReadSector(uint32_t lba, uint8_t* out) {
  if (!open || !out) return false;
  if (chd) {
    uint8_t raw[kRawSectorBytes];
    CHDTrackMode mode = CHDTrackMode::MODE1;
    if (!read_chd_raw(*chd, lba, raw, &mode)) return false;
    const size_t offset =
        (mode == CHDTrackMode::MODE1 || mode == CHDTrackMode::MODE1_RAW) ? 16 : kRawUserDataOffset;
    std::memcpy(out, raw + offset, kUserSectorBytes);
    return true;
  }
  BinSegment* s = SegmentForLBA(lba);
  if (!s) return false;
  const uint64_t index = lba - s->first_lba;
  const uint64_t offset =
      s->raw ? index * kRawSectorBytes + kRawUserDataOffset : index * kUserSectorBytes;
  // An earlier short read can leave failbit set, and seekg does nothing while it is; hence the
  // clear before the seek and on each way out.
  s->stream.clear();
  if (!s->stream.seekg(std::streamoff(offset))) {
    s->stream.clear();
    return false;
  }
  s->stream.read(reinterpret_cast<char*>(out), kUserSectorBytes);
  const bool ok = s->stream.gcount() == std::streamsize(kUserSectorBytes);
  s->stream.clear();
  return ok;
}

// Here out must hold kRawSectorBytes. For a CHD, an unstored pregap succeeds with zeros.
bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* out) {
  if (!open || !out) return false;
  if (chd) return read_chd_raw(*chd, lba, out, nullptr);
  BinSegment* s = SegmentForLBA(lba);
  if (!s || !s->raw) return false;  // no raw sector is made up for a cooked image
  const uint64_t offset = uint64_t(lba - s->first_lba) * kRawSectorBytes;
  s->stream.clear();
  if (!s->stream.seekg(std::streamoff(offset))) {
    s->stream.clear();
    return false;
  }
  s->stream.read(reinterpret_cast<char*>(out), kRawSectorBytes);
  const bool ok = s->stream.gcount() == std::streamsize(kRawSectorBytes);
  s->stream.clear();
  return ok;
}

// --- ISO 9660 ---------------------------------------------------------------

uint32_t ISOReader::Read733(const uint8_t* field) {
  // ISO 9660 stores such numbers twice, little-endian and then big-endian; only the first four
  // bytes are used. Bytes 10 08 00 00 (hex) read as 0x0810, or 2064.
  return uint32_t(field[0]) | uint32_t(field[1]) << 8 | uint32_t(field[2]) << 16 |
         uint32_t(field[3]) << 24;
}

// On failure the volume and root fields keep their former values. After Open those are empty and
// zero, and a root LBA of 0 makes listings come back empty.
bool ISOReader::ParseVolumeDescriptor() {
  last_error.clear();
  const std::string name = last_component(bin_path);
  uint8_t s[kUserSectorBytes];
  if (!ReadSector(kVolumeDescriptorLba, s))
    return Fail(printf_text("%s: sector 16, the volume descriptor, cannot be read (the image "
                            "holds %u sectors)",
                            name.c_str(), unsigned(GetSectorCount())));
  if (s[0] != 1 || std::memcmp(s + 1, "CD001", 5) != 0)
    return Fail(name + ": sector 16 holds no ISO 9660 primary volume descriptor");
  // Every blank and zero byte goes, inner ones too.
  volume_id.clear();
  // The volume identifier takes the 32 bytes from 40, so a padded "MY DISC" becomes "MYDISC".
  for (size_t i = 40; i < 72; ++i)
    if (s[i] != ' ' && s[i] != 0) volume_id.push_back(char(s[i]));
  // The root directory's record is embedded at byte 156, which puts its extent at 156 + 2 and its
  // length at 156 + 10.
  root_lba = Read733(s + 158);
  root_size = Read733(s + 166);
  return true;
}

void ISOReader::GetRootDirectory(uint32_t* lba, uint32_t* size) const {
  if (lba) *lba = root_lba;
  if (size) *size = root_size;
}

// The first byte is the record's length, and the caller must guarantee that many readable bytes.
bool ISOReader::ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry) {
  if (!record || record[0] <= 32) return false;
  return parse_record(record, record[0], entry);
}

// An empty result can mean an empty directory or a failure; last_error tells them apart for an
// open reader given a nonzero LBA and size.
std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t size) {
  last_error.clear();
  std::vector<ISOFileEntry> out;
  if (!open || lba == 0 || size == 0) return out;
  const std::string name = last_component(bin_path);
  // Size comes from the disc, so it is limited before it decides how much memory to allocate.
  if (size > kMaxDirectoryBytes) {
    Fail(printf_text("%s: the directory at LBA %u claims %u bytes, more than the %u a "
                     "directory may hold",
                     name.c_str(), unsigned(lba), unsigned(size), unsigned(kMaxDirectoryBytes)));
    return out;
  }
  const uint32_t sectors = (size + kUserSectorBytes - 1) / kUserSectorBytes;
  // Added in 64 bits, since an LBA near the 32-bit limit would otherwise wrap and pass the test.
  if (uint64_t(lba) + sectors > GetSectorCount()) {
    Fail(printf_text("%s: the directory at LBA %u (%u sectors) lies beyond the image's %u "
                     "sectors",
                     name.c_str(), unsigned(lba), unsigned(sectors), unsigned(GetSectorCount())));
    return out;
  }
  std::vector<uint8_t> buf(size_t(sectors) * kUserSectorBytes, 0);
  for (uint32_t i = 0; i < sectors; ++i) {
    if (!ReadSector(lba + i, buf.data() + size_t(i) * kUserSectorBytes)) {
      Fail(printf_text("%s: directory sector %u cannot be read", name.c_str(), unsigned(lba + i)));
      return out;
    }
  }

  // Records never cross a sector boundary; the rest of a sector after the
  // last record is zero.
  size_t d = 0;
  while (d < size) {
    size_t k = buf[d];
    if (k == 0) {
      // A zero length byte inside a sector means padding: after a record ending at offset 2010 the
      // walk resumes at 2048. A zero at the very start of a sector ends the directory.
      if (d % kUserSectorBytes == 0) break;
      d = (d / kUserSectorBytes + 1) * kUserSectorBytes;
      if (d >= size) break;
      k = buf[d];
      if (k == 0) break;
    }
    const size_t start = d;
    d += k;
    // The buffer is rounded up to whole sectors, so a record may run past size but not past the
    // buffer.
    if (d > buf.size()) break;
    // Too short to hold an identifier. Since d has already moved on by k, which is not zero here,
    // skipping cannot loop forever.
    if (k <= 32) continue;
    ISOFileEntry e;
    if (!parse_record(buf.data() + start, k, e)) continue;
    if (e.name == "." || e.name == "..") continue;
    out.push_back(std::move(e));
  }
  return out;
}

// Looks for the directory in the root only, ignoring ASCII case. An unknown name gives an empty
// list without setting last_error.
std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string& directory) {
  last_error.clear();
  if (!open) return {};
  std::vector<ISOFileEntry> root = ListFilesByLBA(root_lba, root_size);
  if (directory.empty()) return root;
  const std::string wanted = upper_copy(directory);
  for (const ISOFileEntry& e : root) {
    if (e.is_directory && upper_copy(e.name) == wanted)
      return ListFilesByLBA(e.lba, e.size ? e.size : kUserSectorBytes);
  }
  return {};
}

// Handles one directory level: "DIR/FILE.BIN" lists DIR and looks for FILE.BIN, and a leading
// slash means the root. The split is at the first "/", or at the first backslash if there is none.
// On failure entry is left untouched.
bool ISOReader::FindFile(const std::string& path, ISOFileEntry& entry) {
  last_error.clear();
  if (!open) return false;
  size_t sep = path.find('/');
  if (sep == std::string::npos) sep = path.find('\\');
  std::vector<ISOFileEntry> listing;
  std::string wanted;
  if (sep == std::string::npos) {
    listing = ListFiles("");
    wanted = path;
  } else {
    listing = ListFiles(path.substr(0, sep));
    wanted = path.substr(sep + 1);
  }
  wanted = upper_copy(wanted);
  for (const ISOFileEntry& e : listing) {
    if (upper_copy(e.name) == wanted) {
      entry = e;
      return true;
    }
  }
  // A message from the listing, such as an unreadable directory sector, is kept because it
  // explains more than "not on the disc".
  if (last_error.empty()) Fail(last_component(bin_path) + ": no " + path + " on the disc");
  return false;
}

// Returns the bytes copied, which may be fewer than asked for; last_error is then set if a sector
// was out of range or unreadable. An empty file gives 0 with no message.
uint64_t ISOReader::ReadFile(const std::string& path, uint8_t* buffer, uint64_t max_bytes) {
  last_error.clear();
  ISOFileEntry e;
  if (!buffer || !FindFile(path, e)) return 0;
  // For a 5000-byte file and a larger buffer this makes 3 sectors, the last supplying 904 bytes.
  // Going through the local sector keeps the rest of that sector from being written past the
  // caller's buffer.
  const uint64_t want = std::min<uint64_t>(max_bytes, e.size);
  const uint64_t sectors = (want + kUserSectorBytes - 1) / kUserSectorBytes;
  uint8_t sector[kUserSectorBytes];
  uint64_t copied = 0;
  for (uint64_t i = 0; i < sectors && open; ++i) {
    const uint64_t lba = uint64_t(e.lba) + i;
    // An extent running past the image (or past the last LBA) reads short;
    // it never wraps round to the start of the disc.
    if (lba >= GetSectorCount()) {
      Fail(printf_text("%s: %s runs past the end of the image (sector %llu of %u)",
                       last_component(bin_path).c_str(), path.c_str(), (unsigned long long)lba,
                       unsigned(GetSectorCount())));
      break;
    }
    if (!ReadSector(uint32_t(lba), sector)) {
      Fail(printf_text("%s: sector %llu of %s cannot be read", last_component(bin_path).c_str(),
                       (unsigned long long)lba, path.c_str()));
      break;
    }
    const uint64_t n = std::min<uint64_t>(want - copied, kUserSectorBytes);
    std::memcpy(buffer + copied, sector, size_t(n));
    copied += n;
  }
  return copied;
}

// A missing file and an empty one both give 0; on an open reader, last_error is set only for a
// failed lookup.
uint32_t ISOReader::GetFileSize(const std::string& path) {
  ISOFileEntry e;
  return FindFile(path, e) ? e.size : 0;
}

}  // namespace PS1
