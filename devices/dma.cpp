// DMA controller; see devices/dma.h.
#include "devices/dma.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/event_ring.h"
#include "core/frame_counter.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_devices.h"
#include "core/psx_dispatch.h"
#include "core/psx_state_stream.h"
#include "devices/device_hooks.h"
#include "devices/dma_gpu_ll.h"
#include "devices/mdec.h"
#include "disc/audio_trace.h"
#include "disc/cdrom.h"
#include "disc/spu.h"
#include "gpu/gpu.h"
#include "platform/resident_memory.h"

// Raised by try_execute and dma_advance around their work, so it is nonzero while the controller
// itself is moving data.
int g_dma_exec_depth = 0;
uint32_t g_dma_initiator_pc = 0;
// The value is -1 when no channel is being served. context_leave resets just this field, so the
// address, block and initiator values around it are stale whenever it is -1.
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;
uint64_t g_dma_gpu_ll_limit_cuts = 0;

namespace {

constexpr uint32_t kBase = 0x1F801080u;
constexpr uint32_t kDpcrAddr = 0x1F8010F0u;
constexpr uint32_t kDicrAddr = 0x1F8010F4u;
constexpr uint32_t kDpcrInit = 0x07654321u;
// Bits 0-6 and 15-23 take the written value. The flags in bits 24-30 are cleared by writing ones,
// and bit 31 is worked out on reading.
constexpr uint32_t kDicrWritable = 0x00FF807Fu;
constexpr uint32_t kDicrFlags = 0x7F000000u;
constexpr uint32_t kChcrBusy = 1u << 24;
constexpr uint32_t kChcrTrigger = 1u << 28;
// Clears busy (bit 24) and trigger (bit 28) and keeps the rest of CHCR.
constexpr uint32_t kChcrDoneMask = 0xEEFFFFFFu;
// Keeps addresses word-aligned and inside the 2 MB of RAM, so stepping up from 0x1FFFFC wraps to
// 0.
constexpr uint32_t kRamMask = 0x1FFFFCu;
// 0x80000 words are 2 MB, the whole of RAM.
constexpr uint32_t kInsaneWords = 0x80000u;
// Means "no event" in the horizon functions and is also the ceiling of sat_add.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kMdecOutCyclesPerWord = 14;
constexpr uint32_t kSpuCyclesPerWord = 48;
// CD-ROM transfers starting at or above this RAM offset are not passed to the capture hooks and
// not logged.
constexpr uint32_t kCaptureLimit = 0x1C0000u;
// The sum of the fields: channels 84, DPCR and DICR 8, three async transfers 54, the walk 40 and
// seven delays 63 bytes. A field added to write_state and read_state must change this number too,
// or saving and loading fail.
constexpr uint32_t kSnapshotBytes = 249;

// Event-ring kinds of DMA records.
constexpr int kEvStart = 5, kEvComplete = 6, kEvPerformed = 8, kEvCount = 9, kEvCompleteCh = 10;

struct DmaChannel {
  uint32_t madr, bcr, chcr;
};

// A transfer whose words move over time in dma_advance. `accum` holds cycles granted but not yet
// spent on words, so a remainder carries over to the next advance.
struct DmaAsyncTransfer {
  uint8_t active;
  uint8_t started;
  uint32_t words_total;
  uint32_t words_left;
  uint32_t accum;
  uint32_t start_addr;
};

// The data of such a transfer has already moved and just the completion is pending. `total` is in
// words, `remaining` in cycles.
struct DmaDelayedCompletion {
  uint8_t active;
  uint32_t total;
  uint32_t remaining;
};

DmaChannel channels[7];
uint32_t dpcr = kDpcrInit;
uint32_t dicr = 0;
DmaAsyncTransfer mdec_async[2];
DmaAsyncTransfer cdrom_async;
GpuLinkedListWalk gpu_linked_list;
DmaDelayedCompletion delayed_complete[7];
// Bit ch set while delayed_complete[ch] is active; every write of the array
// goes through arm_delay / clear_delay / resync_delay_mask.
uint32_t s_delay_mask = 0;

void arm_delay(int ch, uint32_t total, uint32_t cycles) {
  delayed_complete[ch] = DmaDelayedCompletion{1, total, cycles};
  s_delay_mask |= 1u << ch;
}
void clear_delay(int ch) {
  delayed_complete[ch] = DmaDelayedCompletion{};
  s_delay_mask &= ~(1u << ch);
}
void resync_delay_mask() {
  s_delay_mask = 0;
  for (int ch = 0; ch < 7; ++ch)
    if (delayed_complete[ch].active) s_delay_mask |= 1u << ch;
}

// The master flag is set by the force bit (15), or by the master enable (23) together with a
// channel flag. So 0x01810000 gives true, while 0x01010000 gives false because bit 23 is clear.
bool master_flag(uint32_t d) { return (d & 0x8000u) || ((d & 0x800000u) && (d & kDicrFlags)); }
// Bit 31 is never kept in `dicr`; it is derived here so that it cannot disagree with the flags.
uint32_t dicr_read_value() { return master_flag(dicr) ? dicr | 0x80000000u : dicr; }
// The enable is the top bit of a channel's four-bit field, bit 15 for channel 3. The reset value
// 0x07654321 has none of these bits set, so no channel can start until DPCR is written.
bool channel_enabled(int ch) { return (dpcr >> (4 * ch + 3)) & 1u; }
// Bit 1 of CHCR selects descending addresses. Stepping down from 0 wraps to 0x1FFFFC.
uint32_t step_addr(uint32_t a, uint32_t chcr) { return ((chcr & 2u) ? a - 4 : a + 4) & kRamMask; }
// The comparison is made before adding, so the sum cannot wrap round to a small budget.
uint32_t sat_add(uint32_t a, uint32_t b) { return a > kNone - b ? kNone : a + b; }

// Kept per channel because async words move in a later dma_advance, when the last store PC no
// longer belongs to the store that started the transfer.
uint32_t s_dma_ch_initiator_pc[7];

void trace_dma(uint32_t kind, int32_t ch, uint32_t count, uint32_t dicr_before, uint32_t i_stat_before,
               uint32_t value = 0, uint32_t lane_mask = 0);
void cdrom_history_begin(uint32_t words);
void cdrom_history_word(uint32_t word);
void cdrom_history_end(uint32_t end_addr, bool completed);

// Raises the interrupt only when the master flag goes from clear to set. Setting the force bit can
// therefore interrupt at once, while rewriting DICR with the flag already up does not. The trace
// call comes last because it reads the new DICR and I_STAT itself.
void write_dicr(uint32_t next, uint32_t value, uint32_t lane_mask) {
  const bool was = master_flag(dicr);
  const uint32_t dicr_before = dicr_read_value(), i_stat_before = i_stat;
  dicr = next & 0x7FFFFFFFu;
  if (!was && master_flag(dicr)) psx_irq_raise(3, int((dicr >> 24) & 0x7Fu));
  trace_dma('W', -1, 0, dicr_before, i_stat_before, value, lane_mask);
}

// Marks channel ch as the one served, for the RAM write path's records.
void context_enter(int ch, uint32_t madr) {
  // s_dma_ch_initiator_pc[ch] must be set before this is called, since it is copied here.
  g_dma_cur_ch = ch;
  g_dma_cur_madr = madr;
  g_dma_cur_bcr = channels[ch].bcr;
  g_dma_initiator_pc = s_dma_ch_initiator_pc[ch];
}
void context_leave() { g_dma_cur_ch = -1; }

// Word count by the general rule: request mode BS' x BA', channel 3 with
// BS = 0 the drive's sector size, otherwise BS' (BS = 0 means 65,536).
uint64_t general_count(int ch) {
  // In request mode, BCR 0x00040010 gives 16 x 4 = 64 words. A BA of 0 counts as one block.
  const uint32_t bcr = channels[ch].bcr;
  const uint32_t bs = bcr & 0xFFFFu, ba = bcr >> 16;
  if (ch == 3 && bs == 0) return cdrom_dma_sector_word_count();
  const uint64_t bsp = bs ? bs : 0x10000u;
  if (((channels[ch].chcr >> 9) & 3u) == 1u) return bsp * (ba ? ba : 1u);
  return bsp;
}

// Ends a transfer: clears busy and trigger, sets the channel's DICR flag if that is enabled, then
// records the end. Callers store the final MADR first because the trace copies it.
void complete_transfer(int ch) {
  const uint32_t dicr_before = dicr_read_value(), i_stat_before = i_stat;
  channels[ch].chcr &= kChcrDoneMask;
  // Without both the channel's enable and the master enable no flag is set at all. For channel 3
  // these are bits 19 and 23, and the flag is bit 27.
  if ((dicr >> (16 + ch) & 1u) && (dicr & 0x800000u)) {
    // Bit 23 is known to be set here, so this equals master_flag. If another channel's flag is
    // still pending, the new flag is added but no further interrupt is raised.
    const bool was = (dicr & 0x8000u) || (dicr & kDicrFlags);
    dicr |= 1u << (24 + ch);
    if (!was) psx_irq_raise(3, int((dicr >> 24) & 0x7Fu));
  }
  event_ring_record_aux(kEvComplete, ch, channels[ch].chcr);
  event_ring_record_aux(kEvCompleteCh, ch + 1, channels[ch].chcr);
  trace_dma('C', ch, 0, dicr_before, i_stat_before);
  // Does nothing when the history entry is already closed, which start_cdrom relies on for empty
  // transfers.
  if (ch == 3) cdrom_history_end(channels[3].madr & kRamMask, true);
}

void clear_async(DmaAsyncTransfer* r) { std::memset(r, 0, sizeof *r); }

// Runs when the guest writes CHCR with busy clear. The transfer is dropped without a DICR flag or
// an interrupt, and MADR stays where the last advance left it.
void cancel_async_transfer(int ch) {
  if (ch == 0 || ch == 1) {
    clear_async(&mdec_async[ch]);
  } else if (ch == 3) {
    // The history entry is closed as not completed, with the address reached so far.
    if (cdrom_async.active) cdrom_history_end(channels[3].madr & kRamMask, false);
    cdrom_async.active = 0;
    cdrom_async.words_total = cdrom_async.words_left = cdrom_async.accum = 0;
  } else if (ch == 2 && gpu_linked_list.active) {
    // Balances the gpu_ws_begin_linked_list call made when the walk started.
    gpu_ws_end_linked_list();
    dma_gpu_ll_cancel(&gpu_linked_list);
  }
  // For a delayed completion the data has already moved, so cancelling loses just the completion.
  clear_delay(ch);
}

// ---- Linked-list callbacks ----------------------------------------------------

uint32_t gpu_ll_resolve_address(void*, uint32_t a) { return psx_mod_gpu_dma_resolve_address(a); }
uint32_t gpu_ll_read_word(void*, uint32_t a) { return psx_read_word(a); }

// Ordering-table filter for one game's scene: ranks 1600-2099, polygon 0x36
// packets reaching X >= 280 are skipped. Off unless PSX_QZ_SIB_FLAP_LAST (or,
// when that is unset, PSX_QZ_OT_OPAQUE_LAST) is set to something not
// starting with "0".
bool ot_filter_on() {
  // The environment is read once, on the first call; later changes to the variables have no
  // effect.
  static const bool on = [] {
    const char* v = std::getenv("PSX_QZ_SIB_FLAP_LAST");
    if (!v || !*v) v = std::getenv("PSX_QZ_OT_OPAQUE_LAST");
    if (!v || !*v || v[0] == '0') return false;
    std::printf("kestrovan: PSX_QZ_SIB_FLAP_LAST enabled\n");
    return true;
  }();
  return on;
}

// Takes bits 0-10 as a signed number and ignores the rest: 0x118 gives 280 and 0x7FF gives -1.
int32_t sign11(uint32_t v) { return int32_t(v << 21) >> 21; }

// Returns 0 to refuse a node and 1 to accept it. The filter test costs one cached flag when the
// filter is off.
int gpu_ll_begin_node(void*, uint32_t node, uint32_t words) {
  const int32_t rank = gpu_linked_list.ot_rank;
  if (ot_filter_on() && rank >= 1600 && rank <= 2099 && words > 5) {
    const uint32_t a = psx_mod_gpu_dma_resolve_address(node + 4);
    if ((psx_read_word(a) >> 24) == 0x36u) {
      int32_t max_x = INT32_MIN;
      for (uint32_t k : {1u, 3u, 5u})
        max_x = std::max(max_x, sign11(psx_read_word(psx_mod_gpu_dma_resolve_address(node + 4 + 4 * k))));
      if (max_x >= 280) return 0;
    }
  }
  // Moves the served address along with the walk, so it names the current node rather than the
  // start of the list.
  g_dma_cur_madr = node;
  gpu_set_gp0_linked_list_node(node, words);
  return 1;
}

void gpu_ll_emit_word(void*, uint32_t a, uint32_t w) {
  // The source address goes first so that it is already in place when the GPU receives the word.
  gpu_set_gp0_source(a);
  gpu_write_gp0(w);
}

// A node's words through the three callbacks above, called directly rather
// than through the table.
void gpu_ll_emit_words(void* ctx, uint32_t a, uint32_t n) {
  // `a` must arrive already resolved; each following address is resolved before it is read. Any
  // change to the single-word callbacks must hold for this loop too.
  for (uint32_t i = 0; i < n; ++i) {
    gpu_ll_emit_word(ctx, a, gpu_ll_read_word(ctx, a));
    a = gpu_ll_resolve_address(ctx, a + 4);
  }
}

// After a normal end MADR reads as the end marker 0xFFFFFF; after a cut by the node limit it holds
// the address where the walk stopped. It is set before complete_transfer so that the trace shows
// the final value.
void gpu_ll_complete(void*, int limit_reached) {
  channels[2].madr = limit_reached ? gpu_linked_list.cur_addr : 0xFFFFFFu;
  if (limit_reached) ++g_dma_gpu_ll_limit_cuts;
  gpu_ws_end_linked_list();
  complete_transfer(2);
}

const GpuLinkedListOps gpu_ll_ops = {gpu_ll_resolve_address, gpu_ll_read_word, gpu_ll_begin_node, gpu_ll_emit_word,
                                     gpu_ll_complete, gpu_ll_emit_words};

// ---- Per-channel starts ---------------------------------------------------------

void start_mdec(int ch, uint32_t n) {
  DmaAsyncTransfer& r = mdec_async[ch];
  // Writing CHCR with busy set during a running transfer does not restart it; the words left and
  // the cycle budget carry on.
  if (r.active) return;
  // No data moves here; dma_advance feeds the words through as the MDEC becomes ready.
  r = DmaAsyncTransfer{1, 0, n, n, 0, 0};
  if (ch == 0) mdec_debug_dma_in_start(channels[0].madr & kRamMask);
  else mdec_debug_dma_out_start(channels[1].madr & kRamMask);
  r.started = 1;
}

// A linked list becomes a walk that dma_advance continues. Block data moves completely inside this
// call, with the completion delayed. A transfer to RAM outside request mode ends at once without
// moving data.
void start_gpu() {
  DmaChannel& c = channels[2];
  const uint32_t mode = (c.chcr >> 9) & 3u;
  const bool from_ram = c.chcr & 1u;
  if (from_ram && mode == 2) {
    // A walk already under way keeps its position when CHCR is written again.
    if (gpu_linked_list.active) return;
    const uint32_t a = psx_mod_gpu_dma_resolve_address(c.madr);
    // The GPU side is told of the list and given its prepass before the walk starts, so both are
    // done before the first node is sent.
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(a);
    dma_gpu_ll_start(&gpu_linked_list, a, kGpuLinkedListNodeLimit);
    event_ring_record_aux(kEvPerformed, 2, c.chcr);
    return;
  }
  if (!from_ram && mode != 1) {
    complete_transfer(2);
    return;
  }
  uint32_t n;
  // Zeros are taken literally here, so BS or BA of 0 gives no words and the transfer completes
  // below. general_count reads those zeros as larger values, so its length check in try_execute
  // also bounds this product.
  if (mode == 1) n = (c.bcr & 0xFFFFu) * (c.bcr >> 16);
  else n = (c.bcr & 0xFFFFu) ? (c.bcr & 0xFFFFu) : 0x10000u;
  if (n == 0) {
    c.madr &= kRamMask;
    complete_transfer(2);
    return;
  }
  uint32_t a = c.madr & kRamMask;
  for (uint32_t i = 0; i < n; ++i) {
    if (from_ram) {
      const uint32_t w = psx_read_word(a);
      gpu_set_gp0_source(a);
      gpu_write_gp0(w);
    } else {
      psx_write_word(a, gpu_read_gpuread());
    }
    a = step_addr(a, c.chcr);
  }
  c.madr = a;
  // The words have already moved, but the channel stays busy for one cycle per word: 64 words
  // complete after 64 cycles.
  arm_delay(2, n, n);
  event_ring_record_aux(kEvPerformed, 2, c.chcr);
}

void start_cdrom(uint32_t n) {
  DmaChannel& c = channels[3];
  // The drive is never written by DMA, so this direction just clears busy and trigger, without a
  // completion, a flag or an interrupt.
  if (c.chcr & 1u) {
    c.chcr &= ~(kChcrBusy | kChcrTrigger);
    return;
  }
  // A repeated start must not reset the count or open a second history entry.
  if (cdrom_async.active) return;
  // The start address is kept because MADR moves with the transfer, while the capture hook and the
  // log need the whole range at the end.
  cdrom_async = DmaAsyncTransfer{1, 0, n, n, 0, c.madr & kRamMask};
  cdrom_history_begin(n);
  if (n == 0) {
    // Closed here as not completed, before complete_transfer would close it as completed.
    cdrom_history_end(c.madr & kRamMask, false);
    clear_async(&cdrom_async);
    clear_delay(3);
    complete_transfer(3);
  }
}

// The words move at once in the direction of CHCR bit 0. MADR then holds the next address, while
// busy lasts 48 cycles per word: 16 words complete after 768 cycles.
void start_spu(uint32_t n) {
  DmaChannel& c = channels[4];
  const uint32_t start = c.madr & kRamMask;
  uint32_t a = start;
  const bool from_ram = c.chcr & 1u;
  for (uint32_t i = 0; i < n; ++i) {
    if (from_ram) spu_dma_write(psx_read_word(a));
    else psx_write_word(a, spu_dma_read());
    a = step_addr(a, c.chcr);
  }
  audio_trace_event(from_ram ? 8 : 11, n, start);
  c.madr = a;
  arm_delay(4, n, n * kSpuCyclesPerWord);
  event_ring_record_aux(kEvPerformed, 4, c.chcr);
}

// Nothing is attached to this channel: words read from RAM are dropped, words written to RAM are
// zeros, and the transfer completes inside the call.
void start_ch5(uint32_t n) {
  DmaChannel& c = channels[5];
  uint32_t a = c.madr & kRamMask;
  for (uint32_t i = 0; i < n; ++i) {
    if (c.chcr & 1u) (void)psx_read_word(a);
    else psx_write_word(a, 0);
    a = step_addr(a, c.chcr);
  }
  c.madr = a;
  complete_transfer(5);
}

// Ordering-table clear: each entry links to the one below it; the last
// holds the end marker. MADR is left as written.
void start_otc() {
  DmaChannel& c = channels[6];
  // The count comes from BS alone, with 0 meaning 65,536; BA and the direction bits play no part.
  const uint32_t n = (c.bcr & 0xFFFFu) ? (c.bcr & 0xFFFFu) : 0x10000u;
  uint32_t a = c.madr & kRamMask;
  for (uint32_t k = 0; k < n; ++k) {
    // With MADR 0x100 and four entries, 0x100 links to 0xFC, 0xFC to 0xF8, 0xF8 to 0xF4, and 0xF4
    // gets 0xFFFFFF.
    psx_write_word(a, k == n - 1 ? 0xFFFFFFu : ((a - 4) & 0xFFFFFFu));
    a = (a - 4) & kRamMask;
  }
  complete_transfer(6);
}

[[noreturn]] void insane_length(int ch, uint64_t words) {
  char msg[160];
  std::snprintf(msg, sizeof msg, "DMA ch%d insane transfer length 0x%llX words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)", ch,
                static_cast<unsigned long long>(words), channels[ch].madr, channels[ch].bcr, channels[ch].chcr);
  device_hook_fatal_halt(msg);
}

// Called after CHCR is stored. Busy and the DPCR enable are both needed; the trigger bit is
// cleared but not required.
void try_execute(int ch) {
  DmaChannel& c = channels[ch];
  if (!(c.chcr & kChcrBusy) || !channel_enabled(ch)) return;
  c.chcr &= ~kChcrTrigger;
  const uint64_t count = general_count(ch);
  const uint32_t mode = (c.chcr >> 9) & 3u;
  event_ring_record_aux(kEvStart, ch, c.chcr);
  event_ring_record_aux(kEvCount, ch + 1, uint32_t(count));
  // Traced before the transfer runs, so the start record precedes the completion record of
  // channels that finish inside this call.
  trace_dma('S', ch, uint32_t(count), dicr_read_value(), i_stat);
  const bool ll2 = ch == 2 && mode == 2;
  // The other modes cannot exceed 65,536 words, and a linked list takes no length from BCR. In
  // request mode 0x200 x 0x400 words is exactly the limit and passes; 0x200 x 0x401 halts.
  if (!ll2 && (mode == 1 || (ch == 3 && (c.bcr & 0xFFFFu) == 0)) && count > kInsaneWords) insane_length(ch, count);
  const uint32_t n = uint32_t(count);

  ++g_dma_exec_depth;
  // Must come before context_enter, which copies it, and before the transfer's own stores.
  s_dma_ch_initiator_pc[ch] = g_debug_last_store_pc;
  context_enter(ch, c.madr);
  switch (ch) {
    case 0:
    case 1: start_mdec(ch, n); break;
    case 2: start_gpu(); break;
    case 3: start_cdrom(n); break;
    case 4: start_spu(n); break;
    case 5: start_ch5(n); break;
    default: start_otc(); break;
  }
  context_leave();
  --g_dma_exec_depth;
}

// `act` is false when a masked write did not reach the busy bit. The new value is stored, but
// nothing is started or cancelled.
void write_chcr(int ch, uint32_t v, bool act) {
  channels[ch].chcr = v;
  if (!act) return;
  if (!(v & kChcrBusy)) cancel_async_transfer(ch);
  else try_execute(ch);
}

// ---- Service ------------------------------------------------------------------

void end_mdec(int ch, uint32_t addr) {
  // The total is reported before clear_async wipes it.
  if (ch == 0) mdec_debug_dma_in_end(addr, mdec_async[0].words_total);
  else mdec_debug_dma_out_end(addr, mdec_async[1].words_total);
  clear_async(&mdec_async[ch]);
  clear_delay(ch);
  complete_transfer(ch);
}

// Feeds the MDEC from RAM at one word per cycle, as far as the budget, the words left and the
// decoder allow.
void advance_mdec_in(uint32_t cycles) {
  DmaAsyncTransfer& r = mdec_async[0];
  DmaChannel& c = channels[0];
  if (!r.active || !(c.chcr & kChcrBusy) || !channel_enabled(0)) return;
  // A transfer set to write RAM cannot feed the decoder, so it ends with no words moved.
  if (!(c.chcr & 1u)) {
    end_mdec(0, c.madr & kRamMask);
    return;
  }
  // Returning before the budget grows means that time spent waiting for the decoder is not saved
  // up into a later burst.
  if (!mdec_dma_write_ready()) return;
  r.accum = sat_add(r.accum, cycles);
  uint32_t budget = r.accum, moved = 0;
  uint32_t a = c.madr & kRamMask;
  // Ascending transfers read RAM in batches; descending ones go word by word below.
  if (!(c.chcr & 2u)) {
    const uint8_t* ram = memory_get_ram_ptr();
    while (budget && r.words_left && mdec_dma_write_ready()) {
      // The last term stops a batch at the end of RAM: from 0x1FFFF8 two words fit, and the next
      // batch starts at address 0. Since `a` is below 0x200000, it is at least 1.
      const uint32_t k = std::min({r.words_left, budget, (0x200000u - a) / 4});
      uint32_t words[64];
      const uint32_t chunk = std::min<uint32_t>(k, 64);
      std::memcpy(words, ram + a, chunk * 4);
      // The decoder may take fewer words than offered, so the counters and the address follow
      // `took`, not `chunk`.
      const uint32_t took = std::min(mdec_dma_write_words(words, chunk), chunk);
      // Leaves the loop when nothing was accepted, which would otherwise repeat without progress.
      if (!took) break;
      moved += took;
      budget -= took;
      r.words_left -= took;
      a = (a + 4 * took) & kRamMask;
    }
  } else {
    while (budget && r.words_left && mdec_dma_write_ready()) {
      mdec_dma_write_word(psx_read_word(a));
      ++moved;
      --budget;
      --r.words_left;
      a = step_addr(a, c.chcr);
    }
  }
  // The larger budget is kept for the next advance even though no word moved.
  if (!moved) return;
  r.accum -= moved;
  c.madr = a;
  if (!r.words_left) end_mdec(0, a);
}

// The counterpart for decoded data going to RAM, at 14 cycles per word.
void advance_mdec_out(uint32_t cycles) {
  DmaAsyncTransfer& r = mdec_async[1];
  DmaChannel& c = channels[1];
  if (!r.active || !(c.chcr & kChcrBusy) || !channel_enabled(1)) return;
  if (c.chcr & 1u) {
    end_mdec(1, c.madr & kRamMask);
    return;
  }
  if (!mdec_dma_read_ready()) return;
  r.accum = sat_add(r.accum, cycles);
  // With 30 cycles saved two words may move; they cost 28, and the other 2 stay in `accum`.
  uint32_t budget = r.accum / kMdecOutCyclesPerWord, moved = 0;
  uint32_t a = c.madr & kRamMask;
  context_enter(1, a);
  while (budget && r.words_left && mdec_dma_read_ready()) {
    // Updated for each word so that a record made by psx_write_word sees the address being
    // written.
    g_dma_cur_madr = a;
    psx_write_word(a, mdec_dma_read_word());
    ++moved;
    --budget;
    --r.words_left;
    a = step_addr(a, c.chcr);
  }
  context_leave();
  if (!moved) return;
  r.accum -= kMdecOutCyclesPerWord * moved;
  c.madr = a;
  if (!r.words_left) end_mdec(1, a);
}

// Copies drive data to RAM at one word per cycle while the drive has data ready, then reports,
// logs and completes the whole transfer.
void advance_cdrom(uint32_t cycles) {
  DmaAsyncTransfer& r = cdrom_async;
  DmaChannel& c = channels[3];
  // One comparison checks both that busy is set and that the direction bit is clear. While a
  // condition fails, the transfer is paused and its budget does not grow.
  if (!r.active || (c.chcr & 0x1000001u) != kChcrBusy || !channel_enabled(3) || !cdrom_dma_ready()) return;
  r.accum = sat_add(r.accum, cycles);
  uint32_t a = c.madr & kRamMask;
  // The counts are equal until the first word moves, so the hook runs before RAM is overwritten.
  // With the drive ready and budget in hand, the loop then moves at least one word, so the hook is
  // not called twice.
  if (r.words_left == r.words_total && r.accum && a < kCaptureLimit && g_device_hooks.capture_before_dma)
    g_device_hooks.capture_before_dma(a, uint32_t(std::min<uint64_t>(uint64_t(r.words_total) * 4, 0x200000u - a)));
  uint32_t budget = r.accum, moved = 0;
  context_enter(3, a);
  while (budget && r.words_left && cdrom_dma_ready()) {
    g_dma_cur_madr = a;
    const uint32_t word = cdrom_dma_read();
    psx_write_word(a, word);
    cdrom_history_word(word);
    dirty_ram_mark_executable_range(a, 4);
    ++moved;
    --budget;
    --r.words_left;
    a = step_addr(a, c.chcr);
  }
  context_leave();
  if (!moved) return;
  r.accum -= moved;
  c.madr = a;
  if (r.words_left) return;
  const uint64_t bytes = uint64_t(r.words_total) * 4;
  // A descending transfer is skipped because start_addr would be the top of its range, not the
  // bottom.
  if (bytes && !(c.chcr & 2u) && r.start_addr < kCaptureLimit) {
    // The length is clipped at the end of RAM, so the pointer and length given to the hook stay
    // inside it.
    const uint32_t len = uint32_t(std::min<uint64_t>(bytes, 0x200000u - r.start_addr));
    if (g_device_hooks.capture_on_dma)
      g_device_hooks.capture_on_dma(r.start_addr, len, memory_get_ram_ptr() + r.start_addr);
    cd_dma_log_record(cdrom_get_setloc_lba(), r.start_addr, len);
  }
  // Cleared only after the hook and the log have used the total and the start address.
  clear_async(&r);
  clear_delay(3);
  complete_transfer(3);
}

// True when no transfer, walk or delayed completion is under way: the
// advance then does nothing and every horizon is "none".
bool nothing_in_flight() {
  uint32_t any = uint32_t(mdec_async[0].active) | mdec_async[1].active | cdrom_async.active | gpu_linked_list.active;
  return (any | s_delay_mask) == 0;
}

// True when a completion of this channel would set its DICR flag; the same test as in
// complete_transfer.
bool dicr_delivers(int ch) { return (dicr & 0x800000u) && (dicr >> (16 + ch) & 1u); }

// Returns the cycles to the earliest completion, or kNone. With `deliverable` set, channels that
// would not set a DICR flag are left out.
uint32_t horizon(bool deliverable) {
  uint32_t best = kNone;
  if (nothing_in_flight()) return best;
  auto term = [&](int ch, uint32_t v) {
    if (!deliverable || dicr_delivers(ch)) best = std::min(best, v);
  };
  for (int ch = 0; ch < 2; ++ch) {
    const DmaAsyncTransfer& r = mdec_async[ch];
    // Counts one cycle per word: 100 words left with 30 cycles saved gives 70. Channel 1 needs 14
    // cycles per word, so its answer comes out early, not late.
    if (r.active && r.words_left) term(ch, r.accum < r.words_left ? r.words_left - r.accum : 0);
  }
  if (cdrom_async.active && cdrom_async.words_left)
    term(3, cdrom_async.accum < cdrom_async.words_left ? cdrom_async.words_left - cdrom_async.accum : 0);
  if (gpu_linked_list.active) term(2, dma_gpu_ll_cycles_to_event(&gpu_linked_list));
  // Clearing the lowest set bit on each round visits just the channels with a pending delay.
  for (uint32_t m = s_delay_mask; m; m &= m - 1) {
    const int ch = std::countr_zero(m);
    term(ch, delayed_complete[ch].remaining);
  }
  return best;
}

// ---- Snapshot -----------------------------------------------------------------

int w_u8(PstStream* s, uint8_t v) { return pst_w_bytes(s, &v, 1); }
int r_u8(PstStream* s, uint8_t* v) { return pst_r_bytes(s, v, 1); }
int r_i32(PstStream* s, int32_t* v) {
  uint32_t u;
  if (!pst_r_u32(s, &u)) return 0;
  *v = int32_t(u);
  return 1;
}

int w_async(PstStream* s, const DmaAsyncTransfer& r) {
  return w_u8(s, r.active) & w_u8(s, r.started) & pst_w_u32(s, r.words_total) & pst_w_u32(s, r.words_left) &
         pst_w_u32(s, r.accum) & pst_w_u32(s, r.start_addr);
}
int r_async(PstStream* s, DmaAsyncTransfer* r) {
  return r_u8(s, &r->active) & r_u8(s, &r->started) & pst_r_u32(s, &r->words_total) & pst_r_u32(s, &r->words_left) &
         pst_r_u32(s, &r->accum) & pst_r_u32(s, &r->start_addr);
}

// A complete copy of the controller state. Loading fills one of these and checks it first, so a
// rejected snapshot leaves the live transfers as they were.
struct DmaState {
  DmaChannel channels[7];
  uint32_t dpcr, dicr;
  DmaAsyncTransfer mdec[2], cdrom;
  GpuLinkedListWalk walk;
  DmaDelayedCompletion delayed[7];
};

int write_state(PstStream* s, const DmaState& st) {
  int ok = 1;
  for (const DmaChannel& c : st.channels) ok &= pst_w_u32(s, c.madr) & pst_w_u32(s, c.bcr) & pst_w_u32(s, c.chcr);
  ok &= pst_w_u32(s, st.dpcr) & pst_w_u32(s, st.dicr);
  ok &= w_async(s, st.mdec[0]) & w_async(s, st.mdec[1]) & w_async(s, st.cdrom);
  const GpuLinkedListWalk& w = st.walk;
  ok &= w_u8(s, w.active) & w_u8(s, w.phase) & w_u8(s, w.node_accepted) & w_u8(s, w.limit_reached);
  for (uint32_t v : {w.start_addr, w.cur_addr, w.next_addr, w.node_words, w.countdown, w.nodes_read, w.node_limit,
                     w.words_read, uint32_t(w.ot_rank)})
    ok &= pst_w_u32(s, v);
  for (const DmaDelayedCompletion& d : st.delayed) ok &= w_u8(s, d.active) & pst_w_u32(s, d.total) & pst_w_u32(s, d.remaining);
  return ok;
}

int read_state(PstStream* s, DmaState* st) {
  int ok = 1;
  for (DmaChannel& c : st->channels) ok &= pst_r_u32(s, &c.madr) & pst_r_u32(s, &c.bcr) & pst_r_u32(s, &c.chcr);
  ok &= pst_r_u32(s, &st->dpcr) & pst_r_u32(s, &st->dicr);
  ok &= r_async(s, &st->mdec[0]) & r_async(s, &st->mdec[1]) & r_async(s, &st->cdrom);
  GpuLinkedListWalk& w = st->walk;
  ok &= r_u8(s, &w.active) & r_u8(s, &w.phase) & r_u8(s, &w.node_accepted) & r_u8(s, &w.limit_reached);
  for (uint32_t* v : {&w.start_addr, &w.cur_addr, &w.next_addr, &w.node_words, &w.countdown, &w.nodes_read,
                      &w.node_limit, &w.words_read})
    ok &= pst_r_u32(s, v);
  ok &= r_i32(s, &w.ot_rank);
  for (DmaDelayedCompletion& d : st->delayed) ok &= r_u8(s, &d.active) & pst_r_u32(s, &d.total) & pst_r_u32(s, &d.remaining);
  return ok;
}

// What the controller can reach: a transfer is at most kInsaneWords words
// (a longer one halts the machine when it starts) with no more left than it
// had, within RAM; a delayed completion counts at most the cycles of such a
// transfer at the slowest rate. Larger counts would make one advance run for
// seconds. The cycle budget `accum` saturates, so any value is reachable; the
// words left bound what it can move.
bool async_in_range(const DmaAsyncTransfer& r) {
  return r.active <= 1 && r.started <= 1 && r.words_total <= kInsaneWords && r.words_left <= r.words_total &&
         r.start_addr <= kRamMask;
}

bool state_in_range(const DmaState& st) {
  for (const DmaAsyncTransfer* r : {&st.mdec[0], &st.mdec[1], &st.cdrom})
    if (!async_in_range(*r)) return false;
  // `total` is in words and `remaining` in cycles, so the latter may reach 0x80000 x 48 =
  // 25,165,824.
  for (const DmaDelayedCompletion& d : st.delayed)
    if (d.active > 1 || d.total > kInsaneWords || d.remaining > kInsaneWords * kSpuCyclesPerWord) return false;
  return true;
}

DmaState capture() {
  DmaState st{};
  std::memcpy(st.channels, channels, sizeof channels);
  st.dpcr = dpcr;
  st.dicr = dicr;
  st.mdec[0] = mdec_async[0];
  st.mdec[1] = mdec_async[1];
  st.cdrom = cdrom_async;
  st.walk = gpu_linked_list;
  std::memcpy(st.delayed, delayed_complete, sizeof delayed_complete);
  return st;
}


// ---- Debug records ------------------------------------------------------------

DmaTraceEntry dma_trace[kDmaTraceEntries];
// Counts records since the last clear. Its low bits choose the slot, so the ring size must be a
// power of two.
uint64_t dma_trace_seq = 0;
DmaCdromHistoryEntry cdrom_dma_history[kDmaCdromHistoryEntries];
uint64_t cdrom_dma_history_seq = 0;
DmaCdromHistoryEntry cdrom_dma_active_entry;  // the channel-3 transfer in progress
bool cdrom_dma_history_active = false;

struct CdDmaLogEntry {
  int32_t lba;
  uint32_t dest, size;
};
CdDmaLogEntry cd_dma_log[kCdDmaLogEntries];
// Wraps by its 16-bit width rather than by a mask, so the log must hold 65,536 entries for it to
// agree with the masked lookup in cd_dma_log_get_entry.
uint16_t cd_dma_log_head = 0;
uint32_t cd_dma_log_total = 0;

// Call this after the change being traced: the earlier DICR and I_STAT come in as arguments and
// the current ones are read here.
void trace_dma(uint32_t kind, int32_t ch, uint32_t count, uint32_t dicr_before, uint32_t i_stat_before, uint32_t value,
               uint32_t lane_mask) {
  DmaTraceEntry& e = dma_trace[dma_trace_seq & (kDmaTraceEntries - 1)];
  // DICR writes pass channel -1, which gives zeroed channel fields instead of an index outside the
  // array.
  const DmaChannel c = ch >= 0 && ch < 7 ? channels[ch] : DmaChannel{};
  const uint32_t address = ch < 0 ? kDicrAddr : 0;
  e = DmaTraceEntry{dma_trace_seq,  uint32_t(s_frame_count), kind,  ch,     count,     address,
                    value,          lane_mask,               c.madr, c.bcr, c.chcr,    dpcr,
                    dicr_before,    dicr_read_value(),       i_stat_before, i_stat,  g_debug_current_func_addr,
                    g_debug_last_store_pc};
  ++dma_trace_seq;
}

// The drive's view at either end of a capture: read position in the current
// sector slot and whether that slot still holds unread bytes.
struct DriveEdge {
  uint32_t size, pos;
  uint8_t unread;
};
DriveEdge drive_edge(const CdromDebugSnapshot& cd) {
  const int size = cd.sector_size;
  // Between sectors the current size can be 0; the last known size is used instead.
  return DriveEdge{uint32_t(size ? size : cd.last_size), uint32_t(cd.sector_read_pos),
                   uint8_t(cd.sector_available ? 1 : 0)};
}

CdromDebugSnapshot drive_snapshot() {
  CdromDebugSnapshot cd;
  cdrom_debug_snapshot(&cd);
  return cd;
}

void cdrom_history_begin(uint32_t words) {
  const CdromDebugSnapshot cd = drive_snapshot();
  const DriveEdge edge = drive_edge(cd);
  DmaCdromHistoryEntry& e = cdrom_dma_active_entry;
  e = DmaCdromHistoryEntry{};
  // The number is taken at the start, but the entry reaches the ring at the end. While a transfer
  // is open, the count is one ahead of the stored entries.
  e.seq = cdrom_dma_history_seq++;
  e.frame_start = uint32_t(s_frame_count);
  e.start_addr = e.final_addr = channels[3].madr & kRamMask;
  e.requested_words = words;
  e.bcr = channels[3].bcr;
  e.chcr = channels[3].chcr;
  e.dpcr = dpcr;
  e.dicr_start = dicr_read_value();
  e.i_stat_start = i_stat;
  e.func = g_debug_current_func_addr;
  e.pc = g_debug_last_store_pc;
  e.lba = uint32_t(cd.last_lba);
  e.sector_size = edge.size;
  e.sector_read_pos_start = edge.pos;
  e.mode = cd.last_mode ? cd.last_mode : cd.mode;
  e.sector_available_start = edge.unread;
  cdrom_dma_history_active = true;
}

void cdrom_history_word(uint32_t word) {
  if (!cdrom_dma_history_active) return;
  DmaCdromHistoryEntry& e = cdrom_dma_active_entry;
  // The first 16 words stay as they arrived; later words go to last_words alone.
  if (e.first_count < 16) e.first_words[e.first_count++] = word;
  // last_words is a ring while the transfer runs; cdrom_history_end puts it
  // oldest first.
  e.last_words[e.moved_words & 15u] = word;
  if (e.last_count < 16) ++e.last_count;
  ++e.moved_words;
}

void cdrom_history_end(uint32_t end_addr, bool completed) {
  if (!cdrom_dma_history_active) return;
  const DriveEdge edge = drive_edge(drive_snapshot());
  DmaCdromHistoryEntry& e = cdrom_dma_active_entry;
  e.frame_end = uint32_t(s_frame_count);
  e.final_addr = end_addr;
  e.dicr_end = dicr_read_value();
  e.i_stat_end = i_stat;
  e.sector_read_pos_end = edge.pos;
  e.sector_available_end = edge.unread;
  e.completed = completed ? 1 : 0;
  // After 20 words, slots 0-3 hold words 16-19 and slot 4 holds word 4, the oldest kept. Rotating
  // by 20 & 15 = 4 puts them in order. Up to 16 words are in order already.
  if (e.moved_words > 16) std::rotate(e.last_words, e.last_words + (e.moved_words & 15u), e.last_words + 16);
  cdrom_dma_history[e.seq & (kDmaCdromHistoryEntries - 1)] = e;
  cdrom_dma_history_active = false;
}

}  // namespace

void dma_init() {
  psx_devices_changed();
  std::memset(channels, 0, sizeof channels);
  clear_async(&mdec_async[0]);
  clear_async(&mdec_async[1]);
  clear_async(&cdrom_async);
  dma_gpu_ll_cancel(&gpu_linked_list);
  for (int ch = 0; ch < 7; ++ch) clear_delay(ch);
  dicr = 0;
  dpcr = kDpcrInit;
  g_dma_gpu_ll_limit_cuts = 0;
  // The transfer log and the current-transfer context keep running across a
  // reset; the trace and the capture history start again.
  dma_debug_clear_trace();
  dma_debug_clear_cdrom_history();
}

uint32_t dma_read(uint32_t addr) {
  if (addr == kDpcrAddr) return dpcr;
  if (addr == kDicrAddr) return dicr_read_value();
  // Seven blocks of 16 bytes. 0x1F8010B8 is 0x38 past the base, so it selects channel 3 and, with
  // offset 8, its CHCR. The fourth word of a block reads as 0 and is not counted as open bus.
  if (addr >= kBase && addr < kBase + 0x70u && !(addr & 3u)) {
    const DmaChannel& c = channels[(addr - kBase) >> 4];
    switch (addr & 0xCu) {
      case 0x0: return c.madr;
      case 0x4: return c.bcr;
      case 0x8: return c.chcr;
      default: return 0;
    }
  }
  ++g_io_openbus_reads;
  return 0;
}

void dma_write(uint32_t addr, uint32_t value) {
  psx_devices_changed();
  if (addr == kDpcrAddr) {
    dpcr = value;
  } else if (addr == kDicrAddr) {
    // Ordinary bits take the new value, and a 1 written to a flag clears it. With DICR 0x08880000,
    // writing the same value acknowledges channel 3 and leaves 0x00880000; writing 0x00880000
    // leaves the flag set.
    write_dicr((((dicr ^ value) & kDicrWritable) ^ dicr) & ~(value & kDicrFlags), value, 0xFFFFFFFFu);
  } else if (addr >= kBase && addr < kBase + 0x70u && !(addr & 3u)) {
    const int ch = int((addr - kBase) >> 4);
    switch (addr & 0xCu) {
      // Stored as written, so the guest reads back the same value; the RAM mask is applied when a
      // transfer uses it.
      case 0x0: channels[ch].madr = value; break;
      case 0x4: channels[ch].bcr = value; break;
      case 0x8: write_chcr(ch, value, true); break;
      default: break;
    }
  } else {
    ++g_io_openbus_writes;
  }
}

void dma_write_masked(uint32_t addr, uint32_t value, uint32_t lane_mask) {
  psx_devices_changed();
  // Takes the lanes in the mask from `value` and the rest from `old`: 0x11223344 with value 0xAA00
  // and mask 0xFF00 becomes 0x1122AA44.
  auto merge = [&](uint32_t old) { return ((old ^ value) & lane_mask) ^ old; };
  if (addr == kDpcrAddr) {
    dpcr = merge(dpcr);
  } else if (addr == kDicrAddr) {
    // The mask also limits the acknowledgement, so ones outside the written lanes clear no flags.
    write_dicr((((dicr ^ value) & (lane_mask & kDicrWritable)) ^ dicr) & ~(value & lane_mask & kDicrFlags), value,
               lane_mask);
  } else if (addr >= kBase && addr < kBase + 0x70u && !(addr & 3u)) {
    const int ch = int((addr - kBase) >> 4);
    switch (addr & 0xCu) {
      case 0x0: channels[ch].madr = merge(channels[ch].madr); break;
      case 0x4: channels[ch].bcr = merge(channels[ch].bcr); break;
      // A write that misses the top byte must not act on a busy bit it did not touch, or it would
      // start or cancel a transfer.
      case 0x8: write_chcr(ch, merge(channels[ch].chcr), (lane_mask & kChcrBusy) != 0); break;
      default: break;
    }
  } else {
    ++g_io_openbus_writes;
  }
}

// Gives the elapsed cycles to each kind of pending work. The channels share no budget: each sees
// the full count.
void dma_advance(uint32_t cycles) {
  if (!cycles || nothing_in_flight()) return;
  ++g_dma_exec_depth;
  advance_mdec_in(cycles);
  advance_mdec_out(cycles);
  // A walk whose channel is disabled in DPCR keeps its position and resumes once the channel is
  // enabled.
  if (gpu_linked_list.active && (channels[2].chcr & kChcrBusy) && channel_enabled(2)) {
    context_enter(2, gpu_linked_list.cur_addr);
    dma_gpu_ll_advance(&gpu_linked_list, cycles, &gpu_ll_ops, nullptr);
    context_leave();
  }
  advance_cdrom(cycles);
  // Delays run down regardless of the DPCR enable. Testing the mask in the loop condition ends the
  // scan once none is left.
  for (int ch = 0; s_delay_mask && ch < 7; ++ch) {
    if (!(s_delay_mask >> ch & 1u)) continue;
    DmaDelayedCompletion& d = delayed_complete[ch];
    // A delay that reaches exactly zero completes now: 10 cycles left and an advance of 10 finish
    // in this call.
    if (d.remaining > cycles) {
      d.remaining -= cycles;
    } else {
      clear_delay(ch);
      complete_transfer(ch);
    }
  }
  --g_dma_exec_depth;
}

// Bit 3 is the interrupt line this controller raises; without it in the mask no DMA event matters
// to the caller.
uint32_t dma_cycles_to_irq(uint32_t mask) { return (mask & 8u) ? horizon(false) : kNone; }

uint32_t dma_cycles_to_deliverable_irq(uint32_t mask) { return (mask & 8u) ? horizon(true) : kNone; }

// Unlike the horizon functions, this gives the time until an advance can move data or end a
// transfer, not until a completion. A stalled MDEC or drive adds no term, so kNone can be returned
// with a transfer still open.
uint32_t dma_cycles_to_internal_event() {
  uint32_t best = kNone;
  if (nothing_in_flight()) return best;
  const DmaAsyncTransfer& in = mdec_async[0];
  if (in.active && in.words_left && (channels[0].chcr & kChcrBusy) && channel_enabled(0)) {
    if (!(channels[0].chcr & 1u) || mdec_dma_write_ready()) best = std::min(best, 1u);
  }
  const DmaAsyncTransfer& out = mdec_async[1];
  if (out.active && out.words_left && (channels[1].chcr & kChcrBusy) && channel_enabled(1)) {
    if (channels[1].chcr & 1u) best = std::min(best, 1u);
    else if (mdec_dma_read_ready())
      best = std::min(best, out.accum >= kMdecOutCyclesPerWord ? 1u : kMdecOutCyclesPerWord - out.accum);
  }
  if (cdrom_async.active && cdrom_async.words_left && (channels[3].chcr & kChcrBusy) && channel_enabled(3)) {
    if ((channels[3].chcr & 1u) || cdrom_dma_ready()) best = std::min(best, 1u);
  }
  if (gpu_linked_list.active && (channels[2].chcr & kChcrBusy) && channel_enabled(2))
    best = std::min(best, dma_gpu_ll_cycles_to_event(&gpu_linked_list));
  for (uint32_t m = s_delay_mask; m; m &= m - 1) best = std::min(best, delayed_complete[std::countr_zero(m)].remaining);
  return best;
}

// An open transfer that is paused by DPCR reads as not active; whether the drive has data ready is
// not considered.
int dma_cdrom_transfer_active() {
  return cdrom_async.active && (channels[3].chcr & 0x1000001u) == kChcrBusy && channel_enabled(3);
}

uint32_t dma_get_dicr() { return dicr_read_value(); }
uint32_t dma_get_dpcr() { return dpcr; }

uint32_t dma_snapshot_bytes() { return kSnapshotBytes; }

int dma_snapshot_write(void* dst) {
  // `dst` must have room for kSnapshotBytes. The count check below rejects a layout that no longer
  // fills it exactly.
  PstStream s = pst_stream(static_cast<uint8_t*>(dst), kSnapshotBytes);
  return write_state(&s, capture()) && s.count == kSnapshotBytes;
}

int dma_snapshot_read(const void* src, size_t size) {
  psx_devices_changed();
  if (!src || size != kSnapshotBytes) return 0;
  PstStream s = pst_reader(static_cast<const uint8_t*>(src), size);
  // Everything is read and checked in this local copy before the live state is replaced.
  DmaState st{};
  if (!read_state(&s, &st)) return 0;
  // A walk is always started with the controller's node limit; a larger one
  // would let a looping list run unbounded. Its counters stay where the walk
  // keeps them: headers read within the limit, the ordering-table rank below
  // them (the walk adds to it), and the wait before a step at most a node's
  // 255 words and the 8 cycles after them.
  const GpuLinkedListWalk& w = st.walk;
  if (w.active && (w.node_limit > kGpuLinkedListNodeLimit || w.nodes_read > w.node_limit || w.ot_rank < -1 ||
                   w.ot_rank > int32_t(w.nodes_read) || w.countdown > 255 + 8))
    return 0;
  if (!state_in_range(st)) return 0;
  // Taken before the walk is overwritten, because the GPU side of the old walk still has to be
  // ended below.
  const bool was_walking = gpu_linked_list.active;
  std::memcpy(channels, st.channels, sizeof channels);
  dpcr = st.dpcr;
  // Bit 31 is derived, so it is dropped. Assigning directly instead of using write_dicr also means
  // that loading raises no interrupt.
  dicr = st.dicr & 0x7FFFFFFFu;
  mdec_async[0] = st.mdec[0];
  mdec_async[1] = st.mdec[1];
  cdrom_async = st.cdrom;
  gpu_linked_list = st.walk;
  std::memcpy(delayed_complete, st.delayed, sizeof delayed_complete);
  // The mask is not in the snapshot; without this the restored delays would never run down.
  resync_delay_mask();
  // The old list is ended before a new one begins. A restored walk then gets its prepass from the
  // start of the list and its saved rank, so it continues mid-list.
  if (was_walking) gpu_ws_end_linked_list();
  if (gpu_linked_list.active) {
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(gpu_linked_list.start_addr);
    gpu_ws_restore_linked_list_rank(gpu_linked_list.ot_rank);
  }
  return 1;
}

// ---- Debug records ------------------------------------------------------------

void dma_debug_get_state(DmaDebugState* out) {
  if (!out) return;
  *out = DmaDebugState{};
  out->dpcr = dpcr;
  out->dicr = dicr_read_value();
  for (int ch = 0; ch < 7; ++ch) {
    DmaDebugChannel& d = out->ch[ch];
    d.madr = channels[ch].madr;
    d.bcr = channels[ch].bcr;
    d.chcr = channels[ch].chcr;
    // The meaning of the fields varies: words left and saved cycles for async channels, the
    // current node's words and wait for a GPU walk, and otherwise the total words and cycles left
    // of a delayed completion.
    const DmaAsyncTransfer* r = ch <= 1 ? &mdec_async[ch] : ch == 3 ? &cdrom_async : nullptr;
    if (r && r->active) {
      d.active = 1;
      d.remaining_words = r->words_left;
      d.cycles_accum = r->accum;
    } else if (ch == 2 && gpu_linked_list.active) {
      d.active = 1;
      d.remaining_words = gpu_linked_list.node_words;
      d.cycles_accum = gpu_linked_list.countdown;
    } else {
      d.active = delayed_complete[ch].active;
      d.remaining_words = delayed_complete[ch].total;
      d.cycles_accum = delayed_complete[ch].remaining;
    }
  }
}

// Returns the number of records since the last clear, not the number held; the newest is at (count
// - 1) masked by the ring size.
uint64_t dma_debug_get_trace(const DmaTraceEntry** ring) {
  if (ring) *ring = dma_trace;
  return dma_trace_seq;
}

void dma_debug_clear_trace() {
  platform::zero_resident(dma_trace, sizeof dma_trace);
  dma_trace_seq = 0;
}

uint64_t dma_debug_get_cdrom_history(const DmaCdromHistoryEntry** ring) {
  if (ring) *ring = cdrom_dma_history;
  return cdrom_dma_history_seq;
}

void dma_debug_clear_cdrom_history() {
  platform::zero_resident(cdrom_dma_history, sizeof cdrom_dma_history);
  cdrom_dma_active_entry = DmaCdromHistoryEntry{};
  cdrom_dma_history_seq = 0;
  // A transfer still running goes on, but its remaining words and its end are no longer recorded.
  cdrom_dma_history_active = false;
}

uint32_t cd_dma_log_get_total() { return cd_dma_log_total; }

// `index` is the record's number since the log began, not a slot. With a total ten above the
// capacity, indexes 0-9 have been overwritten and 10 is the oldest readable.
uint32_t cd_dma_log_get_entry(uint32_t index, int32_t* lba, uint32_t* dest, uint32_t* size) {
  if (index >= cd_dma_log_total || cd_dma_log_total - index > kCdDmaLogEntries) {
    // A miss is reported through an LBA of -1; `dest` and `size` are left untouched.
    if (lba) *lba = -1;
    return cd_dma_log_total;
  }
  const CdDmaLogEntry& e = cd_dma_log[index & (kCdDmaLogEntries - 1)];
  if (lba) *lba = e.lba;
  if (dest) *dest = e.dest;
  if (size) *size = e.size;
  return cd_dma_log_total;
}

void cd_dma_log_record(int32_t lba, uint32_t dest, uint32_t size) {
  if (lba < 0) return;  // no set-location yet
  cd_dma_log[cd_dma_log_head] = CdDmaLogEntry{lba, dest, size};
  ++cd_dma_log_head;
  ++cd_dma_log_total;
}
