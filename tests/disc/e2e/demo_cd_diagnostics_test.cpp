// End to end: the drive's and the DMA controller's diagnostics while the
// BIOS built here boots the demo disc and the demo reads DATA\DEMO.DAT. The
// command history holds the read's commands with their parameters, the CD
// transfer log and the capture history hold the transfer of the file into
// the demo's buffer, the timing statistics count the sectors the drive
// delivered, and PSX_RB_CD_BISECT writes one line per read start.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/memory.h"
#include "devices/dma.h"
#include "disc/cdrom.h"
#include "disc/cdrom_debug.h"
#include "disc/iso_reader.h"
#include "support/demo_machine.h"
#include "support/self_child.h"
#include "support/temp_dir.h"

namespace {

using kvtest::DemoMachine;

uint8_t bcd(uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(DemoCdDiagnostics, TheDemoDataReadLeavesItsRecords) {
  PS1::ISOReader iso;
  ASSERT_TRUE(iso.Open(kvtest::kDemoDir + "demo_disc.cue")) << iso.LastError();
  PS1::ISOFileEntry file{};
  ASSERT_TRUE(iso.FindFile("DATA/DEMO.DAT", file));
  const std::vector<uint8_t> data = kvtest::read_binary(kvtest::kDemoDir + "DEMO.DAT");
  ASSERT_EQ(data.size(), file.size);
  const uint32_t sectors = (file.size + 2047) / 2048;

  setenv("PSX_RB_CD_BISECT", "1", 1);
  cdrom_debug_bisect_reread_for_test();  // earlier tests of the process read it unset
  DemoMachine m;
  ASSERT_NO_FATAL_FAILURE(m.start());
  cdrom_timing_reset();
  const uint32_t log0 = cd_dma_log_get_total();
  const uint64_t captures0 = dma_debug_get_cdrom_history(nullptr);
  ::testing::internal::CaptureStderr();
  uint32_t stop_at = 0;
  const std::string why = m.run(
      [&](DemoMachine& dm) {
        if (dm.status().cd_result != DEMO_CD_PENDING && !stop_at) stop_at = dm.vblanks_after_entry() + 30;
        return stop_at && dm.vblanks_after_entry() >= stop_at;
      },
      30 * kvtest::kVblanksPerSecond);
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("PSX_RB_CD_BISECT");
  cdrom_debug_bisect_reread_for_test();
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  ASSERT_EQ(m.status().cd_result, uint32_t(DEMO_CD_OK));

  // Setloc to the file's first sector, then SeekL, ReadN and Pause.
  const CdCommandHistoryEntry* hist = nullptr;
  const uint64_t commands = cdrom_debug_get_command_history(&hist);
  ASSERT_GT(commands, 0u);
  ASSERT_LT(commands, uint64_t(kCdCommandHistoryEntries));
  const uint32_t msf = file.lba + 150;
  const uint8_t setloc[3] = {bcd(msf / 4500), bcd(msf / 75 % 60), bcd(msf % 75)};
  uint64_t at = commands;
  for (uint64_t i = 0; i < commands; ++i)
    if (hist[i].kind == 'C' && hist[i].cmd == 0x02 && hist[i].param_count == 3 &&
        std::memcmp(hist[i].params, setloc, 3) == 0)
      at = i;
  ASSERT_LT(at, commands) << "no Setloc to LBA " << file.lba;
  const uint8_t follow[] = {0x15, 0x06, 0x09};
  size_t next = 0;
  for (uint64_t i = at + 1; i < commands && next < 3; ++i)
    if (hist[i].kind == 'C' && hist[i].cmd == follow[next]) {
      EXPECT_EQ(hist[i].param_count, 0) << "command " << int(follow[next]);
      ++next;
    }
  EXPECT_EQ(next, 3u) << "SeekL, ReadN and Pause after the Setloc";

  // The transfer log: the file's LBA, the demo's buffer (which now holds the
  // file) and the length moved.
  const uint32_t log_total = cd_dma_log_get_total();
  ASSERT_GT(log_total, log0);
  uint32_t buffer = 0, moved = 0;
  for (uint32_t n = log0; n < log_total; ++n) {
    int32_t lba = -1;
    uint32_t dest = 0, size = 0;
    cd_dma_log_get_entry(n, &lba, &dest, &size);
    if (lba != int32_t(file.lba)) continue;
    if (!buffer) buffer = dest;
    moved += size;
  }
  ASSERT_NE(buffer, 0u) << "no log entry for LBA " << file.lba;
  EXPECT_GE(moved, file.size);
  EXPECT_LE(moved, sectors * 2048);
  EXPECT_EQ(std::memcmp(memory_get_ram_ptr() + buffer, data.data(), data.size()), 0)
      << "the buffer at 0x" << std::hex << buffer << " holds DEMO.DAT";

  // The capture history: a transfer into that buffer whose first words are
  // the file's first bytes.
  const DmaCdromHistoryEntry* cap = nullptr;
  const uint64_t captures = dma_debug_get_cdrom_history(&cap);
  bool found = false;
  for (uint64_t n = captures0; n < captures && !found; ++n) {
    const DmaCdromHistoryEntry& e = cap[n % kDmaCdromHistoryEntries];
    if (e.start_addr != buffer) continue;
    found = true;
    ASSERT_GE(e.first_count, 16u);
    EXPECT_EQ(e.completed, 1u);
    EXPECT_EQ(e.lba, file.lba);
    EXPECT_EQ(std::memcmp(e.first_words, data.data(), 64), 0);
  }
  EXPECT_TRUE(found) << "no capture into 0x" << std::hex << buffer;

  // The statistics over this run, wrapped in braces, are JSON; every sector
  // delivered to the ring counts.
  char json[4096];
  json[0] = '{';
  const int n = cdrom_timing_stats_json(json + 1, int(sizeof json) - 3);
  ASSERT_GT(n, 0);
  std::strcat(json, "}");
  kvtest::TempDir dir;
  const std::string path = (dir / "timing.json").string();
  std::ofstream(path) << json;
  EXPECT_EQ(kvtest::json_problem(path), "") << json;
  const CdSectorHistoryEntry* sectors_seen = nullptr;
  const uint64_t fetched = cdrom_debug_get_sector_history(&sectors_seen);
  ASSERT_LT(fetched, uint64_t(kCdSectorHistoryEntries));
  uint64_t delivered = 0, of_file = 0;
  for (uint64_t i = 0; i < fetched; ++i) {
    delivered += sectors_seen[i].data_delivered;
    if (sectors_seen[i].lba >= int32_t(file.lba) && sectors_seen[i].lba < int32_t(file.lba + sectors)) ++of_file;
  }
  EXPECT_GE(of_file, sectors);
  EXPECT_NE(std::string(json).find("\"data_sectors\":" + std::to_string(delivered) + ","), std::string::npos)
      << json;

  // One read-start line per read start.
  const std::string stream_starts = "\"stream_starts\":";
  const size_t s = std::string(json).find(stream_starts);
  ASSERT_NE(s, std::string::npos);
  const unsigned long starts = std::strtoul(json + s + stream_starts.size(), nullptr, 10);
  EXPECT_GT(starts, 0u);
  EXPECT_EQ(count_of(err, "kestrovan: rb cd-bisect ReadN-arm "), starts);
}

}  // namespace
