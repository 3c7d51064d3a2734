// Widescreen census: one small record per polygon, line and rectangle drawn
// (where it lands on screen, relative to which camera, tagged or not), kept
// in a large ring and written as CSV for a chosen frame range, to tune a
// game's widescreen settings.
#pragma once
#include <cstdint>

constexpr uint32_t kWsCensusRecords = 1u << 21;

struct WsCensusRecord {
  uint32_t frame;
  uint32_t src_addr;  // guest address of the command, 0xFFFFFFFF unknown
  int16_t cam_x;      // halfword at scratchpad 0x1F800176
  int16_t cam_y;      // halfword at scratchpad 0x1F800186
  int16_t x, y;       // first vertex
  int16_t xmin, xmax; // vertex X extremes (the first vertex X for lines and rectangles)
  int16_t base_x;     // draw-area left edge
  uint8_t opcode;
  uint8_t tagged;
};
static_assert(sizeof(WsCensusRecord) == 24);

// Recording switch (on at start); off keeps the ring and the sequence.
void gpu_ws_census_set(int on);
// Records ever written.
uint64_t gpu_ws_census_seq();
// Called by GP0 command execution for every drawing command (20h-7Fh) in
// gp0_cmd_buf; allocates the ring on the first record (a failed allocation
// turns the census off).
void gpu_ws_census_record(uint8_t opcode);
// Writes the records still held whose frame lies in [first, last] as CSV to
// `path` (through "<path>.tmp" and a rename): the number of rows, 0 when
// nothing was ever recorded (no file), -1 when the file cannot be written.
int64_t gpu_ws_census_dump(uint32_t first, uint32_t last, const char* path);
// The same for a name that comes from outside (a debug client): `name` must
// be relative, without "..", and is resolved inside `dir` without following
// symbolic links; -1 and nothing written otherwise.
int64_t gpu_ws_census_dump_confined(uint32_t first, uint32_t last, const char* dir, const char* name);
// Tests: forget the ring and the sequence, recording on.
void gpu_ws_census_reset_for_test();
