#include "disc/disc_identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "core/crc32.h"
#include "core/psx_sha256.h"
#include "disc/cue_sheet.h"
#include "disc/iso_reader.h"
#include "disc_test_support.h"
#include "support/chdman.h"
#include "support/cpu_time.h"

namespace fs = std::filesystem;
using KestrovanV4::DiscIdentity;
using KestrovanV4::identify_disc;
using KestrovanV4::NetplayDiscExpect;
using namespace disc_test;

namespace {

DiscIdentity identify(const fs::path& p, const std::string& serial = "") {
  return identify_disc(p, serial, 0, false, false, nullptr);
}

// A cooked image with a descriptor and `text` (a SYSTEM.CNF) in sector 20.
fs::path cooked_with_text(const fs::path& p, const std::string& text, const std::string& volume = "KV") {
  CookedImage im(24);
  im.pvd(volume, 18, 2048);
  std::memcpy(im.sector(20), text.data(), std::min<size_t>(text.size(), 2048));
  return im.save(p);
}

std::string toc_text_sha(const fs::path& mount) {
  PS1::ISOReader r;
  EXPECT_TRUE(r.Open(mount.string()));
  const int n = r.TrackCount() < 1 ? 1 : r.TrackCount();
  std::string t = "kestrovan-toc-v1\ntracks=" + std::to_string(n) + "\nleadout=" + std::to_string(r.GetSectorCount()) + "\n";
  for (int i = 1; i <= n; ++i)
    t += "t=" + std::to_string(i) + ",a=" + (r.TrackIsAudio(i) ? "1" : "0") + ",start=" +
         std::to_string(r.TrackStartLBA(i)) + ",pregap=" + std::to_string(r.TrackPregapLBA(i)) + "\n";
  uint8_t d[32];
  psx_sha256_compute(reinterpret_cast<const uint8_t*>(t.data()), t.size(), d);
  std::string hex;
  char b[3];
  for (uint8_t x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    hex += b;
  }
  return hex;
}

}  // namespace

TEST(DiscIdentity, BuiltDiscThroughItsCueSheetAndAsFiles) {
  kvtest::TempDir dir;
  const BuiltDisc d =
      build_disc(dir.path(), {{"SYSTEM.CNF", bytes_of("BOOT = cdrom:\\SCES_123.45;1\r\nTCB = 4\r\n")}}, {1.0});

  const DiscIdentity cue = identify(d.cue, "sces-12345");
  EXPECT_TRUE(cue.image_opened);
  EXPECT_TRUE(cue.iso_header_found);
  EXPECT_TRUE(cue.used_cue);
  EXPECT_EQ(cue.volume_id, "KV_TEST");
  EXPECT_EQ(cue.serial, "SCES-12345");
  EXPECT_EQ(cue.region, "PAL");
  EXPECT_TRUE(cue.serial_checked);
  EXPECT_TRUE(cue.serial_match);
  EXPECT_TRUE(cue.toc_ok);
  EXPECT_EQ(cue.track_count, 2);
  EXPECT_EQ(cue.toc_fingerprint, toc_text_sha(d.cue));
  EXPECT_EQ(cue.error_message, "");
  EXPECT_FALSE(cue.crc_computed);

  // The raw .bin is recognised by the raw probe (read through the cue that
  // lists it), the cooked .iso, which no cue lists, by the other.
  for (const fs::path& p : {d.bin, d.iso}) {
    SCOPED_TRACE(p.filename().string());
    const DiscIdentity id = identify(p, "SLUS-00001");
    EXPECT_TRUE(id.iso_header_found);
    EXPECT_EQ(id.used_cue, p == d.bin);
    EXPECT_EQ(id.found_owning_cue, p == d.bin);
    EXPECT_EQ(id.serial, "SCES-12345");
    EXPECT_FALSE(id.serial_match);
    EXPECT_EQ(id.region, "PAL");  // the disc's serial wins over the expected one
  }
}

TEST(DiscIdentity, BootSerialAndExpectedSerialForms) {
  struct Case {
    const char* boot;
    const char* expected;
    const char* serial;
    const char* region;
    bool match;
  };
  const Case cases[] = {
      {"BOOT = cdrom:\\SCES_123.45;1", "", "SCES-12345", "PAL", false},
      {"BOOT=CDROM:/sces_123.45", "SCES-12345", "SCES-12345", "PAL", true},
      {"BOOT = cdrom:SCES_123.45", "sces-12345", "SCES-12345", "PAL", true},
      {"BOOT = cdrom:\\PSX.EXE;1\nX cdrom:\\DIR\\SLPS_012.34;1", "", "SLPS-01234", "NTSC-J", false},
      {"BOOT = cdrom:\\PSX.EXE;1", "SLUS-00001", "", "NTSC-U", false},
      {"BOOT = cdrom:\\PSX.EXE;1 SLUS-00001", "SLUS-00001", "", "NTSC-U", true},
      {"BOOT = cdrom:\\ABCD_123.45;1", "", "ABCD-12345", "", false},
  };
  kvtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boot);
    const DiscIdentity id = identify(cooked_with_text(dir / "x.iso", c.boot), c.expected);
    EXPECT_TRUE(id.iso_header_found);
    EXPECT_EQ(id.serial, c.serial);
    EXPECT_EQ(id.region, c.region);
    EXPECT_EQ(id.serial_checked, *c.expected != '\0');
    EXPECT_EQ(id.serial_match, c.match);
  }
}

TEST(DiscIdentity, HeaderProbesAndProblems) {
  kvtest::TempDir dir;
  // Raw image whose descriptor sits 16 bytes into sector 16 (not at 24): no probe finds it.
  std::vector<uint8_t> raw(size_t(20) * 2352, 0);
  const char pvd[] = "\x01" "CD001" "\x01";
  std::memcpy(raw.data() + 16 * 2352 + 16, pvd, 7);
  write_bytes(dir / "shifted.bin", raw);
  std::memset(raw.data() + 16 * 2352 + 16, 0, 7);
  std::memcpy(raw.data() + 16 * 2352 + 24, pvd, 7);
  std::memset(raw.data() + 16 * 2352 + 24 + 40, ' ', 32);
  std::memcpy(raw.data() + 16 * 2352 + 24 + 40, "  VOL", 5);
  write_bytes(dir / "raw.bin", raw);
  write_bytes(dir / "short.bin", std::vector<uint8_t>(34815, 0));

  const DiscIdentity ok = identify(dir / "raw.bin");
  EXPECT_TRUE(ok.iso_header_found);
  EXPECT_EQ(ok.volume_id, "  VOL");

  const char kNoHeader[] = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
  for (const char* name : {"shifted.bin", "short.bin"}) {
    SCOPED_TRACE(name);
    const DiscIdentity id = identify(dir / name, "SCPS-10001");
    EXPECT_TRUE(id.image_opened);
    EXPECT_FALSE(id.iso_header_found);
    EXPECT_EQ(id.error_message, kNoHeader);
    EXPECT_EQ(id.region, "NTSC-J");  // from the expected serial
  }

  // A named pipe is not opened (it would block), like a missing file.
  ASSERT_EQ(::mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
  for (const char* name : {"missing.bin", "pipe.bin"}) {
    SCOPED_TRACE(name);
    const DiscIdentity missing = identify(dir / name);
    EXPECT_FALSE(missing.image_opened);
    EXPECT_FALSE(missing.toc_ok);
    EXPECT_EQ(missing.error_message, "Could not open the disc image or its CUE-referenced BIN file.");
    EXPECT_FALSE(missing.netplay_ok);
    EXPECT_EQ(missing.netplay_message, "");
  }
}

TEST(DiscIdentity, ChecksumAndNetplayVerdict) {
  kvtest::TempDir dir;
  const fs::path iso = cooked_with_text(dir / "game.iso", "BOOT = cdrom:\\SLUS_000.01;1");
  const std::vector<uint8_t> bytes = read_bytes(iso);
  const uint32_t crc = crc32_compute(bytes.data(), bytes.size());

  const DiscIdentity a = identify_disc(iso, "", crc, true, true, nullptr);
  EXPECT_TRUE(a.crc_computed);
  EXPECT_EQ(a.image_crc32, crc);
  EXPECT_TRUE(a.crc_expected);
  EXPECT_TRUE(a.crc_match);
  EXPECT_FALSE(identify_disc(iso, "", crc ^ 1, true, true, nullptr).crc_match);

  struct Case {
    const char* name;
    NetplayDiscExpect expect;
    const char* message;
  };
  const std::string fp = identify(iso).toc_fingerprint;
  const Case cases[] = {
      {"anything goes", {}, ""},
      {"a bare image is not the full cue", {true, 0, false, 0, ""},
       "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump."},
      {"track count", {false, 3, false, 0, ""},
       "Disc has 1 track(s); netplay requires 3 (use the supported multi-track .cue dump)."},
      {"lead-out", {false, 1, true, 99, ""}, "Disc lead-out LBA 24 != required 99."},
      {"fingerprint compared exactly", {false, 0, false, 0, "AB" + fp.substr(2)},
       "Disc TOC fingerprint does not match this build's required dump."},
      {"matching fingerprint", {false, 1, true, 24, fp}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiscIdentity id = identify_disc(iso, "", 0, false, false, &c.expect);
    EXPECT_EQ(id.netplay_ok, *c.message == '\0');
    EXPECT_EQ(id.netplay_message, c.message);
  }
}

// The path goes through the resolution: its flags are copied and decide the
// netplay cue requirement; the data file of the mounted cue is scanned.
TEST(DiscIdentity, ResolutionFlagsAndTheCueRequirement) {
  kvtest::TempDir dir;
  const BuiltDisc d =
      build_disc(dir.path(), {{"SYSTEM.CNF", bytes_of("BOOT = cdrom:\\SCES_123.45;1\r\n")}}, {1.0});
  const NetplayDiscExpect need_cue{true, 2, false, 0, ""};

  // The bare .bin is replaced by the cue that lists it and counts as the cue.
  const DiscIdentity bare = identify_disc(d.bin, "", 0, false, false, &need_cue);
  EXPECT_TRUE(bare.used_cue);
  EXPECT_TRUE(bare.found_owning_cue);
  EXPECT_FALSE(bare.fell_back_to_data);
  EXPECT_EQ(bare.track_count, 2);
  EXPECT_EQ(bare.serial, "SCES-12345");
  EXPECT_TRUE(bare.netplay_ok) << bare.netplay_message;

  // A cue whose audio FILE is missing falls back to its data file: not the full cue.
  kvtest::write_text(dir / "partial.cue", "FILE \"" + d.bin.filename().string() +
                                              "\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n"
                                              "FILE \"gone.bin\" BINARY\n TRACK 02 AUDIO\n INDEX 01 00:00:00\n");
  const DiscIdentity partial = identify_disc(dir / "partial.cue", "", 0, false, false, &need_cue);
  EXPECT_TRUE(partial.fell_back_to_data);
  EXPECT_FALSE(partial.used_cue);
  EXPECT_EQ(partial.serial, "SCES-12345");
  EXPECT_EQ(partial.netplay_message,
            "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");

  // Nothing to fall back to: the cue text itself is read and holds no descriptor.
  kvtest::write_text(dir / "lost.cue", "FILE \"a.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\n");
  const DiscIdentity lost = identify(dir / "lost.cue", "SLUS-00001");
  EXPECT_FALSE(lost.toc_ok);
  EXPECT_EQ(lost.error_message, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
  EXPECT_EQ(lost.region, "NTSC-U");
}

// The demo disc made into a CHD by chdman identifies as its cue sheet does:
// chdman keeps the cue's track table, so even the TOC fingerprint agrees.
TEST(DiscIdentity, DemoChdMatchesItsCueSheet) {
  kvtest::TempDir dir;
  const std::string demo = std::string(KV_BUILD_DIR) + "/guest/demo/";
  const fs::path chd = dir / "DEMO.CHD";
  ASSERT_TRUE(kvtest::chdman_createcd(demo + "demo_disc.cue", chd.string(), ""))
      << "chdman (package mame-tools) must be installed";
  const std::vector<uint8_t> bin = read_bytes(demo + "demo_disc.bin");
  const uint32_t crc = crc32_compute(bin.data(), bin.size());

  const DiscIdentity cue = identify(demo + "demo_disc.cue");
  const NetplayDiscExpect need{false, cue.track_count, true, cue.leadout_lba, cue.toc_fingerprint};
  const DiscIdentity id = identify_disc(chd, "", crc, true, true, &need);
  EXPECT_TRUE(id.image_opened);
  EXPECT_TRUE(id.iso_header_found);
  EXPECT_EQ(id.error_message, "");
  EXPECT_EQ(id.volume_id, cue.volume_id);
  EXPECT_EQ(id.serial, cue.serial);
  EXPECT_EQ(id.region, cue.region);
  EXPECT_EQ(id.track_count, cue.track_count);
  EXPECT_EQ(id.leadout_lba, cue.leadout_lba);
  EXPECT_EQ(id.toc_fingerprint, cue.toc_fingerprint);
  EXPECT_FALSE(id.used_cue);
  // The CRC runs over every raw sector, which chdman stores as the .bin holds them.
  EXPECT_TRUE(id.crc_computed);
  EXPECT_TRUE(id.crc_match);
  EXPECT_TRUE(id.netplay_ok) << id.netplay_message;

  // A CHD is held to the netplay expectations: it is not mounted through a cue.
  const NetplayDiscExpect need_cue{true, 0, false, 0, ""};
  EXPECT_EQ(identify_disc(chd, "", 0, false, false, &need_cue).netplay_message,
            "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
  const NetplayDiscExpect wrong_fp{false, 0, false, 0, std::string(64, '0')};
  EXPECT_FALSE(identify_disc(chd, "", 0, false, false, &wrong_fp).netplay_ok);

  // A file named .chd that is no CHD.
  write_bytes(dir / "junk.chd", std::vector<uint8_t>(4096, 0));
  const DiscIdentity junk = identify(dir / "junk.chd");
  EXPECT_FALSE(junk.image_opened);
  EXPECT_EQ(junk.error_message, "Could not open or decode the CHD disc image.");
}

// A 1 MiB sheet of 37,448 tracks is refused at its 100th track, with the
// reason in the message, instead of a quadratic walk over every track. The
// work is weighed in processor time against a sheet of the same size that
// holds 99 tracks: the refusal costs no more than a few of those, a walk
// over every track thousands.
TEST(DiscIdentity, CueSheetBeyond99TracksIsRefusedAtOnce) {
  kvtest::TempDir dir;
  write_bytes(dir / "a.bin", std::vector<uint8_t>(2352 * 20, 0));
  const std::string track = "TRACK 01 AUDIO\nINDEX 01 00:00:00\n";
  std::string sheet = "FILE \"a.bin\" BINARY\n";
  for (int t = 0; t < 37448; ++t) sheet += track;
  sheet.resize(std::min<size_t>(sheet.size(), KestrovanV4::kMaxCueSheetBytes));
  kvtest::write_text(dir / "many.cue", sheet);
  std::string same_size = "FILE \"a.bin\" BINARY\n";
  for (int t = 0; t < 99; ++t) same_size += track;
  while (same_size.size() + track.size() <= sheet.size()) same_size += "REM " + track.substr(4);
  kvtest::write_text(dir / "same_size.cue", same_size);

  double cpu = kvtest::process_cpu_seconds();
  const DiscIdentity reference = identify(dir / "same_size.cue");
  const double reference_s = kvtest::process_cpu_seconds() - cpu;
  EXPECT_TRUE(reference.toc_ok) << reference.error_message;
  cpu = kvtest::process_cpu_seconds();
  const DiscIdentity id = identify(dir / "many.cue");
  const double refusal_s = kvtest::process_cpu_seconds() - cpu;
  EXPECT_LT(refusal_s, 10 * reference_s) << "processor time: " << refusal_s << " s for the refusal, " << reference_s
                                         << " s for the 99-track sheet of the same size";
  EXPECT_FALSE(id.toc_ok);
  PS1::ISOReader reader;
  EXPECT_FALSE(reader.Open((dir / "many.cue").string()));
  EXPECT_EQ(reader.LastError(), "cue sheet many.cue has more than 99 tracks (line 201)");
}

