// Ordering-table rank bookkeeping for linked-list DMA. The rank is recorded
// with every GP0 command that follows; 0xFFFF means none.
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"

void gpu_set_gp0_linked_list_node(uint32_t, uint32_t word_count) {
  if (word_count != 0) return;
  gp0_ot_rank = gp0_ot_rank == 0xFFFF ? 0 : uint16_t(gp0_ot_rank + 1 == 0xFFFF ? 0xFFFE : gp0_ot_rank + 1);
}

void gpu_ws_begin_linked_list() { gp0_ot_rank = 0xFFFF; }

// (The interface prepass that reads the list first is in ws_ui_group.cpp.)

void gpu_ws_end_linked_list() { gp0_ot_rank = 0xFFFF; }

void gpu_ws_restore_linked_list_rank(int32_t rank) {
  gp0_ot_rank = rank < 0 ? 0xFFFF : uint16_t(rank >= 0xFFFF ? 0xFFFE : rank);
}
