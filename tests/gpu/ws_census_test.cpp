// Widescreen census: one record per drawn polygon, line and rectangle, the
// ring that keeps the newest 2^21 of them, and the CSV dump of a frame range
// (also in the confined form a debug client uses).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws_census.h"
#include "gpu_fixture.h"
#include "host/host_loop.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kHeader = "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n";

// Packs a vertex as GP0 takes it, Y in the high half and X in the low half, both in two's
// complement: (-30, 10) becomes 0x000AFFE2.
uint32_t xy(int x, int y) { return (static_cast<uint32_t>(y) & 0xFFFF) << 16 | (static_cast<uint32_t>(x) & 0xFFFF); }

// Gives each record known surroundings: frame 7, a draw area whose left edge of 12 shows up as
// base_x, and a camera position read from the scratchpad. The census is global state, so it is
// reset both before and after a test.
class WsCensus : public gputest::GpuTest {
 protected:
  void SetUp() override {
    gputest::GpuTest::SetUp();
    gpu_ws_census_reset_for_test();
    s_frame_count = 7;
    gp0({0xE3000000u | 12u, 0xE4000000u | 1023u | 511u << 10});  // draw area from X 12
    psx_write_half(0x1F800176u, 0xFFF6);                          // camera -10, 300
    psx_write_half(0x1F800186u, 300);
  }
  void TearDown() override {
    gpu_ws_census_reset_for_test();
    gputest::GpuTest::TearDown();
  }
  // Writes the frames first to last, both included, and returns the file's text; the row count
  // goes to rows if the caller wants it.
  std::string dump(uint32_t first, uint32_t last, int64_t* rows = nullptr) {
    const auto path = dir_ / "census.csv";
    const int64_t n = gpu_ws_census_dump(first, last, path.c_str());
    if (rows) *rows = n;
    return kvtest::read_text(path);
  }
  kvtest::TempDir dir_;
};

// Rows come out in drawing order. x and y are those of the first vertex, while xmin and xmax span
// the vertices of a polygon.
TEST_F(WsCensus, RecordsEveryDrawnPrimitive) {
  EXPECT_EQ(gpu_ws_census_seq(), 0u) << "nothing before the first drawn polygon";
  int64_t rows = -1;
  EXPECT_EQ(gpu_ws_census_dump(0, 100, (dir_ / "none.csv").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.csv")) << "nothing recorded: no file";

  // The first vertex is X 50, but the extent runs from -30 to 200, taken from the other two.
  gp0({0x20FFFFFFu, xy(50, 60), xy(-30, 10), xy(200, 90)});                       // mono triangle
  // Each vertex brings a colour, a position and a texture word, so the positions have to be picked
  // out at a stride of three words.
  gp0({0x3C808080u, xy(5, 6), 0, 0x00808080u, xy(-7, 8), 0, 0x00808080u, xy(90, 1),  // shaded textured quad
       0, 0x00808080u, xy(300, 2), 0});
  // Lines and rectangles are recorded by their first vertex alone: xmin and xmax are both -3 here,
  // and both 70 for the rectangle, whose width does not count.
  gp0({0x40FFFFFFu, xy(-3, 4), xy(100, 4)});  // line
  gp0({0x60FFFFFFu, xy(70, 80), xy(10, 10)});  // rectangle
  gp0({0x02000000u, 0, xy(16, 16)});           // a fill is no drawing command
  EXPECT_EQ(gpu_ws_census_seq(), 4u);

  EXPECT_EQ(dump(0, 100, &rows),
            std::string(kHeader) +
                "7,0xFFFFFFFF,-10,300,50,60,-30,200,12,0x20,0\n"
                "7,0xFFFFFFFF,-10,300,5,6,-7,300,12,0x3C,0\n"
                "7,0xFFFFFFFF,-10,300,-3,4,-3,-3,12,0x40,0\n"
                "7,0xFFFFFFFF,-10,300,70,80,70,70,12,0x60,0\n");
  EXPECT_EQ(rows, 4);
  // Once something has been recorded a dump does write its file, even if no row matches.
  EXPECT_EQ(dump(8, 100, &rows), kHeader) << "frames outside the range";
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(dump(9, 3, &rows), kHeader) << "first above last: the header only";
  EXPECT_EQ(rows, 0);

  // Off: nothing is recorded, the old records stay.
  gpu_ws_census_set(0);
  gp0({0x60FFFFFFu, xy(1, 1), xy(1, 1)});
  EXPECT_EQ(gpu_ws_census_seq(), 4u);
  dump(0, 100, &rows);
  EXPECT_EQ(rows, 4);
}

TEST_F(WsCensus, TheRingKeepsTheNewestRecords) {
  // Calls the recorder directly, once per frame number, so a record's number equals its frame and
  // it is plain which ones must be gone.
  for (uint32_t n = 0; n < kWsCensusRecords + 5; ++n) {
    s_frame_count = n;
    // The recorder takes the position from the second word of the command buffer. The mask keeps X
    // between 0 and 1023.
    gp0_cmd_buf[1] = xy(int(n & 0x3FF), 0);
    gpu_ws_census_record(0x60);
  }
  // The sequence number counts all records ever made and does not stop at the ring's size.
  EXPECT_EQ(gpu_ws_census_seq(), uint64_t(kWsCensusRecords) + 5);
  int64_t rows = 0;
  const std::string csv = dump(0, 9, &rows);
  EXPECT_EQ(rows, 5) << "frames 0-4 were overwritten";
  // Cuts the text after its first data row by looking for the first line end past the header.
  EXPECT_EQ(csv.substr(0, csv.find('\n', std::string(kHeader).size()) + 1),
            std::string(kHeader) + "5,0xFFFFFFFF,-10,300,5,0,5,5,12,0x60,0\n");
}

TEST_F(WsCensus, DumpFailuresAndTheConfinedForm) {
  gp0({0x60FFFFFFu, xy(70, 80), xy(10, 10)});
  // The plain dump does not create folders; it fails and leaves nothing behind.
  EXPECT_EQ(gpu_ws_census_dump(0, 100, (dir_ / "no" / "such" / "dir.csv").c_str()), -1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));

  // This folder does not exist yet. The confined form creates it, and "sub" below it, when a name
  // is accepted.
  const auto census = dir_ / "census";
  struct Case {
    const char* name;
    int64_t rows;
  };
  // Names that climb out of the folder, absolute paths and an empty name give -1.
  const Case cases[] = {
      {"frames.csv", 1}, {"sub/frames.csv", 1}, {"../escape.csv", -1}, {"/tmp/kv-census-abs.csv", -1}, {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gpu_ws_census_dump_confined(0, 100, census.c_str(), c.name), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(kvtest::read_text(census / c.name),
                std::string(kHeader) + "7,0xFFFFFFFF,-10,300,70,80,70,70,12,0x60,0\n");
      EXPECT_FALSE(std::filesystem::exists(census / (std::string(c.name) + ".tmp"))) << "renamed into place";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape.csv"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/kv-census-abs.csv"));
  // A symbolic link inside the folder is not followed.
  std::filesystem::create_symlink(dir_ / "outside.csv", census / "link.csv");
  EXPECT_EQ(gpu_ws_census_dump_confined(0, 100, census.c_str(), "link.csv"), -1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "outside.csv"));
}

}  // namespace
