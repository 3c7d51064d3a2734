// Hand-written translated functions that follow the compiled-code contract
// step by step, as the external translator emits them, for a small BIOS
// module and a small game module. Each function's comment gives the guest
// code it translates.
#pragma once
#include <cstdint>
#include <vector>

#include "core/psx_dispatch.h"
#include "dispatch_fixture.h"

namespace hand {

// Every poll point reached: where execution continues, and t1 at that moment.
struct Poll {
  uint32_t next;
  uint32_t t1;
  bool operator==(const Poll&) const = default;
};
extern std::vector<Poll> polls;
// The value of pc read at each resume point right after the resume test.
extern std::vector<uint32_t> pc_at_resume;
// Cycle count at each entry of the kernel function at 0x5C4.
extern std::vector<uint64_t> cycles_at_5c4;
void clear_logs();

// BIOS module functions (named by dispatch key) and their table rows.
void bios_func_00000540(CPUState* c);
void bios_func_00000540_cont_BFC1E51C(CPUState* c);
void bios_func_000005C4(CPUState* c);
void bios_func_1FC00300(CPUState* c);
void bios_func_1FC00400(CPUState* c);
void bios_func_1FC00500(CPUState* c);
std::vector<DispatchEntry> bios_rows();

// Game module functions (named by KSEG0 address), rows and code ranges.
void func_80013000(CPUState* c);
void func_80013100(CPUState* c);
void func_80013200(CPUState* c);
void func_80013300(CPUState* c);
void func_80013308(CPUState* c);
void func_80013400(CPUState* c);
void func_80013420(CPUState* c);
void func_80013440(CPUState* c);
// Functions for the lockstep verifiers: 80013500 is translated faithfully,
// 80013520 sets one register wrongly, 80013540 stores a wrong value,
// 80013560 returns to ra where its guest code returns to t9.
void func_80013500(CPUState* c);
void func_80013520(CPUState* c);
void func_80013540(CPUState* c);
void func_80013560(CPUState* c);
// The guest code those four translate.
std::vector<uint32_t> lockstep_code(uint32_t addr);
// The video library's vertical-blank query and the addresses of its
// variables (pointer words and counters live in RAM).
constexpr uint32_t kVsyncFunc = 0x80013A00;
constexpr uint32_t kVsyncCounter = 0x80090100;
constexpr uint32_t kVsyncGpustatPtr = 0x80090104;
constexpr uint32_t kVsyncTimer1Ptr = 0x80090108;
constexpr uint32_t kVsyncTimer1Cache = 0x8009010C;
std::vector<uint32_t> vsync_query_code();
// Its translation as the game table holds it: counts its runs and takes the
// path of a non-negative argument.
void func_80013A00(CPUState* c);
extern int vsync_translated_runs;
// Writes guest code into RAM at addr and makes the game text as it now
// stands the reference image, so it counts as intact.
void install_code(uint32_t addr, const std::vector<uint32_t>& words);
std::vector<GameDispatchEntry> game_rows();
std::vector<GameCodeRange> game_ranges();
constexpr uint32_t kGameTextLo = 0x13000;
constexpr uint32_t kGameTextHi = 0x14000;

// The dispatch fixture with both hand-written modules in use and the logs
// empty.
class ModuleTest : public kvtest::DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    use_bios_rows(bios_rows());
    use_game(game_rows(), game_ranges(), kGameTextLo, kGameTextHi);
    clear_logs();
  }
};

}  // namespace hand
