// The interface prepass over an ordering table in guest RAM: any words end
// the walk within its bound, leave at most the candidate cap, anchor every
// candidate on the screen, and report in a terminated text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_native_wide.h"
#include "gpu/ws_ui_group.h"

namespace {
constexpr uint32_t kTable = 0x1000;
constexpr size_t kMaxInput = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    gpu_reset_state(1);
    gpu_write_gp1(0x08000001u);
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_auto_ui_squash(1);
    ready = true;
  }
  uint8_t* ram = memory_get_ram_ptr();
  if (size > kMaxInput) size = kMaxInput;
  // An empty node first, so that the input's nodes are read.
  const uint32_t head = kTable + 4;
  std::memcpy(ram + kTable, &head, 4);
  std::memcpy(ram + kTable + 4, data, size);
  gpu_ws_prepass_linked_list(kTable);
  if (ws_ui_prepass_count < 0 || ws_ui_prepass_count > kWsUiCandidates) std::abort();
  const int W = ws_disp_w();
  for (int i = 0; i < ws_ui_prepass_count; ++i) {
    const int a = ws_ui_prepass[i].anchor;
    if (a != 0 && a != W / 2 && a != W) std::abort();
    if (ws_ui_prepass[i].key == 0) std::abort();
  }
  static char text[1 << 16];
  const int n = psx_ws_ui_groups_json(text, sizeof text);
  if (n < 0 || n >= static_cast<int>(sizeof text) || std::strlen(text) != static_cast<size_t>(n)) std::abort();
  std::memset(ram + kTable, 0, size + 4);
  return 0;
}
