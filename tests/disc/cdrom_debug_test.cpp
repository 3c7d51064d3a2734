// The drive's own records: every register access in the event trace and
// every executed command in the command history, with the drive's state.
#include <gtest/gtest.h>

#include "cdrom_drive_test.h"
#include "disc/cdrom_debug.h"

namespace {

using namespace cdrom_test;

class CdromRecords : public DriveTest {
 protected:
  void SetUp() override {
    reset_drive(KV_DISC_SINGLE_CUE);
    cdrom_debug_clear_trace();
    cdrom_debug_clear_command_history();
  }
  void TearDown() override { cdrom_shutdown(); }
};

TEST_F(CdromRecords, RegisterAccessesAndCommandsAreRecorded) {
  command(0x02, {0x00, 0x02, 0x16});  // set location 00:02:16
  const CdTraceEntry* trace = nullptr;
  const uint64_t n = cdrom_debug_get_trace(&trace);
  // Index write, three parameter writes, the command write and its 'C'.
  ASSERT_EQ(n, 6u);
  const char kinds[] = {'W', 'W', 'W', 'W', 'W', 'C'};
  for (uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(trace[i].kind, kinds[i]) << i;
    EXPECT_EQ(trace[i].seq, i);
  }
  EXPECT_EQ(trace[1].addr, kReg2);
  EXPECT_EQ(trace[3].val, 0x16u);
  EXPECT_EQ(trace[3].param, 2u) << "state before the write acts";
  EXPECT_EQ(trace[5].val, 0x02u);

  const uint8_t f = flag();
  ASSERT_EQ(cdrom_debug_get_trace(&trace), 8u) << "index write, then the flag read";
  EXPECT_EQ(trace[7].kind, 'R');
  EXPECT_EQ(trace[7].val & 7u, f);
  EXPECT_EQ(trace[7].addr, kReg3);

  const CdCommandHistoryEntry* hist = nullptr;
  ASSERT_EQ(cdrom_debug_get_command_history(&hist), 1u);
  EXPECT_EQ(hist[0].kind, 'C');
  EXPECT_EQ(hist[0].cmd, 0x02);
  EXPECT_EQ(hist[0].param_count, 3);
  EXPECT_EQ(hist[0].params[2], 0x16);
  EXPECT_EQ(hist[0].seek_msf[2], 16) << "recorded after the command ran";
}

}  // namespace
