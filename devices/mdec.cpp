// The MDEC's device side: the two ports, the command set, the parameter and
// output buffers, status and control, the DMA coupling, the activity
// queries, the debug accessors and the state section. The arithmetic lives
// in mdec_transforms.cpp.
#include "devices/mdec.h"

#include <cstdlib>
#include <cstring>

#include "core/psx_cycles.h"
#include "core/psx_devices.h"
#include "platform/resident_memory.h"

// Words enter through write_data, from the data port or from DMA. An idle decoder takes the word
// as a command, and a collecting one stores it as two parameter halfwords. The halfword that
// completes the count runs the command inside that same write, so a decode's pixels are in
// mdec.output before the write returns. mdec_dma_read_word drains them for the data port and for
// DMA alike, and DMA input is refused until they are gone. All of this works on the one mdec
// record, whose two heap buffers outlive commands and resets. The state section saves the record
// and restores it field by field.
MdecState mdec;
uint32_t g_mdec_decode_count = 0;
// Any negative value means no colour decode yet: mdec_color_age_cycles tests only the sign, so the
// -1 set by a restore works like the -1000 set here.
int64_t mdec_last_color_decode_cycle = -1000;
MdecTraceRecord mdec_trace[kMdecTraceRecords];
uint32_t mdec_trace_seq = 0;

namespace {

constexpr uint32_t kStatusOutputEmpty = 1u << 31;
constexpr uint32_t kStatusInputFull = 1u << 30;
constexpr uint32_t kStatusBusy = 1u << 29;
constexpr uint32_t kStatusDataInRequest = 1u << 28;
constexpr uint32_t kStatusDataOutRequest = 1u << 27;
constexpr uint64_t kCyclesPer10ms = 338688;
// The largest count start_command can set: 0xFFFF words of two halfwords, 131,070.
// mdec_snapshot_read refuses anything above it.
constexpr uint32_t kMaxExpected = 0xFFFF * 2;

bool output_pending() { return mdec.output_position < mdec.output_length; }

// Grows a buffer of `have` elements (first allocation `first`, then
// doubling) to at least max(need, 1) elements of `elem` bytes.
template <typename T>
bool grow(T** buf, uint32_t* have, uint64_t need, uint32_t first) {
  // A need of 0 still allocates, so after success *buf is never null.
  if (need < 1) need = 1;
  if (need <= *have && *buf) return true;
  uint64_t cap = *have ? *have : first;
  while (cap < need) cap *= 2;
  // The capacity is kept in 32 bits, and the byte count must also fit size_t on a 32-bit host.
  // With have 256 and need 1000 the loop gives 512, then 1024.
  if (cap > 0xFFFFFFFFu || cap * sizeof(T) > SIZE_MAX) return false;
  // realloc keeps the old elements, and on failure it leaves the old block valid, so *buf and
  // *have are changed only after it succeeds.
  void* p = std::realloc(*buf, size_t(cap * sizeof(T)));
  if (!p) return false;
  *buf = static_cast<T*>(p);
  *have = uint32_t(cap);
  return true;
}

// Back to idle, so that the next word is read as a command. The command word, depth and flags
// stay, because status_word goes on reporting them.
void drop_command() {
  mdec.expected = mdec.received = 0;
  mdec.receiving = 0;
}

// Table bytes from the parameter halfwords, little-endian.
uint8_t param_byte(uint32_t i) {
  const uint16_t h = uint16_t(mdec.params[i >> 1]);
  return uint8_t(i & 1 ? h >> 8 : h);
}

// Runs with all expected halfwords in mdec.params. Commands other than 1 to 3 do nothing here, and
// every path ends in drop_command, which leaves the decoder idle.
void execute_command() {
  switch (mdec.command >> 29) {
    case 1:
      // execute_decode appends at output_length, so the length must be 0 first; unread bytes of an
      // earlier decode are lost here. The buffer itself is reused.
      mdec.output_length = mdec.output_position = 0;
      mdec.macroblocks = mdec.blocks = mdec.end_reason = mdec.consumed = 0;
      mdec.output_words_read = mdec.output_underruns = 0;
      // execute_decode takes its limit from available, which also survives drop_command for the
      // debug state and the section.
      mdec.available = mdec.received;
      ++g_mdec_decode_count;
      execute_decode();
      if (mdec.depth >= 2) mdec_last_color_decode_cycle = int64_t(psx_cycle_count);
      break;
    case 2:
      for (uint32_t i = 0; i < 64; ++i) mdec.luma_table[i] = param_byte(i);
      // With command bit 0 set, bytes 64 to 127 are the chroma table. Without it only 64 bytes
      // were collected, so chroma copies luma rather than reading past them.
      for (uint32_t i = 0; i < 64; ++i) mdec.chroma_table[i] = mdec.command & 1 ? param_byte(64 + i) : mdec.luma_table[i];
      break;
    case 3:
      // Parameter i sits at row i >> 3, column i & 7 and is stored with the two swapped: i = 10,
      // row 1 column 2, goes to index 17. Both IDCT forms rely on this layout.
      for (uint32_t i = 0; i < 64; ++i) mdec.scale_table[(i & 7) * 8 + (i >> 3)] = int16_t(mdec.params[i] >> 3);
      break;
    default: break;
  }
  drop_command();
}

// Takes the mode bits from any command word, table loads and unknown commands included, so the
// depth and sign in the status word follow the latest command. Pending output is not touched until
// a decode executes.
void start_command(uint32_t word) {
  mdec.command = word;
  mdec.current_block = 4;
  mdec.receiving = 1;
  mdec.set_bit15 = (word >> 25) & 1;
  mdec.is_signed = (word >> 26) & 1;
  mdec.depth = (word >> 27) & 3;
  mdec.received = 0;
  switch (word >> 29) {
    // The low 16 bits count words: 0x0020 asks for 64 halfwords.
    case 1: mdec.expected = (word & 0xFFFF) * 2; break;
    case 2: mdec.expected = word & 1 ? 64 : 32; break;
    case 3: mdec.expected = 64; break;
    default: mdec.expected = 0; break;
  }
  // An unknown command or a decode of zero words has nothing to collect. Left receiving, it would
  // report itself full and refuse DMA with no halfword due to finish it.
  if (!mdec.expected) {
    drop_command();
    return;
  }
  // store_param has no bounds check, so room for the whole command is made before the first
  // halfword. If that fails the command is dropped and nothing is stored.
  if (mdec.param_capacity < mdec.expected || !mdec.params) {
    if (!grow(&mdec.params, &mdec.param_capacity, mdec.expected, 256)) drop_command();
  }
}

void store_param(uint16_t h) { mdec.params[mdec.received++] = int16_t(h); }

uint32_t status_word() {
  const bool pending = output_pending();
  const bool busy = mdec.receiving;
  // Pending output counts as full, which also holds back the data-in request below.
  const bool full = pending || (busy && mdec.received >= mdec.expected);
  uint32_t s = 0;
  if (!pending) s |= kStatusOutputEmpty;
  if (full) s |= kStatusInputFull;
  if (busy) s |= kStatusBusy;
  if (!pending && mdec.data_in_enable && !full) s |= kStatusDataInRequest;
  if (pending && mdec.data_out_enable) s |= kStatusDataOutRequest;
  // Depth, sign and bit 15 keep the order they have in the command word, two bits lower: command
  // bits 27-28, 26 and 25 become status bits 25-26, 24 and 23.
  s |= uint32_t(mdec.depth & 3) << 25 | uint32_t(mdec.is_signed & 1) << 24 | uint32_t(mdec.set_bit15 & 1) << 23;
  s |= uint32_t(mdec.current_block & 7) << 16;
  // Words still to come, less one: 64 halfwords outstanding give 31 and the last two give 0. When
  // nothing is outstanding the field is 0xFFFF.
  if (busy && mdec.received < mdec.expected) s |= ((((mdec.expected - mdec.received + 1) >> 1) - 1) & 0xFFFF);
  else s |= 0xFFFF;
  mdec.last_status = s;
  return s;
}

// Drops the command in progress and any pending output, but carries over the three tables and the
// buffers. Each pointer must travel with its capacity, or the next grow would trust a size that is
// not there. The time of the last colour decode lies outside the record and survives.
void reset_record() {
  MdecState keep = mdec;
  std::memset(&mdec, 0, sizeof mdec);
  mdec.params = keep.params;
  mdec.param_capacity = keep.param_capacity;
  mdec.output = keep.output;
  mdec.output_capacity = keep.output_capacity;
  std::memcpy(mdec.luma_table, keep.luma_table, 64);
  std::memcpy(mdec.chroma_table, keep.chroma_table, 64);
  std::memcpy(mdec.scale_table, keep.scale_table, sizeof mdec.scale_table);
  mdec.depth = 3;
  mdec.current_block = 4;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void write_data(uint32_t word) {
  if (mdec.receiving && mdec.received < mdec.expected) {
    store_param(uint16_t(word));
    // start_command sets only even counts, but a restored section can leave an odd remainder. The
    // high halfword of the last word is then discarded.
    if (mdec.received < mdec.expected) store_param(uint16_t(word >> 16));
    if (mdec.received >= mdec.expected) execute_command();
    return;
  }
  // Reached when nothing is being collected, even while output is pending: the port, unlike DMA,
  // is not held back.
  start_command(word);
}

void mdec_init() {
  psx_devices_changed();
  // The buffers are freed before the memset clears their pointers. On the first call both are
  // null, which free accepts.
  std::free(mdec.params);
  std::free(mdec.output);
  std::memset(&mdec, 0, sizeof mdec);
  platform::zero_resident(mdec_trace, sizeof mdec_trace);
  mdec_trace_seq = 0;
  mdec.depth = 3;
  mdec.current_block = 4;
  std::memset(mdec.luma_table, 1, 64);
  std::memset(mdec.chroma_table, 1, 64);
  mdec_last_color_decode_cycle = -1000;
  // The self-test overwrites the tables, depth and sign and leaves them at the start values set
  // above, so it must not run while a guest's tables are live.
  mdec_self_test(0);
}

uint32_t mdec_read(uint32_t addr) {
  // Offset 0 of the 8-byte window is the data port; any other offset reads the status.
  if ((addr & 7) == 0) return mdec_dma_read_word();
  return status_word();
}

void mdec_write(uint32_t addr, uint32_t value) {
  psx_devices_changed();
  if ((addr & 7) == 0) {
    write_data(value);
    return;
  }
  // The reset comes first because it clears both enable bits, which are then taken from the same
  // word: 0xE0000000 resets and leaves both on.
  if (value & (1u << 31)) reset_record();
  mdec.data_in_enable = (value >> 30) & 1;
  mdec.data_out_enable = (value >> 29) & 1;
}

int mdec_dma_write_ready() {
  return !output_pending() && (!mdec.receiving || mdec.received < mdec.expected);
}

void mdec_dma_write_word(uint32_t word) {
  psx_devices_changed();
  write_data(word);
}

uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count) {
  psx_devices_changed();
  uint32_t taken = 0;
  while (taken < count) {
    // A decode in this run may have just produced output. The words left over stay with the
    // caller, who sees the shorter count.
    if (output_pending()) break;
    if (!mdec.receiving) {
      write_data(words[taken++]);
      continue;
    }
    // The unsigned subtraction below needs received under expected; only a restored section can
    // break that while receiving.
    if (mdec.received >= mdec.expected) break;
    // Words needed, rounded up: 5 halfwords outstanding take 3 words.
    uint32_t n = (mdec.expected - mdec.received + 1) >> 1;
    if (n > count - taken) n = count - taken;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t w = words[taken + i];
      store_param(uint16_t(w));
      if (mdec.received < mdec.expected) store_param(uint16_t(w >> 16));
    }
    taken += n;
    // A table command leaves the decoder idle, so the next pass reads the following word as a new
    // command.
    if (mdec.received >= mdec.expected) execute_command();
  }
  return taken;
}

int mdec_dma_read_ready() { return output_pending(); }

uint32_t mdec_dma_read_word() {
  psx_devices_changed();
  // Counted before the check, so reads that find no output are included here as well as in
  // output_underruns.
  ++mdec.output_words_read;
  if (!output_pending()) {
    ++mdec.output_underruns;
    return 0;
  }
  uint32_t w = 0;
  const uint32_t left = mdec.output_length - mdec.output_position;
  // Decodes produce multiples of 32 bytes, so a tail under four bytes can come only from a
  // restored section; its missing bytes read as 0.
  const uint32_t n = left < 4 ? left : 4;
  for (uint32_t i = 0; i < n; ++i) w |= uint32_t(mdec.output[mdec.output_position + i]) << (8 * i);
  mdec.output_position += n;
  // Once drained, length and position return to 0 together, so a section saved now carries no
  // output bytes.
  if (mdec.output_position >= mdec.output_length) mdec.output_length = mdec.output_position = 0;
  return w;
}

uint32_t mdec_dma_read_words(uint32_t* dst, uint32_t count) {
  psx_devices_changed();
  uint32_t n = 0;
  while (n < count && output_pending()) dst[n++] = mdec_dma_read_word();
  return n;
}

void mdec_debug_dma_in_start(uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t words) { mdec.dma_in_words += words; }
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}

uint32_t mdec_get_decode_count() { return g_mdec_decode_count; }

int64_t mdec_color_age_cycles() {
  if (mdec_last_color_decode_cycle < 0) return -1;
  const uint64_t last = uint64_t(mdec_last_color_decode_cycle);
  if (psx_cycle_count < last) return -1;
  return int64_t(psx_cycle_count - last);
}

int mdec_recently_active(uint32_t n) {
  const int64_t age = mdec_color_age_cycles();
  if (age < 0) return 0;
  // The product is taken in 64 bits, since n = 12,682 would already overflow 32.
  return uint64_t(age) <= uint64_t(n) * kCyclesPer10ms + kCyclesPer10ms / 2;
}

void mdec_debug_get_state(uint32_t* out) {
  if (!out) return;
  const uint32_t v[kMdecDebugStateWords] = {
      mdec.command,         mdec.expected,       mdec.received,        mdec.output_length,
      mdec.output_position, mdec.depth,          mdec.is_signed,       mdec.set_bit15,
      mdec.receiving,       mdec.reserved,       mdec.data_in_enable,  mdec.data_out_enable,
      mdec.last_status,     mdec.macroblocks,    mdec.blocks,          mdec.end_reason,
      mdec.consumed,        mdec.available,      mdec.dma_in_words,    mdec.output_words_read,
      mdec.output_underruns};
  std::memcpy(out, v, sizeof v);
}

uint32_t mdec_debug_get_event_total() { return mdec_trace_seq; }

uint32_t mdec_debug_copy_events(uint32_t from, uint32_t to, MdecTraceRecord* dst, uint32_t max) {
  if (!dst || !max) return 0;
  const uint32_t total = mdec_trace_seq;
  // Events are numbered from 0 and event i sits in slot i % 4096. With a total of 5000, numbers
  // below 904 have been overwritten, so a request from 0 starts at 904.
  const uint32_t oldest = total > kMdecTraceRecords ? total - kMdecTraceRecords : 0;
  uint32_t i = from > oldest ? from : oldest;
  const uint32_t end = to < total ? to : total;
  uint32_t n = 0;
  for (; i < end && n < max; ++i) dst[n++] = mdec_trace[i % kMdecTraceRecords];
  return n;
}

void mdec_debug_clear() {
  std::memset(mdec_trace, 0, sizeof mdec_trace);
  mdec_trace_seq = 0;
}

// ---- State section ------------------------------------------------------------

uint32_t mdec_snapshot_bytes() {
  const uint64_t n = uint64_t(kMdecSnapshotFixedBytes) + 2ull * mdec.received + mdec.output_length;
  return n > 0xFFFFFFFFull ? 0 : uint32_t(n);
}

// buf must hold mdec_snapshot_bytes() bytes, asked for with no decoder activity in between,
// because the size follows received and output_length.
void mdec_snapshot_write(uint8_t* buf) {
  if (!buf || !mdec_snapshot_bytes()) return;
  // The 13 header words end at byte 52 and the flags start at 60; the gap stays zero.
  std::memset(buf, 0, kMdecSnapshotFixedBytes);
  const uint32_t head[] = {1,
                           mdec.command,
                           mdec.expected,
                           mdec.last_status,
                           mdec.macroblocks,
                           mdec.blocks,
                           mdec.end_reason,
                           mdec.consumed,
                           mdec.available,
                           mdec.dma_in_words,
                           mdec.output_words_read,
                           mdec.output_underruns,
                           mdec.output_position};
  for (size_t i = 0; i < sizeof head / 4; ++i) put32(buf + 4 * i, head[i]);
  const uint8_t flags[8] = {mdec.set_bit15, mdec.is_signed,      mdec.depth,          mdec.current_block,
                            mdec.receiving, mdec.reserved,       mdec.data_in_enable, mdec.data_out_enable};
  std::memcpy(buf + 60, flags, 8);
  std::memcpy(buf + 68, mdec.luma_table, 64);
  std::memcpy(buf + 132, mdec.chroma_table, 64);
  for (int i = 0; i < 64; ++i) {
    buf[196 + 2 * i] = uint8_t(uint16_t(mdec.scale_table[i]));
    buf[197 + 2 * i] = uint8_t(uint16_t(mdec.scale_table[i]) >> 8);
  }
  put32(buf + 324, mdec.received);
  put32(buf + 328, mdec.output_length);
  // All ones: no colour decode yet (older sections wrote 1000 there).
  const int64_t age = mdec_color_age_cycles();
  // The age is stored instead of the cycle itself, so the section can be loaded under a different
  // clock value.
  const uint64_t a = age < 0 ? ~0ull : uint64_t(age);
  put32(buf + 332, uint32_t(a));
  put32(buf + 336, uint32_t(a >> 32));
  uint8_t* p = buf + kMdecSnapshotFixedBytes;
  for (uint32_t i = 0; i < mdec.received; ++i) {
    p[2 * i] = uint8_t(uint16_t(mdec.params[i]));
    p[2 * i + 1] = uint8_t(uint16_t(mdec.params[i]) >> 8);
  }
  p += 2ull * mdec.received;
  if (mdec.output_length) std::memcpy(p, mdec.output, mdec.output_length);
}

int mdec_snapshot_read(const uint8_t* buf, size_t size) {
  psx_devices_changed();
  if (!buf || size < kMdecSnapshotFixedBytes) return 0;
  if (get32(buf) != 1) return 0;
  const uint32_t received = get32(buf + 324);
  const uint32_t out_len = get32(buf + 328);
  const uint32_t out_pos = get32(buf + 48);
  // What the decoder reaches: it collects at most a command's 0xFFFF x 2
  // halfwords; one decode's output is all it holds, and every block but the
  // last takes at least two halfwords (a DC and one more), so a 24-bit decode
  // gives at most 10,922 macroblocks of 768 bytes, 8,388,096 bytes.
  if (received > 0x400000u || out_len > 0x800000u || out_len < out_pos) return 0;
  // Summed in 64 bits so that the stored lengths cannot wrap. Extra bytes after the section are
  // accepted.
  if (size < uint64_t(kMdecSnapshotFixedBytes) + 2ull * received + out_len) return 0;
  // A command never needs more than 0xFFFF words; the buffer must hold what
  // the restored command still collects.
  const uint32_t expected = get32(buf + 8);
  if (expected > kMaxExpected) return 0;
  // Every check is done before anything changes; growing the buffers first
  // keeps a failed allocation from leaving a half-restored decoder.
  if (!grow(&mdec.params, &mdec.param_capacity, received > expected ? received : expected, 256)) return 0;
  if (!grow(&mdec.output, &mdec.output_capacity, out_len, 4096)) return 0;

  mdec.command = get32(buf + 4);
  mdec.expected = expected;
  mdec.last_status = get32(buf + 12);
  mdec.macroblocks = get32(buf + 16);
  mdec.blocks = get32(buf + 20);
  mdec.end_reason = get32(buf + 24);
  mdec.consumed = get32(buf + 28);
  mdec.available = get32(buf + 32);
  mdec.dma_in_words = get32(buf + 36);
  mdec.output_words_read = get32(buf + 40);
  mdec.output_underruns = get32(buf + 44);
  mdec.output_position = out_pos;
  mdec.set_bit15 = buf[60];
  mdec.is_signed = buf[61];
  mdec.depth = buf[62] & 3;
  mdec.current_block = buf[63];
  mdec.receiving = buf[64];
  mdec.reserved = buf[65];
  mdec.data_in_enable = buf[66];
  mdec.data_out_enable = buf[67];
  std::memcpy(mdec.luma_table, buf + 68, 64);
  std::memcpy(mdec.chroma_table, buf + 132, 64);
  for (int i = 0; i < 64; ++i) mdec.scale_table[i] = int16_t(uint16_t(buf[196 + 2 * i] | buf[197 + 2 * i] << 8));
  mdec.received = received;
  mdec.output_length = out_len;
  uint64_t age = uint64_t(get32(buf + 332)) | uint64_t(get32(buf + 336)) << 32;
  if (age == ~0ull) {
    mdec_last_color_decode_cycle = -1;
  } else {
    // Caps the age at 2^40 cycles. With the clock at 5,000 an age of 2,000 gives cycle 3,000, and
    // an age of 9,000 gives 0 rather than a negative value, which would mean no decode.
    if (age > (1ull << 40)) age = 1ull << 40;
    mdec_last_color_decode_cycle = age < psx_cycle_count ? int64_t(psx_cycle_count - age) : 0;
  }
  const uint8_t* p = buf + kMdecSnapshotFixedBytes;
  for (uint32_t i = 0; i < received; ++i) mdec.params[i] = int16_t(uint16_t(p[2 * i] | p[2 * i + 1] << 8));
  p += 2ull * received;
  if (out_len) std::memcpy(mdec.output, p, out_len);
  return 1;
}
