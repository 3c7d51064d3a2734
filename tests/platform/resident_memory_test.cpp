// Always-on recorder memory: every page of the allocation is resident from
// the start and reads as zero.
#include "platform/resident_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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

}  // namespace
