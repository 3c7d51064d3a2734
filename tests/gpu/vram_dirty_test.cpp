/*
 * Checks the record of which of the 512 VRAM lines have been written. Tests mark lines by row
 * range, rectangle, single row or all at once, then compare the raw mask bits with the count and
 * any queries. With tracking on the two views agree; with tracking off the mask stays empty while
 * the queries report everything dirty. Tracking and mask are process-wide state, so the fixture
 * switches tracking on, then clears, before each of its tests. The verify switch comes from the
 * environment and is checked in child processes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "gpu/gpu_vram_dirty.h"

namespace {

// Row r is bit r % 64 of word r / 64, so row 65 is bit 1 of word 1. Reading the mask directly
// shows what was stored, even when the queries answer 512 because tracking is off.
std::set<int> dirty_rows() {
  std::set<int> rows;
  const uint64_t* m = gpu_vram_dirty_mask();
  for (int r = 0; r < 512; ++r)
    if (m[r / 64] >> (r % 64) & 1) rows.insert(r);
  return rows;
}

// Each case starts with tracking on and the mask cleared.
class VramDirty : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clear has to come second, because switching tracking on marks all 512 rows.
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
  }
  void TearDown() override { gpu_vram_dirty_set_tracking(0); }
};

TEST(VramDirtyOff, ReportsEveryRowAndIgnoresMarking) {
  gpu_vram_dirty_set_tracking(0);
  EXPECT_EQ(gpu_vram_dirty_tracking(), 0);
  gpu_vram_dirty_mark_rows(3, 2);
  gpu_vram_dirty_mark_rect(0, 7, 4, 4);
  gpu_vram_dirty_mark_all();
  EXPECT_TRUE(dirty_rows().empty());
  // A clear does not make the queries report clean while tracking is off.
  gpu_vram_dirty_clear();
  EXPECT_EQ(gpu_vram_dirty_any(), 1);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512);
}

TEST_F(VramDirty, SwitchingOnMarksAllUntilTheFirstClear) {
  gpu_vram_dirty_set_tracking(0);
  // Any nonzero argument means on and reads back as 1.
  gpu_vram_dirty_set_tracking(5);
  EXPECT_EQ(gpu_vram_dirty_tracking(), 1);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512);
  EXPECT_EQ(dirty_rows().size(), 512u);
  gpu_vram_dirty_clear();
  EXPECT_EQ(gpu_vram_dirty_row_count(), 0);
  EXPECT_EQ(gpu_vram_dirty_any(), 0);
}

TEST_F(VramDirty, SwitchingOffClearsTheMask) {
  gpu_vram_dirty_mark_rows(10, 1);
  gpu_vram_dirty_set_tracking(0);
  EXPECT_TRUE(dirty_rows().empty());
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512);  // off: everything counts as dirty
}

struct RowsCase {
  const char* what;
  uint32_t y, count;
  std::set<int> rows;  // empty with all = true means every row
  bool all;
};

TEST_F(VramDirty, MarkRows) {
  // Row numbers wrap modulo 512, so 1023 becomes 511. A count of 512 or more covers every row
  // whatever the start.
  const RowsCase cases[] = {
      {"wraps past the last line", 510, 4, {510, 511, 0, 1}, false},
      {"count zero marks nothing", 20, 0, {}, false},
      {"start beyond VRAM wraps", 1023, 1, {511}, false},
      {"512 rows mark all", 5, 512, {}, true},
      {"more than 512 mark all", 0, 100000, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rows(c.y, c.count);
    if (c.all) {
      EXPECT_EQ(gpu_vram_dirty_row_count(), 512);
      EXPECT_EQ(dirty_rows().size(), 512u);
    } else {
      EXPECT_EQ(dirty_rows(), c.rows);
      EXPECT_EQ(gpu_vram_dirty_row_count(), static_cast<int>(c.rows.size()));
      EXPECT_EQ(gpu_vram_dirty_any(), c.rows.empty() ? 0 : 1);
    }
  }
}

// Only y and h choose rows; w merely has to be positive, and x is ignored.
struct RectCase {
  const char* what;
  int32_t x;
  uint32_t y;
  int32_t w, h;
  int count;
};

TEST_F(VramDirty, MarkRect) {
  const RectCase cases[] = {
      {"rows of the rectangle", 900, 100, 16, 3, 3},
      {"x plays no part", -50, 100, 2000, 3, 3},
      {"wraps at line 512", 0, 511, 8, 2, 2},
      {"full height marks all", 0, 0, 1, 512, 512},
      {"zero width marks nothing", 0, 0, 0, 10, 0},
      {"negative width marks nothing", 0, 0, -4, 10, 0},
      {"zero height marks nothing", 0, 0, 10, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rect(c.x, c.y, c.w, c.h);
    EXPECT_EQ(gpu_vram_dirty_row_count(), c.count);
  }
  gpu_vram_dirty_clear();
  // The count cannot tell which two rows were marked, so the wrapping case is repeated against the
  // row set.
  gpu_vram_dirty_mark_rect(0, 511, 8, 2);
  EXPECT_EQ(dirty_rows(), (std::set<int>{511, 0}));
}

// 513 wraps to 1, and 64 is the first bit of the second mask word.
TEST_F(VramDirty, SingleRowMarkingMasksTheRow) {
  gpu_vram_dirty_mark_row_impl(513);
  gpu_vram_dirty_mark_row_impl(64);
  EXPECT_EQ(dirty_rows(), (std::set<int>{1, 64}));
}

TEST_F(VramDirty, MarkAllThenClear) {
  gpu_vram_dirty_mark_all();
  EXPECT_EQ(gpu_vram_dirty_row_count(), 512);
  gpu_vram_dirty_clear();
  EXPECT_EQ(gpu_vram_dirty_any(), 0);
}

// The switch is read once per process, so each value is checked in a fresh
// process.
struct VerifyCase {
  const char* value;  // null: unset
  int on;
};

// The threadsafe style re-executes the test binary for each child, so no child inherits a value
// already read. The switch's result becomes the exit code. The first character decides: 0yes is
// off, while yes and 2 are on.
TEST(VramDirtyVerifyDeathTest, EnvironmentSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const VerifyCase cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"0yes", 0}, {"1", 1}, {"yes", 1}, {"2", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EXIT(
        {
          if (c.value)
            setenv("PSX_NET_VRAM_DIRTY_VERIFY", c.value, 1);
          else
            unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
          std::exit(gpu_vram_dirty_verify_enabled());
        },
        ::testing::ExitedWithCode(c.on), "");
  }
}

// Both reads happen in one child. It exits with 0 only if the second read still gives 1 after the
// variable has changed to 0.
TEST(VramDirtyVerifyDeathTest, ReadOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("PSX_NET_VRAM_DIRTY_VERIFY", "1", 1);
        const int first = gpu_vram_dirty_verify_enabled();
        setenv("PSX_NET_VRAM_DIRTY_VERIFY", "0", 1);
        std::exit(first == 1 && gpu_vram_dirty_verify_enabled() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
