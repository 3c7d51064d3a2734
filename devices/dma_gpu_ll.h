// The linked-list walk of DMA channel 2: sends a chain of GP0 packets spread
// over guest time. One node header is read per step; a node's words go out
// 5 cycles after its header, and each node costs 8 cycles plus one per word.
// Memory, node filtering, delivery and completion are callbacks, so the
// walk itself knows nothing of the GPU.
//
// Node format: header bits 24-31 = packet words that follow, bits 0-23 = next
// header's address; 0xFFFFFF ends the list.
#pragma once
#include <cstdint>

struct GpuLinkedListWalk {
  uint8_t active;
  uint8_t phase;          // 1 read header, 2 emit words, 3 end after the words
  uint8_t node_accepted;  // 1 the current node is sent, 0 skipped
  uint8_t limit_reached;  // the walk stopped at the node limit
  uint32_t start_addr;
  uint32_t cur_addr;      // current node's header (resolved)
  uint32_t next_addr;     // bits 0-23 of the current header
  uint32_t node_words;    // bits 24-31 of the current header
  uint32_t countdown;     // cycles until the next step
  uint32_t nodes_read;
  uint32_t node_limit;    // headers read before the walk is cut
  uint32_t words_read;    // headers plus packet words
  int32_t ot_rank;        // -1 until the first empty node, then 0, 1, ...
};

// Callbacks; all but read_word may be null. ctx is passed through.
struct GpuLinkedListOps {
  uint32_t (*resolve_address)(void* ctx, uint32_t addr);
  uint32_t (*read_word)(void* ctx, uint32_t addr);
  int (*begin_node)(void* ctx, uint32_t node_addr, uint32_t word_count);  // 0 skips the node
  void (*emit_word)(void* ctx, uint32_t addr, uint32_t word);
  void (*complete)(void* ctx, int limit_reached);
  // When set, sends a sent node's n words (n >= 1) from addr (resolved) on in
  // one call, in place of reading, emitting and resolving word by word; it
  // must do exactly what those three would, in the same order.
  void (*emit_words)(void* ctx, uint32_t addr, uint32_t n);
};

// The limit the DMA controller passes: 262,144 headers per transfer. A list
// that loops is cut there, so a cycle of nodes cannot run forever.
constexpr uint32_t kGpuLinkedListNodeLimit = 0x40000;

void dma_gpu_ll_start(GpuLinkedListWalk* w, uint32_t start_addr, uint32_t node_limit);
void dma_gpu_ll_cancel(GpuLinkedListWalk* w);
// 0xFFFFFFFF when inactive, else the countdown but at least 1.
uint32_t dma_gpu_ll_cycles_to_event(const GpuLinkedListWalk* w);
// At most one step per call; cycles beyond the countdown are not carried.
void dma_gpu_ll_advance(GpuLinkedListWalk* w, uint32_t cycles, const GpuLinkedListOps* ops, void* ctx);
