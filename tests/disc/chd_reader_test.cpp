// CHD images: the demo disc made into CHDs by chdman with every codec choice
// it offers for CDs must read back byte for byte as the .bin; crafted images
// from tests/support/chd_writer.h cover the track walk (pregaps stored and
// not, numbering, the 99-track limit, the older CHTR form), the codecs
// chdman here does not write (zstd, cdzs), references and parents, and the
// bad files that must fail Open and nothing else.
#include "disc/chd_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>
#include <sys/stat.h>
#include <algorithm>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "disc/iso_reader.h"
#include "disc_test_support.h"
#include "support/chd_writer.h"
#include "support/chdman.h"
#include "support/temp_dir.h"

namespace {

using namespace disc_test;
using namespace kvtest;
using PS1::ISOReader;

const std::string kDemoDir = std::string(KV_BUILD_DIR) + "/guest/demo/";

// --- chdman fixtures -------------------------------------------------------

class ChdmanFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    bin_ = new std::vector<uint8_t>(read_bytes(kDemoDir + "demo_disc.bin"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete bin_;
  }
  static std::string make(const std::string& codecs) {
    const std::string out =
        (dir_->path() / ((codecs.empty() ? std::string("default") : codecs) + ".chd")).string();
    if (!fs::exists(out)) {
      EXPECT_TRUE(chdman_createcd(kDemoDir + "demo_disc.cue", out, codecs))
          << "chdman (package mame-tools) must be installed";
    }
    return out;
  }
  static TempDir* dir_;
  static std::vector<uint8_t>* bin_;
};
TempDir* ChdmanFixtures::dir_ = nullptr;
std::vector<uint8_t>* ChdmanFixtures::bin_ = nullptr;

TEST_F(ChdmanFixtures, EveryLbaOfEveryCodecReadsBackAsTheBin) {
  // The default CD codecs (cdlz, cdzl, cdfl), none, each CD codec alone and
  // the plain codecs chdman accepts for a CD that this reader decodes.
  const char* kCodecs[] = {"", "none", "cdzl", "cdlz", "cdfl", "zlib", "lzma", "flac"};
  const std::vector<uint8_t>& bin = *bin_;
  ASSERT_EQ(bin.size() % 2352, 0u);
  const uint32_t sectors = uint32_t(bin.size() / 2352);
  // Track 2's INDEX 00 and INDEX 01 as the demo's cue sheet has them (they
  // move with the size of the demo's data track).
  ISOReader cue;
  ASSERT_TRUE(cue.Open(kDemoDir + "demo_disc.cue")) << cue.LastError();
  ASSERT_EQ(cue.TrackCount(), 2);
  const uint32_t pregap = cue.TrackPregapLBA(2), start = cue.TrackStartLBA(2);
  EXPECT_EQ(start - pregap, 150u) << "a two-second pregap";
  for (const char* codecs : kCodecs) {
    SCOPED_TRACE(std::string("codecs '") + codecs + "'");
    ISOReader r;
    ASSERT_TRUE(r.Open(make(codecs))) << r.LastError();
    EXPECT_EQ(r.GetSectorCount(), sectors);
    EXPECT_EQ(r.GetVolumeID(), "KV_DEMO");
    ASSERT_EQ(r.TrackCount(), 2);
    EXPECT_FALSE(r.TrackIsAudio(1));
    EXPECT_TRUE(r.TrackIsAudio(2));
    EXPECT_EQ(r.TrackPregapLBA(2), pregap);
    EXPECT_EQ(r.TrackStartLBA(2), start);
    uint8_t raw[2352], user[2048];
    int raw_bad = 0, user_bad = 0;
    for (uint32_t lba = 0; lba < sectors; ++lba) {
      const uint8_t* want = bin.data() + size_t(lba) * 2352;
      if (!r.ReadRawSector(lba, raw) || std::memcmp(raw, want, 2352) != 0) ++raw_bad;
      // Track 1 is MODE2_RAW: user data at 24; audio at 24 too, after the swap.
      if (!r.ReadSector(lba, user) || std::memcmp(user, want + 24, 2048) != 0) ++user_bad;
    }
    EXPECT_EQ(raw_bad, 0);
    EXPECT_EQ(user_bad, 0);
    EXPECT_FALSE(r.ReadRawSector(sectors, raw));
  }
}

TEST_F(ChdmanFixtures, HunksOfACodecNotDecodedHereFailTheirReads) {
  // chdman's Huffman codec is not decoded here: the image opens (its header
  // and track table are fine) and every hunk read fails with its code.
  const std::string path = make("huff");
  chd_file* f = nullptr;
  ASSERT_EQ(chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
  std::vector<uint8_t> hunk(chd_get_header(f)->hunkbytes);
  EXPECT_EQ(chd_read(f, 0, hunk.data()), CHDERR_NOT_SUPPORTED);
  EXPECT_EQ(chd_read(f, chd_get_header(f)->totalhunks, hunk.data()), CHDERR_HUNK_OUT_OF_RANGE);
  EXPECT_EQ(chd_get_metadata(f, CDROM_TRACK_METADATA2_TAG, 2, nullptr, 0, nullptr, nullptr, nullptr),
            CHDERR_METADATA_NOT_FOUND);
  chd_close(f);
  ISOReader r;
  ASSERT_TRUE(r.Open(path));
  uint8_t raw[2352];
  EXPECT_FALSE(r.ReadRawSector(0, raw));
}

// --- crafted images ----------------------------------------------------------

// Frame f of a crafted image: every byte tells the frame and the position.
std::vector<uint8_t> frames_data(uint32_t frames) {
  std::vector<uint8_t> d(size_t(frames) * kChdFrame);
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t((i / kChdFrame) * 13 + i % 251);
  return d;
}

const uint8_t* frame_at(const std::vector<uint8_t>& d, uint64_t f) { return d.data() + f * kChdFrame; }

struct Crafted {
  TempDir dir;
  std::string path;
  ChdLayout layout;
  std::vector<uint8_t> bytes;
  void write(const ChdSpec& spec, const char* name = "disc.chd") {
    bytes = chd_build(spec, &layout);
    path = (dir / name).string();
    chd_write_file(path, bytes);
  }
};

TEST(ChdTrackWalk, UserDataOffsetsAudioSwapAndPregaps) {
  // Track 1 MODE1 (8 frames), track 2 AUDIO with an unstored pregap of 5,
  // track 3 MODE2_FORM1 with a stored ("V") pregap of 2 in its 6 frames.
  ChdSpec spec;
  spec.data = frames_data(24);  // 8 + pad 0, 4 + pad, 6 + pad (8 + 4 + 8 = 20 used)
  spec.meta = {chd_track2(1, "MODE1", 8), chd_track2(2, "AUDIO", 4, 5, "AUDIO"),
               chd_track2(3, "MODE2_FORM1", 6, 2, "VMODE2_FORM1")};
  Crafted c;
  c.write(spec);
  ISOReader r;
  ASSERT_TRUE(r.Open(c.path)) << r.LastError();
  ASSERT_EQ(r.TrackCount(), 3);
  EXPECT_EQ(r.TrackStartLBA(1), 0u);
  EXPECT_EQ(r.TrackPregapLBA(2), 8u);
  EXPECT_EQ(r.TrackStartLBA(2), 13u);  // 8 + unstored pregap 5
  EXPECT_EQ(r.TrackPregapLBA(3), 17u);
  EXPECT_EQ(r.TrackStartLBA(3), 19u);  // pregap + min(2, 6)
  EXPECT_EQ(r.GetSectorCount(), 23u) << "the unstored pregap counts";
  EXPECT_TRUE(r.TrackIsAudio(2));

  uint8_t raw[2352], user[2048];
  // MODE1: user data at 16.
  ASSERT_TRUE(r.ReadSector(3, user));
  EXPECT_EQ(std::memcmp(user, frame_at(spec.data, 3) + 16, 2048), 0);
  ASSERT_TRUE(r.ReadRawSector(3, raw));
  EXPECT_EQ(std::memcmp(raw, frame_at(spec.data, 3), 2352), 0);
  // The unstored pregap: zeros, no swap.
  for (uint32_t lba = 8; lba < 13; ++lba) {
    std::memset(raw, 0xAA, sizeof raw);
    ASSERT_TRUE(r.ReadRawSector(lba, raw));
    EXPECT_EQ(std::count(raw, raw + 2352, 0), 2352) << lba;
  }
  // AUDIO: CHD frame 8 (track 2 starts on a multiple of 4), byte-swapped.
  ASSERT_TRUE(r.ReadRawSector(13, raw));
  const uint8_t* a = frame_at(spec.data, 8);
  for (int i = 0; i < 2352; i += 2) {
    ASSERT_EQ(raw[i], a[i + 1]) << i;
    ASSERT_EQ(raw[i + 1], a[i]) << i;
  }
  ASSERT_TRUE(r.ReadSector(13, user));
  EXPECT_EQ(std::memcmp(user, raw + 24, 2048), 0);
  // Track 3 starts at CHD frame 12 (4 frames of track 2 rounded up to 4);
  // MODE2_FORM1 user data at 24.
  ASSERT_TRUE(r.ReadSector(17, user));
  EXPECT_EQ(std::memcmp(user, frame_at(spec.data, 12) + 24, 2048), 0);
  ASSERT_TRUE(r.ReadRawSector(22, raw));
  EXPECT_EQ(std::memcmp(raw, frame_at(spec.data, 17), 2352), 0);
  EXPECT_FALSE(r.ReadRawSector(23, raw));
}

TEST(ChdTrackWalk, NumberingLimitsAndTheOlderForm) {
  struct Case {
    const char* name;
    std::vector<ChdMeta> meta;
    int tracks;  // -1: Open fails
  };
  std::vector<ChdMeta> hundred;
  for (int t = 1; t <= 100; ++t) hundred.push_back(chd_track2(t, "MODE2_RAW", 1));
  const ChdMeta chtr = {chd_tag("CHTR"), "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:4"};
  const Case cases[] = {
      {"second entry says TRACK:3", {chd_track2(1, "MODE1", 4), chd_track2(3, "AUDIO", 4)}, -1},
      {"100 entries open the first 99", hundred, 99},
      {"the walk ends at the first missing entry", {chd_track2(1, "MODE1", 4)}, 1},
      {"CHTR entries", {chtr}, 1},
      {"no entry at all", {}, -1},
      {"FRAMES 0", {chd_track2(1, "MODE1", 0)}, -1},
      {"unknown TYPE", {chd_track2(1, "MODE3", 4)}, -1},
      {"malformed CHT2", {{chd_tag("CHT2"), "TRACK:1 TYPE:MODE1"}}, -1},
      {"frames beyond the image", {chd_track2(1, "MODE1", 100000)}, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ChdSpec spec;
    spec.data = frames_data(400);
    spec.meta = k.meta;
    Crafted c;
    c.write(spec);
    ISOReader r;
    EXPECT_EQ(r.Open(c.path), k.tracks > 0) << r.LastError();
    EXPECT_EQ(r.TrackCount(), std::max(k.tracks, 0));
    EXPECT_EQ(r.IsOpen(), k.tracks > 0);
  }
}

// A valid two-hunk image with a compressed map, then one damage at a time.
TEST(ChdBadFiles, FailOpenAndLeaveTheReaderClosed) {
  ChdSpec spec;
  spec.data = frames_data(16);
  spec.meta = {chd_track2(1, "MODE2_RAW", 16)};
  spec.compressed_map = true;
  const std::vector<uint8_t> good = chd_build(spec);
  ChdLayout lay;
  chd_build(spec, &lay);

  using Damage = void (*)(std::vector<uint8_t>&, const ChdLayout&);
  struct Case {
    const char* name;
    Damage damage;
  };
  const Case cases[] = {
      {"hunk size 0", [](std::vector<uint8_t>& b, const ChdLayout&) { chd_put_be(b, 56, 0, 4); }},
      {"hunk size not a multiple of 2448",
       [](std::vector<uint8_t>& b, const ChdLayout&) { chd_put_be(b, 56, 8 * 2448 + 1, 4); }},
      {"hunk size past the bound",
       [](std::vector<uint8_t>& b, const ChdLayout&) { chd_put_be(b, 56, 2448u * 1000, 4); }},
      {"huge hunk count",
       [](std::vector<uint8_t>& b, const ChdLayout&) { chd_put_be(b, 32, 1ull << 40, 8); }},
      {"map CRC wrong", [](std::vector<uint8_t>& b, const ChdLayout& l) { b[l.map_offset + 11] ^= 1; }},
      {"map past the end of the file",
       [](std::vector<uint8_t>& b, const ChdLayout& l) { chd_put_be(b, l.map_offset, 1u << 20, 4); }},
      {"map offset past the end",
       [](std::vector<uint8_t>& b, const ChdLayout&) { chd_put_be(b, 40, b.size() + 10, 8); }},
      {"hunk past the end of the file",
       [](std::vector<uint8_t>& b, const ChdLayout& l) { chd_put_be(b, l.map_offset + 4, b.size(), 6); }},
      {"truncated header", [](std::vector<uint8_t>& b, const ChdLayout&) { b.resize(100); }},
      {"not a CHD", [](std::vector<uint8_t>& b, const ChdLayout&) { b[0] = 'X'; }},
      {"version 4", [](std::vector<uint8_t>& b, const ChdLayout&) { chd_put_be(b, 12, 4, 4); }},
      {"unknown codec",
       [](std::vector<uint8_t>& b, const ChdLayout&) { chd_put_be(b, 20, chd_tag("abcd"), 4); }},
      {"needs a parent", [](std::vector<uint8_t>& b, const ChdLayout&) { b[110] = 1; }},
      {"metadata chain past the end",
       [](std::vector<uint8_t>& b, const ChdLayout& l) { chd_put_be(b, l.meta_offset + 8, b.size() + 1, 8); }},
      {"metadata chain in a loop",
       [](std::vector<uint8_t>& b, const ChdLayout& l) { chd_put_be(b, l.meta_offset + 8, l.meta_offset, 8); }},
      {"metadata longer than the file",
       [](std::vector<uint8_t>& b, const ChdLayout& l) { chd_put_be(b, l.meta_offset + 5, 0xFFFFFF, 3); }},
  };
  TempDir dir;
  // The undamaged file opens, so each case fails for its damage alone.
  chd_write_file(dir / "good.chd", good);
  {
    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "good.chd").string())) << r.LastError();
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> b = good;
    k.damage(b, lay);
    chd_write_file(dir / "bad.chd", b);
    ISOReader r;
    ASSERT_TRUE(r.Open((dir / "good.chd").string()));
    EXPECT_FALSE(r.Open((dir / "bad.chd").string()));
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.TrackCount(), 0);
    EXPECT_EQ(r.GetSectorCount(), 0u);
    EXPECT_FALSE(r.LastError().empty());
  }
}

TEST(ChdHunks, AReadErrorEmptiesTheCacheSoTheNextReadRetries) {
  // Two hunks behind a compressed map (whose entries carry each hunk's CRC).
  ChdSpec spec;
  spec.data = frames_data(16);
  spec.meta = {chd_track2(1, "MODE2_RAW", 16)};
  uint8_t raw[2352];
  ChdSpec cspec = spec;
  cspec.compressed_map = true;
  Crafted k;
  k.write(cspec);
  ISOReader kr;
  ASSERT_TRUE(kr.Open(k.path));
  ASSERT_TRUE(kr.ReadRawSector(0, raw));
  const size_t hunk1_at = k.layout.first_hunk_offset + 8 * kChdFrame;
  auto poke = [&](uint8_t v) {
    std::fstream f(k.path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(hunk1_at));
    f.put(char(v));
  };
  poke(uint8_t(k.bytes[hunk1_at] ^ 0xFF));
  EXPECT_FALSE(kr.ReadRawSector(8, raw)) << "CRC mismatch";
  EXPECT_FALSE(kr.ReadRawSector(9, raw)) << "the same hunk is read again, not taken from the cache";
  poke(k.bytes[hunk1_at]);
  ASSERT_TRUE(kr.ReadRawSector(9, raw)) << "repaired: the retry succeeds";
  EXPECT_EQ(std::memcmp(raw, frame_at(cspec.data, 9), 2352), 0);
  ASSERT_TRUE(kr.ReadRawSector(0, raw));
  EXPECT_EQ(std::memcmp(raw, frame_at(cspec.data, 0), 2352), 0);
}

std::vector<uint8_t> zstd_of(const uint8_t* p, size_t n) {
  std::vector<uint8_t> out(ZSTD_compressBound(n));
  out.resize(ZSTD_compress(out.data(), out.size(), p, n, 3));
  return out;
}

TEST(ChdHunks, ZstdCdZstdSelfReferencesAndParents) {
  // Four hunks of 4 frames: zstd; self reference to hunk 0; stored; parent.
  const uint32_t hb = 4 * kChdFrame;
  std::vector<uint8_t> data = frames_data(16);
  std::memcpy(data.data() + hb, data.data(), hb);  // hunk 1 repeats hunk 0
  struct Case {
    const char* name;
    uint32_t codec;
  };
  for (const Case& k : {Case{"zstd", CHD_CODEC_ZSTD}, Case{"cdzs", CHD_CODEC_CD_ZSTD}}) {
    SCOPED_TRACE(k.name);
    ChdSpec spec;
    spec.hunk_bytes = hb;
    spec.data = data;
    spec.meta = {chd_track2(1, "MODE2_RAW", 16)};
    spec.compressed_map = true;
    spec.codec0 = k.codec;
    spec.hunks.resize(4);
    if (k.codec == CHD_CODEC_ZSTD) {
      spec.hunks[0].payload = zstd_of(data.data(), hb);
    } else {
      // ECC bitmap (none stripped), the sector plane's length, the planes.
      std::vector<uint8_t> sectors, subcode;
      for (int f = 0; f < 4; ++f) {
        const uint8_t* fr = data.data() + size_t(f) * kChdFrame;
        sectors.insert(sectors.end(), fr, fr + 2352);
        subcode.insert(subcode.end(), fr + 2352, fr + kChdFrame);
      }
      const std::vector<uint8_t> base = zstd_of(sectors.data(), sectors.size());
      const std::vector<uint8_t> sub = zstd_of(subcode.data(), subcode.size());
      std::vector<uint8_t>& p = spec.hunks[0].payload;
      p = {0, uint8_t(base.size() >> 8), uint8_t(base.size())};
      p.insert(p.end(), base.begin(), base.end());
      p.insert(p.end(), sub.begin(), sub.end());
    }
    spec.hunks[0].kind = ChdHunk::kCodec0;
    spec.hunks[1].kind = ChdHunk::kSelf;
    spec.hunks[1].self = 0;
    spec.hunks[3].kind = ChdHunk::kParent;
    Crafted c;
    c.write(spec);
    chd_file* f = nullptr;
    ASSERT_EQ(chd_open(c.path.c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_NONE);
    std::vector<uint8_t> hunk(hb);
    for (uint32_t h = 0; h < 3; ++h) {
      ASSERT_EQ(chd_read(f, h, hunk.data()), CHDERR_NONE) << h;
      EXPECT_EQ(std::memcmp(hunk.data(), data.data() + size_t(h) * hb, hb), 0) << h;
    }
    EXPECT_EQ(chd_read(f, 3, hunk.data()), CHDERR_REQUIRES_PARENT);
    chd_close(f);
  }
}

TEST(ChdHunks, ASelfReferenceMustPointBack) {
  ChdSpec spec;
  spec.hunk_bytes = 4 * kChdFrame;
  spec.data = frames_data(8);
  spec.meta = {chd_track2(1, "MODE2_RAW", 8)};
  spec.compressed_map = true;
  spec.hunks.resize(2);
  spec.hunks[0].kind = ChdHunk::kSelf;
  spec.hunks[0].self = 1;  // forward (and in a loop with nothing)
  Crafted c;
  c.write(spec);
  chd_file* f = nullptr;
  EXPECT_EQ(chd_open(c.path.c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_INVALID_FILE);
  EXPECT_EQ(f, nullptr);
}

TEST(ChdOpen, OnlyRegularFilesAndReadOnlyWithoutParent) {
  TempDir dir;
  chd_file* f = nullptr;
  EXPECT_EQ(chd_open((dir / "missing.chd").c_str(), CHD_OPEN_READ, nullptr, &f),
            CHDERR_FILE_NOT_FOUND);
  EXPECT_EQ(chd_open(dir.path().c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_FILE_NOT_FOUND);
  EXPECT_EQ(chd_open((dir / "x.chd").c_str(), 2, nullptr, &f), CHDERR_INVALID_PARAMETER);
  ASSERT_EQ(mkfifo((dir / "pipe.chd").c_str(), 0600), 0);
  EXPECT_EQ(chd_open((dir / "pipe.chd").c_str(), CHD_OPEN_READ, nullptr, &f), CHDERR_FILE_NOT_FOUND);
  ISOReader r;
  EXPECT_FALSE(r.Open((dir / "pipe.chd").string()));
}

}  // namespace
