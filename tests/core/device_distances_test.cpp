// The scheduler reuses the device distances it last asked while neither the
// clock nor the device generation has moved. A run of guest register
// accesses with the devices' own queries in the table (distances reused)
// must leave exactly the state of the same run with wrappers in their place
// (every distance asked again).
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "core/timers.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "disc/cdrom.h"

namespace {

// Every interrupt raise with the clock it happened on.
std::vector<std::pair<int, uint64_t>> g_raises;
// run() installs this as the raise tap, so two runs that raise the same interrupts one cycle apart
// still give different lists.
void note_raise(int irq) { g_raises.emplace_back(irq, psx_cycle_count); }

// The four wrappers pass arguments and results through unchanged. What differs is the function
// address in the service table, which is no longer that of the device's own query.
uint32_t timers_asked(uint32_t mask) { return timers_cycles_to_irq(mask); }
uint32_t cdrom_asked(uint32_t mask) { return cdrom_cycles_to_irq(mask); }
uint32_t dma_asked() { return dma_cycles_to_internal_event(); }
uint32_t sio_asked(uint32_t mask) { return sio_cycles_to_irq(mask); }

// One guest access, after `charge` cycles; a host-side change of the drive
// instead when `reinsert` is set.
struct Op {
  uint32_t charge;
  int width;  // 1 or 4; a negative width writes
  uint32_t addr;
  uint32_t value;
  bool reinsert = false;
};

// State recorded after one access. Records are compared as raw bytes, padding included, so each
// must be zeroed before its fields are filled.
struct Seen {
  uint64_t clock, service_point;
  uint32_t value, i_stat;
  uint8_t timers[PSX_TIMERS_SNAPSHOT_BYTES];
  uint8_t irq_flag, response_count, stat;
  bool operator==(const Seen& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
};

struct RunLog {
  std::vector<Seen> seen;
  std::vector<std::pair<int, uint64_t>> raises;
};

// The setup accesses once, then the loop accesses `repeat` times.
RunLog run(const std::vector<Op>& setup, const std::vector<Op>& loop, int repeat, bool reuse) {
  // The service table and the raise tap are globals that outlive the run; the table is put back
  // and the tap removed at the end.
  const PsxDeviceServices saved = g_psx_devices;
  g_raises.clear();
  g_psx_irq_raise_tap = note_raise;
  g_psx_devices = psx_devices_default();
  if (!reuse) {
    g_psx_devices.timers_cycles_to_irq = timers_asked;
    g_psx_devices.cdrom_cycles_to_irq = cdrom_asked;
    g_psx_devices.dma_cycles_to_internal_event = dma_asked;
    g_psx_devices.sio_cycles_to_irq = sio_asked;
  }
  // Both runs must begin with the same clock and device state, or their records would differ from
  // the first access on.
  psx_cycles_reset_for_boot();
  interrupts_init();
  timers_init();
  dma_init();
  mdec_init();
  sio_init();
  cdrom_init(nullptr);
  i_stat = 0;
  // No case writes the mask, so it stays 0 for the whole run; raises are still seen through the
  // tap and i_stat.
  i_mask = 0;
  std::vector<Seen> log;
  // Pass -1 plays the setup and passes 0 to repeat - 1 play the loop. Three setup accesses and a
  // loop of one access repeated 400 times give 403 records.
  for (int r = -1; r < repeat; ++r)
    for (const Op& op : r < 0 ? setup : loop) {
      // With a charge of 0 the test adds no time of its own before the access, which is how a case
      // puts a write right behind a poll.
      if (op.charge) psx_cyc_charge(op.charge);
      Seen s;
      // Clears the padding for the bytewise comparison, and leaves value at 0 for accesses that
      // read nothing.
      std::memset(&s, 0, sizeof s);
      if (op.reinsert) {
        debug_force_cd_reinsert();
      } else if (op.width == 1) {
        s.value = psx_read_byte(op.addr);
      } else if (op.width == 4) {
        s.value = psx_read_word(op.addr);
      } else if (op.width == -1) {
        psx_write_byte(op.addr, op.value);
      } else {
        // Every width other than 1, 4 and -1 ends here; the tables use -4. The width of 0 in the
        // lid case never arrives, because reinsert is tested first.
        psx_write_word(op.addr, op.value);
      }
      // The record is taken from host-side state and not by guest reads, so observing adds no
      // accesses to the run.
      s.clock = psx_cycle_count;
      s.service_point = psx_next_service_cycle;
      s.i_stat = i_stat;
      timers_snapshot_write(s.timers, sizeof s.timers);
      const CdromDriveState cd = cdrom_drive_state();
      s.irq_flag = cd.irq_flag;
      s.response_count = uint8_t(cd.response_count);
      s.stat = cd.stat_reg;
      log.push_back(s);
    }
  // Flushed while the tap is still installed, so that an interrupt raised by the flush is logged
  // too.
  psx_cyc_batch_flush();
  g_psx_irq_raise_tap = nullptr;
  g_psx_devices = saved;
  cdrom_shutdown();
  // g_raises is copied out here because the next run clears it.
  return {log, g_raises};
}

// The index register selects what the other three drive addresses mean, so the loops write 0 to it
// before a command and 1 before they use the interrupt flag.
constexpr uint32_t kCdIndex = 0x1F801800, kCdCmd = 0x1F801801, kCdEnable = 0x1F801802, kCdFlag = 0x1F801803;
constexpr uint32_t kDicr = 0x1F8010F4, kDmaCdChcr = 0x1F8010B8;
constexpr uint32_t kT2Count = 0x1F801120, kT2Mode = 0x1F801124, kT2Target = 0x1F801128, kIStat = 0x1F801070;
// The count restarts at the target and the interrupt repeats, so one setup serves a whole run. The
// first case charges 400 * 7 = 2800 cycles against a target of 64.
constexpr uint32_t kT2Irq = PSX_TIMER_MODE_IRQ_ON_TARGET | PSX_TIMER_MODE_REPEAT | PSX_TIMER_MODE_RESET_ON_TARGET |
                            PSX_TIMER_MODE_SOURCE1;

// The cases change a device between two polls, often without charging a cycle. A distance
// remembered from before the change would then move a later service point or interrupt, which
// shows up in the records.
TEST(DeviceDistances, ReusedDistancesLeaveTheStateOfAskingEveryTime) {
  struct Case {
    const char* name;
    std::vector<Op> setup, loop;
    int repeat;
  } cases[] = {
      {"drive flag polled while counter 2 counts to its target",
       {{0, -4, kT2Target, 0x40}, {0, -4, kT2Mode, kT2Irq}, {0, -1, kCdIndex, 1}},
       {{7, 1, kCdFlag, 0}},
       400},
      {"flag polled twice on one cycle, status read",
       {{0, -4, kT2Target, 0x30}, {0, -4, kT2Mode, kT2Irq}, {0, -1, kCdIndex, 1}},
       {{5, 1, kCdFlag, 0}, {0, 1, kCdFlag, 0}, {0, 1, kCdIndex, 0}},
       300},
      {"counter reprogrammed right after a poll, on the same cycle",
       {{0, -4, kT2Target, 0x10}, {0, -4, kT2Mode, kT2Irq}, {0, -1, kCdIndex, 1}},
       {{9, 1, kCdFlag, 0}, {0, -4, kT2Target, 0x10}, {11, 1, kCdFlag, 0}, {0, -4, kT2Target, 0x0C},
        {3, 1, kCdFlag, 0}},
       150},
      {"counter, interrupt and DMA registers read, interrupt acknowledged between polls",
       {{0, -4, kT2Target, 0x20}, {0, -4, kT2Mode, kT2Irq}, {0, -1, kCdIndex, 1}},
       {{6, 1, kCdFlag, 0}, {0, 4, kT2Count, 0}, {4, -4, kIStat, 0}, {2, 4, kIStat, 0}, {3, 4, kDicr, 0},
        {0, 4, kDmaCdChcr, 0}},
       250},
      {"drive command with a second response, issued and acknowledged right after polls",
       {{0, -1, kCdIndex, 1}, {0, -1, kCdEnable, 0x1F}},
       {{0, -1, kCdIndex, 0}, {25, 1, kCdIndex, 0}, {0, -1, kCdCmd, 0x07}, {0, -1, kCdIndex, 1},
        {30000, 1, kCdFlag, 0}, {40, 1, kCdFlag, 0}, {0, -1, kCdFlag, 0x1F}, {3000000, 1, kCdFlag, 0},
        {12, 1, kCdIndex, 0}, {0, -1, kCdFlag, 0x1F}, {30, 1, kCdFlag, 0}},
       8},
      {"drive interrupts enabled right after a poll, with a response waiting",
       {{0, -1, kCdIndex, 1}, {0, -1, kCdEnable, 0}},
       {{0, -1, kCdIndex, 0}, {25, 1, kCdIndex, 0}, {0, -1, kCdCmd, 0x01}, {0, -1, kCdIndex, 1},
        {10, 1, kCdFlag, 0}, {0, -1, kCdEnable, 0x1F}, {100000, 1, kCdFlag, 0}, {0, -1, kCdFlag, 0x1F},
        {0, -1, kCdEnable, 0}, {10, 1, kCdFlag, 0}},
       8},
      {"response bytes read between flag polls",
       {{0, -1, kCdIndex, 1}, {0, -1, kCdEnable, 0x1F}},
       {{0, -1, kCdIndex, 0}, {0, -1, kCdCmd, 0x01}, {0, -1, kCdIndex, 1}, {30000, 1, kCdFlag, 0},
        {0, 1, kCdCmd, 0}, {8, 1, kCdFlag, 0}, {0, -1, kCdFlag, 0x1F}, {8, 1, kCdFlag, 0}},
       100},
      {"the host opens the lid right after a poll",
       {{0, -4, kT2Mode, kT2Irq}, {0, -1, kCdIndex, 1}, {0, -1, kCdEnable, 0x1F}},
       {{13, 1, kCdFlag, 0}, {0, 0, 0, 0, true}, {70000000, 1, kCdFlag, 0}, {0, -1, kCdFlag, 0x1F},
        {20000, 1, kCdFlag, 0}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run that asks every time comes first and serves as the reference for the second.
    const RunLog a = run(c.setup, c.loop, c.repeat, false);
    const RunLog b = run(c.setup, c.loop, c.repeat, true);
    // Without any raise, the comparison of the two lists would hold trivially.
    EXPECT_FALSE(a.raises.empty()) << "the case raises interrupts";
    EXPECT_EQ(a.raises, b.raises) << "interrupts raised on the same cycles";
    const std::vector<Seen>& asked = a.seen;
    const std::vector<Seen>& reused = b.seen;
    // The loop below indexes both logs by the length of the first, so a difference in length has
    // to stop the test.
    ASSERT_EQ(asked.size(), reused.size());
    // Stops at the first differing access; later records would mostly repeat the consequences of
    // that one.
    for (size_t i = 0; i < asked.size(); ++i)
      ASSERT_TRUE(asked[i] == reused[i]) << "access " << i << ": clock " << asked[i].clock << " / "
                                         << reused[i].clock << ", service point " << asked[i].service_point
                                         << " / " << reused[i].service_point << ", I_STAT " << asked[i].i_stat
                                         << " / " << reused[i].i_stat;
  }
}

}  // namespace
