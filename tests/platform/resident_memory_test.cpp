// Always-on recorder memory: every page of the allocation is resident from
// the start and reads as zero.
#include "platform/resident_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

size_t resident_pages(void* p, size_t bytes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto* start = reinterpret_cast<uint8_t*>(uintptr_t(p) & ~uintptr_t(page - 1));
  const size_t span = size_t(static_cast<uint8_t*>(p) + bytes - start);
  std::vector<unsigned char> v((span + page - 1) / page);
  if (mincore(start, span, v.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

TEST(ResidentMemory, EveryPageIsResidentAndZero) {
  const size_t bytes = size_t(16) << 20;  // large enough to be its own mapping
  auto* p = static_cast<uint8_t*>(platform::calloc_resident(bytes / 16, 16));
  ASSERT_NE(p, nullptr);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  EXPECT_GE(resident_pages(p, bytes), bytes / page);
  for (size_t i = 0; i < bytes; i += 4093) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(p[bytes - 1], 0);
  std::free(p);
  platform::touch_pages(nullptr, 100);  // nothing to touch
}

// Clearing leaves every byte of the range zero, whether its page was never
// written, written or only read, makes every page resident, and keeps the
// bytes just outside the range.
TEST(ResidentMemory, ZeroResidentClearsWrittenAndUntouchedPagesAlike) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t bytes = size_t(16) << 20;
  auto* p = static_cast<uint8_t*>(std::malloc(bytes));
  ASSERT_NE(p, nullptr);
  const uintptr_t lo = uintptr_t(p) & ~uintptr_t(page - 1);
  madvise(reinterpret_cast<void*>(lo), uintptr_t(p) + bytes - lo, MADV_NOHUGEPAGE);
  std::memset(p, 0x11, 64 * page);                    // written pages at the start
  volatile uint8_t sink = p[100 * page];              // a page only read
  (void)sink;
  p[bytes / 2] = 0x22;                                // one written page among untouched ones
  std::memset(p + bytes - 3 * page, 0x33, 3 * page);  // written pages at the end
  uint8_t* b = p + 123;                               // unaligned at both ends
  const size_t n = bytes - 123 - 77;
  platform::zero_resident(b, n);
  EXPECT_EQ(p[122], 0x11);
  EXPECT_EQ(p[bytes - 77], 0x33);
  EXPECT_EQ(p[bytes - 1], 0x33);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(b[i], 0) << i;
  EXPECT_GE(resident_pages(b, n), n / page);

  // A range within one page, and nothing at all.
  std::memset(p, 0x44, 200);
  platform::zero_resident(p + 10, 100);
  EXPECT_EQ(p[9], 0x44);
  for (size_t i = 10; i < 110; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(p[110], 0x44);
  platform::zero_resident(nullptr, 100);
  platform::zero_resident(p, 0);
  EXPECT_EQ(p[0], 0x44);
  std::free(p);
}

// Paced memory becomes resident only through the step, no more than its
// budget at a time, and what was written into it before keeps its value.
TEST(ResidentMemory, PacedMemoryBecomesResidentStepByStepKeepingWrites) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t bytes = size_t(48) << 20;  // its own mapping whatever malloc's threshold
  const size_t budget = size_t(16) << 20;
  while (platform::resident_pace_step(size_t(1) << 30) > 0) {
  }
  auto* p = static_cast<uint8_t*>(platform::calloc_paced(bytes / 16, 16));
  ASSERT_NE(p, nullptr);
  // Counted in small pages: huge pages would fault in 2 MB at a time.
  const uintptr_t lo = uintptr_t(p) & ~uintptr_t(page - 1);
  madvise(reinterpret_cast<void*>(lo), uintptr_t(p) + bytes - lo, MADV_NOHUGEPAGE);
  EXPECT_EQ(platform::resident_pace_pending(), bytes);
  p[budget + 123] = 0x5A;  // the recorder writes before its page is reached
  p[bytes - 1] = 0xA5;
  const size_t before = resident_pages(p, bytes);
  EXPECT_LE(before, 64u);  // untouched apart from the writes and malloc's header

  EXPECT_EQ(platform::resident_pace_step(budget), bytes - budget);
  const size_t after_one = resident_pages(p, bytes);
  EXPECT_GE(after_one, budget / page);
  EXPECT_LE(after_one, budget / page + before + 1);

  size_t steps = 1;
  while (platform::resident_pace_step(budget) > 0) ++steps;
  EXPECT_EQ(steps, bytes / budget - 1);  // the last step returns 0
  EXPECT_EQ(platform::resident_pace_pending(), 0u);
  EXPECT_GE(resident_pages(p, bytes), bytes / page);
  EXPECT_EQ(p[budget + 123], 0x5A);
  EXPECT_EQ(p[bytes - 1], 0xA5);
  for (size_t i = 0; i < bytes; i += 4093) {
    if (i == budget + 123) continue;
    ASSERT_EQ(p[i], 0) << i;
  }
  platform::free_paced(p);
}

// Freeing paced memory before it is all resident drops the rest: the step
// never reaches memory that is gone.
TEST(ResidentMemory, FreeingPacedMemoryDropsWhatIsPending) {
  while (platform::resident_pace_step(size_t(1) << 30) > 0) {
  }
  void* p = platform::calloc_paced(size_t(8) << 20, 1);
  ASSERT_NE(p, nullptr);
  platform::resident_pace_step(size_t(1) << 20);
  platform::free_paced(p);
  EXPECT_EQ(platform::resident_pace_pending(), 0u);
  EXPECT_EQ(platform::resident_pace_step(size_t(1) << 30), 0u);
  platform::free_paced(nullptr);
}

}  // namespace
