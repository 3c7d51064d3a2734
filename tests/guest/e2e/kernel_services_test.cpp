// End to end: the kernel's root counter and heap services, each driven by
// a guest program of guest/tests booted from its disc.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/interrupts.h"
#include "support/guest_program.h"

extern "C" {
#include "guest/tests/heap/expected.h"
#include "guest/tests/rcnt/expected.h"
}

namespace {

using namespace kvtest;

TEST(KernelServicesE2e, Counter2DeliversItsEventAtItsRate) {
  ASSERT_EQ(run_guest_program("test_rcnt"), "stopped") << DemoMachine::log_text();
  const std::vector<uint32_t> w = guest_result_words();
  ASSERT_EQ(w.size(), size_t(RCNT_W_COUNT));
  // In the mask word, 0x41 is bit 0 for vblank and bit 6 for counter 2. Refused calls and events
  // that must not come are expected as 0.
  expect_result_words(w, {
                      {RCNT_W_SET, 1, "SetRCnt on counter 2"},
                      {RCNT_W_SET_BAD, 0, "SetRCnt on vblank is refused"},
                      {RCNT_W_COUNTS_BELOW, 1, "the count runs below the target"},
                      {RCNT_W_RESET, 1, "ResetRCnt clears it"},
                      {RCNT_W_START, 1, "StartRCnt"},
                      {RCNT_W_MASK, 0x41, "vblank and counter 2 unmasked"},
                      {RCNT_W_STOP, 1, "StopRCnt"},
                      {RCNT_W_MASK_STOPPED, 0, "counter 2 masked again"},
                      {RCNT_W_AFTER_STOP, 0, "no event after the stop"},
                      {RCNT_W_CLEAR_OLD, 1, "the kernel acknowledges counter interrupts by default"},
                      {RCNT_W_VBLANKS_OK, 1, "vblank events kept coming"},
                  });
  // One event every 8 * (target + 1) cycles of the system clock.
  const uint64_t cycles = uint64_t(RCNT_TEST_VBLANKS) * PSX_VBLANK_CYCLES_NTSC;
  // The + 1 is there because the counter passes through 0 as well as the target in each period.
  // The division rounds down to whole periods.
  const uint32_t expected = uint32_t(cycles / (8 * (RCNT_TEST_TARGET + 1)));
  // Pins the derived number, so a change to the test's constants shows here instead of quietly
  // moving the range below.
  EXPECT_EQ(expected, 1200u);
  // One event either way is allowed, 1199 to 1201, because the measured span need not begin and
  // end on a period of the counter.
  EXPECT_GE(w[RCNT_W_EVENTS], expected - 1);
  EXPECT_LE(w[RCNT_W_EVENTS], expected + 1);
}

// The guest does the checking and reports counts of faults, so most words are 0 when the heap
// behaves. For the allocation calls that must fail, 0 is the null pointer: a calloc whose product
// wraps must not hand out a small block.
TEST(KernelServicesE2e, HeapKeepsItsBlocksIntactUnderAThousandOperations) {
  ASSERT_EQ(run_guest_program("test_heap"), "stopped") << DemoMachine::log_text();
  const std::vector<uint32_t> w = guest_result_words();
  ASSERT_EQ(w.size(), size_t(HEAP_W_COUNT));
  expect_result_words(w, {
                      {HEAP_W_OPS, HEAP_TEST_OPS, "operations"},
                      {HEAP_W_BAD_CONTENT, 0, "no block's bytes changed under it"},
                      {HEAP_W_OVERLAPS, 0, "no two live blocks overlap"},
                      {HEAP_W_OUTSIDE, 0, "every block inside the area"},
                      {HEAP_W_MISALIGNED, 0, "every block word-aligned"},
                      {HEAP_W_WHOLE_AFTER, 1, "freed blocks merge back into one"},
                      {HEAP_W_MALLOC_ZERO, 0, "malloc(0)"},
                      {HEAP_W_MALLOC_HUGE, 0, "malloc of more than the area"},
                      {HEAP_W_CALLOC_ZEROED, 1, "calloc zeroes"},
                      {HEAP_W_CALLOC_OVERFLOW, 0, "calloc's product overflows"},
                      {HEAP_W_REALLOC_NULL, 1, "realloc(0, n) allocates"},
                      {HEAP_W_REALLOC_ZERO, 0, "realloc(p, 0) frees"},
                      {HEAP_W_KERNEL_ALLOC, 1, "kernel allocation inside the kernel's area"},
                      {HEAP_W_KERNEL_FREE, 0, "kernel free"},
                      {HEAP_W_KERNEL_FREE_BAD, 0xFFFFFFFF, "kernel free of a foreign pointer"},
                  });
  // Guards the zeros above: a heap that refused every request would also report no damage and no
  // overlap.
  EXPECT_GT(w[HEAP_W_ALLOCS], HEAP_TEST_OPS / 3) << "most operations found room";
}

// The program that is booted hands over to a second one, so the result block read at the end is
// the child's. The child is the heap program, which is why this test uses HEAP_W_COUNT.
TEST(KernelServicesE2e, LoadExecStartsAnotherProgramFromTheDisc) {
  ::testing::internal::CaptureStderr();
  const std::string why = run_guest_program("test_exec");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(why, "stopped") << DemoMachine::log_text();
  EXPECT_EQ(guest_results().program, RESULT_ID('H', 'E', 'A', 'P')) << "the child wrote the result block";
  // The full count shows that the child ran to its end and did not merely start.
  EXPECT_EQ(guest_result_words().size(), size_t(HEAP_W_COUNT));
  // Each line is searched from the start of the output, so their order is not checked. The exec
  // line has no newline here and matches whatever follows the name.
  for (const char* line : {"kestrovan guest: kernel: cannot load cdrom:\\NONE.EXE;1\n",
                           "kestrovan guest: test exec: load of a missing file: 0\n",
                           "kestrovan guest: kernel: exec cdrom:\\CHILD.EXE;1", "kestrovan guest: test heap: start\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  // A LoadExec that works does not come back to its caller, so this text would mean that the first
  // program went on.
  EXPECT_EQ(err.find("LoadExec returned"), std::string::npos) << err;
}

}  // namespace
