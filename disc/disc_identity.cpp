/*
 * Fills a DiscIdentity record from a disc image and judges it against netplay requirements.
 * identify_disc resolves the path, takes the track table from the mount path, then reads a CHD
 * through the disc reader or a plain data file through a stream. Both branches look for the
 * descriptor at sector 16, scan the start of the data for a boot serial, derive the region and
 * checksum on request. The helpers work together through the record, so a later problem replaces
 * an earlier error_message while flags such as truncated stay set. The netplay verdict comes last
 * because it depends on the fields filled before it.
 */
#include "disc/disc_identity.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/crc32.h"
#include "core/psx_sha256.h"
#include "disc/cue_sheet.h"
#include "disc/disc_path.h"
#include "disc/iso_reader.h"

namespace KestrovanV4 {
namespace fs = std::filesystem;

namespace {

constexpr size_t kScanBytes = 16u << 20;
constexpr size_t kCrcPiece = 64u << 10;
// 8,192 sectors of 2,048 user bytes are 16 MiB, the same amount of data as kScanBytes allows for a
// plain file.
constexpr uint32_t kChdScanSectors = 8192;
// ISO 9660 puts its first volume descriptor at sector 16. In a raw image the user data starts 24
// bytes into the sector, so the offset is 16 * 2,352 + 24.
constexpr uint64_t kRawProbeOffset = 16ull * PS1::kRawSectorBytes + PS1::kRawUserDataOffset;  // 37,656
constexpr uint64_t kCookedProbeOffset = 16ull * PS1::kUserSectorBytes;                      // 32,768

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Type 1, the standard identifier and version 1 mark a primary volume descriptor. The caller must
// supply at least seven bytes.
bool is_descriptor(const uint8_t* d) { return d[0] == 0x01 && std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 0x01; }

std::string volume_id_of(const uint8_t* d) {
  // The volume identifier is a fixed field of 32 bytes padded with blanks, not a terminated
  // string, hence the explicit length. An all-blank field ends up empty.
  std::string v(reinterpret_cast<const char*>(d + 40), 32);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

// The serial named by the first "cdrom:" boot path in the buffer that has the
// form of one (four letters, five digits), as "ABCD-12345".
std::string scan_boot_serial(const std::vector<uint8_t>& buf) {
  const size_t n = buf.size();
  if (n < 6) return {};
  // The bound leaves at least one byte after the six-byte prefix. A candidate that fails a later
  // check only moves the search on to the next position.
  for (size_t p = 0; p + 6 < n; ++p) {
    static const char kPrefix[] = "cdrom:";
    // Only 'c' and 'C' lower to 'c': every other byte is passed over here,
    // without a call per byte of a buffer of megabytes.
    if ((buf[p] | 0x20) != 'c') continue;
    bool hit = true;
    for (int k = 0; k < 6 && hit; ++k)
      hit = std::tolower(buf[p + k]) == kPrefix[k];
    if (!hit) continue;
    size_t q = p + 6;
    while (q < n && (buf[q] == '\\' || buf[q] == '/')) ++q;
    std::string got;
    // The name ends at a blank, a control character listed here or the ';' before the version
    // number. The length cap stops a chance match in binary data from collecting a long run.
    while (q < n && got.size() <= 32) {
      const uint8_t c = buf[q];
      if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
      got.push_back(static_cast<char>(c));
      ++q;
    }
    // Only the last path component counts, so a boot file inside a directory still gives its own
    // name.
    if (const size_t slash = got.find_last_of("\\/"); slash != std::string::npos) got = got.substr(slash + 1);
    std::string alnum;
    for (char c : got)
      if (std::isalnum(static_cast<unsigned char>(c))) alnum.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // Dropping punctuation makes differently written names equal: "cdrom:\SCES_123.45;1" gives
    // "SCES_123.45", then "SCES12345", and returns "SCES-12345". Characters after the ninth are
    // ignored.
    if (alnum.size() < 9) continue;
    bool ok = true;
    for (int k = 0; k < 4; ++k) ok = ok && std::isalpha(static_cast<unsigned char>(alnum[k]));
    for (int k = 4; k < 9; ++k) ok = ok && std::isdigit(static_cast<unsigned char>(alnum[k]));
    if (ok) return alnum.substr(0, 4) + "-" + alnum.substr(4, 5);
  }
  return {};
}

// Decides by the first four characters alone, in any case. A prefix outside the three lists gives
// an empty region.
std::string region_from_serial(const std::string& s) {
  if (s.size() <= 3) return {};
  const std::string p = upper(s.substr(0, 4));
  for (const char* k : {"SCUS", "SLUS", "LSP9"})
    if (p == k) return "NTSC-U";
  for (const char* k : {"SCES", "SLES", "SCED", "SLED"})
    if (p == k) return "PAL";
  for (const char* k : {"SCPS", "SLPS", "SCPM", "SLPM", "ESPM"})
    if (p == k) return "NTSC-J";
  return {};
}

bool buffer_contains(const std::vector<uint8_t>& buf, const std::string& needle) {
  if (needle.empty() || needle.size() > buf.size()) return false;
  const auto* b = reinterpret_cast<const char*>(buf.data());
  return std::string_view(b, buf.size()).find(needle) != std::string_view::npos;
}

// Tries the serial as given, then its file-name form, then the serial scan_boot_serial found. The
// buffer search is case-sensitive, so the last test is what accepts a boot path written in lower
// case. id.serial must therefore be set before this call.
void check_serial(DiscIdentity& id, const std::vector<uint8_t>& buf, const std::string& expected) {
  const std::string want = upper(expected);
  bool match = buffer_contains(buf, want);
  if (!match && want.size() == 10 && want[4] == '-')
    match = buffer_contains(buf, want.substr(0, 4) + "_" + want.substr(5, 3) + "." + want.substr(8, 2));
  if (!match && !id.serial.empty() && id.serial == want) match = true;
  id.serial_match = match;
}

// Only regular files are opened: a named pipe or device would block or never end.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Each byte is widened before its shift; without that, a top byte of 0x80 or more would be shifted
// into the sign bit of an int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void mark_truncated(DiscIdentity& id, uint32_t present, uint32_t expected) {
  id.truncated = true;
  id.sectors_present = present;
  id.sectors_expected = expected;
  id.error_message = "The disc image is truncated: it holds " + std::to_string(present) + " sectors, but the disc needs " +
                     std::to_string(expected) + ".";
}

// A track table whose last track starts at or past the lead-out: the cue
// sheet names sectors its data file does not have.
void check_toc_length(DiscIdentity& id, const PS1::ISOReader& reader) {
  // With a single track there is no later start to compare; identify_disc checks a plain image
  // against its volume size instead.
  const int n = reader.TrackCount();
  if (n < 2) return;
  const uint32_t last_start = reader.TrackStartLBA(n);
  // A track needs at least one sector, so a last track starting at 200,000 with a lead-out of
  // 150,000 is reported as 150,000 present and 200,001 expected.
  if (last_start >= id.leadout_lba) mark_truncated(id, id.leadout_lba, last_start + 1);
}

void read_toc(DiscIdentity& id, const fs::path& mount) {
  PS1::ISOReader reader;
  if (!regular_file(mount) || !reader.Open(mount.string())) {
    // The reader's own reason (which file, which line, what limit) is shown.
    const std::string why = reader.LastError().empty() ? "it is not a regular file" : reader.LastError();
    id.error_message = "Could not mount the disc image for TOC inspection: " + why + ".";
    return;
  }
  id.toc_ok = true;
  // The count is raised to at least 1, so the fingerprint text below has a line for track 1.
  id.track_count = reader.TrackCount() < 1 ? 1 : reader.TrackCount();
  id.leadout_lba = reader.GetSectorCount();
  // This text is what gets hashed. Any change to its wording, field order or line ends changes
  // every fingerprint, and a required_disc_fp made earlier would no longer match.
  std::string text = "kestrovan-toc-v1\n";
  text += "tracks=" + std::to_string(id.track_count) + "\n";
  text += "leadout=" + std::to_string(id.leadout_lba) + "\n";
  for (int32_t t = 1; t <= id.track_count; ++t) {
    text += "t=" + std::to_string(t) + ",a=" + (reader.TrackIsAudio(t) ? "1" : "0") +
            ",start=" + std::to_string(reader.TrackStartLBA(t)) + ",pregap=" + std::to_string(reader.TrackPregapLBA(t)) +
            "\n";
  }
  uint8_t digest[32];
  psx_sha256_compute(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  char hex[65];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in hex[64], which is why the array has 65 bytes.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  id.toc_fingerprint.assign(hex, 64);
  check_toc_length(id, reader);
  reader.Close();
}

// A 2,048-byte read at `offset` that begins with a primary volume descriptor.
bool probe(std::ifstream& in, uint64_t offset, uint8_t* out) {
  // A short read at an earlier offset leaves the stream failed, and the seek would then fail too.
  // `out` must hold 2,048 bytes.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return false;
  in.read(reinterpret_cast<char*>(out), PS1::kUserSectorBytes);
  return static_cast<size_t>(in.gcount()) == PS1::kUserSectorBytes && is_descriptor(out);
}

// The CHD steps: the descriptor at sector 16, the serial in the user data
// of the first 8,192 sectors, and the CRC-32 over every raw sector.
void identify_chd(DiscIdentity& id, const fs::path& mount, const std::string& expected_serial,
                  uint32_t expected_crc, bool compute_crc) {
  PS1::ISOReader reader;
  if (!regular_file(mount) || !reader.Open(mount.string())) {
    id.error_message = "Could not open or decode the CHD disc image.";
    return;
  }
  id.image_opened = true;
  // Sized for a raw sector because the CRC loop reuses this buffer for ReadRawSector.
  std::vector<uint8_t> sector(PS1::kRawSectorBytes);
  if (!reader.ReadSector(16, sector.data()) || !is_descriptor(sector.data())) {
    id.error_message = "No ISO9660 CD001 header was found in the CHD data track.";
    // Without a descriptor there is no serial scan, so the region can only come from the serial
    // the caller expects.
    id.region = region_from_serial(expected_serial);
    return;
  }
  id.iso_header_found = true;
  id.volume_id = volume_id_of(sector.data());

  const uint32_t count = reader.GetSectorCount();
  const uint32_t n = count < kChdScanSectors ? count : kChdScanSectors;
  std::vector<uint8_t> scan(size_t(n) * PS1::kUserSectorBytes);
  bool scanned = true;
  // Sectors are packed without gaps, so a name that crosses a sector boundary is still found. The
  // first failed read ends the loop, and the partial buffer is not searched.
  for (uint32_t lba = 0; lba < n && scanned; ++lba)
    scanned = reader.ReadSector(lba, scan.data() + size_t(lba) * PS1::kUserSectorBytes);
  if (scanned) {
    id.serial = scan_boot_serial(scan);
    if (id.serial_checked) check_serial(id, scan, expected_serial);
  } else {
    id.error_message = "The CHD header is present, but its data track could not be scanned.";
  }
  id.region = region_from_serial(id.serial.empty() ? expected_serial : id.serial);

  if (compute_crc) {
    // CRC-32 starts from all ones and is complemented at the end; between calls `crc` holds the
    // uncomplemented running state.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t lba = 0; lba < count; ++lba) {
      if (!reader.ReadRawSector(lba, sector.data())) {
        id.crc_computed = false;
        id.error_message = "The CHD opened, but a raw sector could not be decoded.";
        return;
      }
      crc = crc32_update(crc, sector.data(), sector.size());
    }
    id.image_crc32 = ~crc;
    id.crc_computed = true;
    if (id.crc_expected) id.crc_match = id.image_crc32 == expected_crc;
  }
}

}  // namespace

// Clears any earlier verdict, then reports the first requirement that fails. The TOC test comes
// first because the track count, lead-out and fingerprint hold only their defaults when the TOC
// could not be read.
void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& e) {
  id.netplay_ok = true;
  id.netplay_message.clear();
  char msg[160];
  msg[0] = '\0';
  if (!id.toc_ok) {
    std::snprintf(msg, sizeof msg, "Disc TOC could not be opened for netplay.");
  } else if (e.require_cue && (!id.used_cue || id.fell_back_to_data)) {
    std::snprintf(msg, sizeof msg,
                  "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
  } else if (e.required_tracks >= 1 && e.required_tracks != id.track_count) {
    std::snprintf(msg, sizeof msg, "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                  id.track_count, e.required_tracks);
  } else if (e.has_required_leadout && id.leadout_lba != e.required_leadout_lba) {
    std::snprintf(msg, sizeof msg, "Disc lead-out LBA %u != required %u.", id.leadout_lba, e.required_leadout_lba);
  } else if (!e.required_disc_fp.empty() && e.required_disc_fp != id.toc_fingerprint) {
    std::snprintf(msg, sizeof msg, "Disc TOC fingerprint does not match this build's required dump.");
  } else {
    // No requirement failed, so the verdict set at the top stands.
    return;
  }
  id.netplay_ok = false;
  id.netplay_message = msg;
}

DiscIdentity identify_disc(const fs::path& path, const std::string& expected_serial, uint32_t expected_crc,
                           bool compare_crc, bool compute_crc, const NetplayDiscExpect* netplay) {
  DiscIdentity id;
  id.serial_checked = !expected_serial.empty();
  id.crc_expected = compare_crc;

  const DiscPathResolution res = resolve_disc_path(path);
  id.used_cue = res.used_cue;
  id.fell_back_to_data = res.fell_back_to_data;
  id.found_owning_cue = res.found_owning_cue;
  const fs::path& data = res.data_path;

  // Runs before any early return, so each netplay verdict below has the TOC result to work with.
  read_toc(id, res.mount_path);

  if (path_has_extension_ci(res.mount_path, ".chd")) {
    identify_chd(id, res.mount_path, expected_serial, expected_crc, compute_crc);
    // A CHD is held to the same netplay expectations as any other image.
    if (netplay) apply_netplay_disc_expect(id, *netplay);
    return id;
  }

  std::ifstream in;
  if (regular_file(data)) in.open(data, std::ios::binary);
  if (!in.is_open() || !in) {
    id.error_message =
        res.message.empty() ? "Could not open the disc image or its CUE-referenced BIN file." : res.message;
    // Without expectations to check, an unreadable TOC alone still turns the netplay verdict to
    // false.
    if (netplay)
      apply_netplay_disc_expect(id, *netplay);
    else if (!id.toc_ok)
      id.netplay_ok = false;
    return id;
  }
  id.image_opened = true;
  std::error_code ec;
  // If the size query fails, the end position of the open stream is used, and a failed seek counts
  // as 0 bytes.
  uint64_t size = fs::file_size(data, ec);
  if (ec) {
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    size = end > 0 ? static_cast<uint64_t>(end) : 0;
  }

  std::vector<uint8_t> sector(PS1::kUserSectorBytes);
  // The raw layout is tried first, and the layout that matches also fixes sector_bytes. The size
  // tests require a whole descriptor: 39,704 bytes for raw, 34,816 for 2,048-byte sectors.
  bool header = size >= kRawProbeOffset + PS1::kUserSectorBytes && probe(in, kRawProbeOffset, sector.data());
  uint64_t sector_bytes = PS1::kRawSectorBytes;
  if (!header && size >= kCookedProbeOffset + PS1::kUserSectorBytes) {
    header = probe(in, kCookedProbeOffset, sector.data());
    sector_bytes = PS1::kUserSectorBytes;
  }
  if (!header) {
    id.error_message = size == 0 ? "The disc image file is empty (0 bytes)."
                                 : "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
    id.region = region_from_serial(expected_serial);
    if (netplay) apply_netplay_disc_expect(id, *netplay);
    return id;
  }
  id.iso_header_found = true;
  id.volume_id = volume_id_of(sector.data());
  // The volume space size (both-endian at byte 80, little-endian half first)
  // is how many sectors the data track must hold.
  const uint64_t present = size / sector_bytes;
  // The division drops a partial last sector: 470,400,000 raw bytes are 200,000 sectors, which is
  // short of a volume of 300,000. A file larger than the volume is accepted. Narrowing `present`
  // loses nothing, because it is then below a 32-bit value.
  const uint32_t volume_sectors = le32(sector.data() + 80);
  if (present < volume_sectors) mark_truncated(id, uint32_t(present), volume_sectors);

  // The scan takes the file's bytes as they are, so for a raw image the 16 MiB include sector
  // headers and error correction data.
  std::vector<uint8_t> scan(static_cast<size_t>(size < kScanBytes ? size : kScanBytes));
  in.clear();
  in.seekg(0);
  bool scanned = false;
  if (in) {
    in.read(reinterpret_cast<char*>(scan.data()), static_cast<std::streamsize>(scan.size()));
    scanned = static_cast<size_t>(in.gcount()) == scan.size();
  }
  if (scanned) {
    id.serial = scan_boot_serial(scan);
    if (id.serial_checked) check_serial(id, scan, expected_serial);
  } else {
    id.error_message = "The ISO header is present, but the image could not be scanned.";
  }
  // A serial read from the disc takes precedence over the expected one.
  id.region = region_from_serial(id.serial.empty() ? expected_serial : id.serial);

  if (compute_crc) {
    in.clear();
    in.seekg(0);
    std::vector<uint8_t> piece(kCrcPiece);
    uint32_t crc = 0xFFFFFFFFu;
    // The final short read puts the stream in a failed state, but its bytes are added before the
    // loop tests it: 100,000 bytes go in as 65,536 and then 34,464.
    while (in) {
      in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
      const std::streamsize got = in.gcount();
      if (got <= 0) break;
      crc = crc32_update(crc, piece.data(), static_cast<size_t>(got));
    }
    id.image_crc32 = ~crc;
    id.crc_computed = true;
    if (id.crc_expected) id.crc_match = id.image_crc32 == expected_crc;
  }
  if (netplay) apply_netplay_disc_expect(id, *netplay);
  return id;
}

}  // namespace KestrovanV4
