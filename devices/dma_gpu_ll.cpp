// Linked-list walk of DMA channel 2; see devices/dma_gpu_ll.h.
#include "devices/dma_gpu_ll.h"

#include <cstring>

#include "core/psx_devices.h"

namespace {

// Sends a linked list of packets as a timed state machine: dma_gpu_ll_start arms it, and
// dma_gpu_ll_advance runs one step whenever the countdown runs out. Phase 1 reads a header, phase
// 2 emits that node's words, and phase 3 only waits out the last node's words before completion.
// All progress lives in the caller's GpuLinkedListWalk, so a walk can pause between calls.
constexpr uint32_t kEnd = 0xFFFFFF;

uint32_t resolve(const GpuLinkedListOps* ops, void* ctx, uint32_t a) {
  return ops->resolve_address ? ops->resolve_address(ctx, a) : a;
}

void finish(GpuLinkedListWalk* w, const GpuLinkedListOps* ops, void* ctx, int limit) {
  // The walk is marked idle before the callback runs, and the callers return without touching it
  // again, so a callback that starts a new walk on the same struct keeps its state.
  w->active = 0;
  w->phase = 0;
  if (ops->complete) ops->complete(ctx, limit);
}

}  // namespace

void dma_gpu_ll_start(GpuLinkedListWalk* w, uint32_t start_addr, uint32_t node_limit) {
  psx_devices_changed();
  std::memset(w, 0, sizeof *w);
  w->active = 1;
  w->phase = 1;
  w->start_addr = w->cur_addr = start_addr;
  w->countdown = 8;
  w->node_limit = node_limit;
  w->ot_rank = -1;
}

void dma_gpu_ll_cancel(GpuLinkedListWalk* w) {
  psx_devices_changed();
  std::memset(w, 0, sizeof *w);
}

uint32_t dma_gpu_ll_cycles_to_event(const GpuLinkedListWalk* w) {
  if (!w->active) return 0xFFFFFFFFu;
  // A countdown of 0 is reported as 1 because dma_gpu_ll_advance ignores a call with 0 cycles.
  return w->countdown ? w->countdown : 1;
}

void dma_gpu_ll_advance(GpuLinkedListWalk* w, uint32_t cycles, const GpuLinkedListOps* ops, void* ctx) {
  if (!w->active || cycles == 0 || !ops || !ops->read_word) return;
  if (cycles < w->countdown) {
    w->countdown -= cycles;
    return;
  }
  w->countdown = 0;
  switch (w->phase) {
    case 1: {
      // The check comes before the read, so exactly node_limit headers are read; a list ending on
      // the last permitted header completes normally.
      if (w->nodes_read >= w->node_limit) {
        w->limit_reached = 1;
        finish(w, ops, ctx, 1);
        return;
      }
      w->cur_addr = resolve(ops, ctx, w->cur_addr);
      const uint32_t header = ops->read_word(ctx, w->cur_addr);
      w->nodes_read++;
      w->words_read++;
      w->next_addr = header & kEnd;
      w->node_words = header >> 24;
      if (w->node_words) {
        // cur_addr stays on this header, since phase 2 needs it for begin_node and for finding the
        // first word at +4.
        w->countdown = 5;
        w->phase = 2;
        w->node_accepted = 1;
        return;
      }
      w->ot_rank = w->ot_rank < 0 ? 0 : w->ot_rank + 1;
      w->node_accepted = ops->begin_node ? uint8_t(ops->begin_node(ctx, w->cur_addr, 0) != 0) : 1;
      if (w->next_addr == kEnd) {
        w->countdown = 0;
        finish(w, ops, ctx, w->limit_reached);
        return;
      }
      w->cur_addr = resolve(ops, ctx, w->next_addr);
      w->countdown = 8;
      return;
    }
    case 2: {
      const uint32_t n = w->node_words;
      uint32_t a = resolve(ops, ctx, w->cur_addr + 4);
      if (ops->begin_node && ops->begin_node(ctx, w->cur_addr, n) == 0) {
        w->node_accepted = 0;
      } else {
        w->node_accepted = 1;
        if (ops->emit_words) {
          ops->emit_words(ctx, a, n);
        } else {
          for (uint32_t i = 0; i < n; ++i) {
            const uint32_t word = ops->read_word(ctx, a);
            if (ops->emit_word) ops->emit_word(ctx, a, word);
            a = resolve(ops, ctx, a + 4);
          }
        }
      }
      // A skipped node is counted and timed like a sent one. With n = 3 the next header is read 11
      // cycles from here, or the walk completes after 3 if this was the last node.
      w->words_read += n;
      if (w->next_addr == kEnd) {
        w->phase = 3;
        w->countdown = n;
      } else {
        w->phase = 1;
        w->cur_addr = resolve(ops, ctx, w->next_addr);
        w->countdown = n + 8;
      }
      return;
    }
    case 3:
      finish(w, ops, ctx, w->limit_reached);
      return;
    default:
      w->limit_reached = 1;
      finish(w, ops, ctx, 1);
      return;
  }
}
