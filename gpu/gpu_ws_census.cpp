// Widescreen census ring and its CSV dump.
#include "gpu/gpu_ws_census.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/frame_counter.h"
#include "core/memory.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_ws_backdrop.h"
#include "platform/atomic_file.h"
#include "platform/confined_path.h"
#include "platform/resident_memory.h"

namespace {

// Keeps the latest drawing commands in a lazily allocated ring and writes a chosen frame range out
// as CSV. Recording and dumping share one running sequence number: its low bits pick the slot, and
// its full value tells how many records are still held. A dump goes to a temporary file first and
// replaces the target only once it is complete.
WsCensusRecord* ws_census = nullptr;
uint64_t ws_census_seq = 0;
bool ws_census_on = true;

constexpr uint32_t kCamX = 0x1F800176u, kCamY = 0x1F800186u;

int16_t half(int32_t v) { return static_cast<int16_t>(v); }

}  // namespace

void gpu_ws_census_set(int on) { ws_census_on = on != 0; }
uint64_t gpu_ws_census_seq() { return ws_census_seq; }

void gpu_ws_census_record(uint8_t opcode) {
  if (!ws_census_on || opcode < 0x20 || opcode > 0x7F) return;
  if (!ws_census) {
    ws_census = static_cast<WsCensusRecord*>(platform::calloc_paced(kWsCensusRecords, sizeof(WsCensusRecord)));
    if (!ws_census) {
      // Switching off here avoids retrying a large allocation for every later drawing command.
      ws_census_on = false;
      return;
    }
  }
  // The mask works because the capacity is a power of two; once the ring is full, the oldest
  // record is overwritten.
  WsCensusRecord& r = ws_census[ws_census_seq & (kWsCensusRecords - 1)];
  r.frame = static_cast<uint32_t>(s_frame_count);
  r.src_addr = gp0_cmd_source_addr;
  r.cam_x = static_cast<int16_t>(psx_read_half(kCamX));
  r.cam_y = static_cast<int16_t>(psx_read_half(kCamY));
  const uint32_t w1 = gp0_cmd_buf[1];
  const int32_t x = gpu_sext11(w1), y = gpu_sext11(w1 >> 16);
  r.x = half(x);
  r.y = half(y);
  int32_t lo = x, hi = x;
  // Gouraud shading (bit 4) and texturing (bit 2) each add a word per vertex. Opcode 0x3C has s 3
  // and n 4, so its vertices are at words 1, 4, 7 and 10.
  if (opcode <= 0x3F) {
    // Vertex words at 1, 1 + s, 1 + 2s (and 1 + 3s for quads).
    const int s = 1 + ((opcode >> 4) & 1) + ((opcode >> 2) & 1);
    const int n = (opcode & 0x08) ? 4 : 3;
    for (int k = 1; k < n; ++k) {
      const int32_t vx = gpu_sext11(gp0_cmd_buf[1 + k * s]);
      lo = vx < lo ? vx : lo;
      hi = vx > hi ? vx : hi;
    }
  }
  r.xmin = half(lo);
  r.xmax = half(hi);
  r.base_x = half(static_cast<int32_t>(draw_area_left));
  r.opcode = opcode;
  r.tagged = static_cast<uint8_t>(psx_ws_prim_is_tagged() ? 1 : 0);
  ++ws_census_seq;
}

int64_t gpu_ws_census_dump(uint32_t first, uint32_t last, const char* path) {
  if (!ws_census || ws_census_seq == 0) return 0;
  if (!path || !*path) return -1;
  const std::string tmp = std::string(path) + ".tmp";
  std::string why;
  std::FILE* f = platform::create_temp_stdio(tmp, &why);
  if (!f) {
    std::fprintf(stderr, "kestrovan: ERROR: census not written: %s\n", why.c_str());
    return -1;
  }
  std::fputs("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n", f);
  const uint64_t kept = ws_census_seq < kWsCensusRecords ? ws_census_seq : kWsCensusRecords;
  int64_t rows = 0;
  // Runs from oldest to newest: after capacity + 5 records it starts at sequence 5, since 0 to 4
  // were overwritten.
  for (uint64_t n = ws_census_seq - kept; n < ws_census_seq; ++n) {
    const WsCensusRecord& r = ws_census[n & (kWsCensusRecords - 1)];
    if (r.frame < first || r.frame > last) continue;
    std::fprintf(f, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src_addr, r.cam_x, r.cam_y, r.x, r.y,
                 r.xmin, r.xmax, r.base_x, r.opcode, r.tagged);
    ++rows;
  }
  // The error flag must be read before the stream is closed. Closing flushes buffered rows and can
  // fail itself, so both results count.
  const bool ok = !std::ferror(f);
  if (std::fclose(f) != 0 || !ok) {
    std::remove(tmp.c_str());
    return -1;
  }
  std::error_code ec;
  // Renaming last means that a failed dump leaves an earlier file at the path intact.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::remove(tmp.c_str());
    return -1;
  }
  return rows;
}

int64_t gpu_ws_census_dump_confined(uint32_t first, uint32_t last, const char* dir, const char* name) {
  std::filesystem::path path;
  if (!platform::confine_output_path(dir, name, &path)) return -1;
  return gpu_ws_census_dump(first, last, path.c_str());
}

void gpu_ws_census_reset_for_test() {
  platform::free_paced(ws_census);
  ws_census = nullptr;
  // Must be cleared together with the ring, because the dump derives the held records from it.
  ws_census_seq = 0;
  ws_census_on = true;
}
