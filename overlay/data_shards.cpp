// Data shards: recording, replay and the .dss files (see data_shards.h).
#include "overlay/data_shards.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

#include "core/cpu_state.h"
#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"


namespace {

// A power of two, because bucket_of masks with kBuckets - 1; another kind of number would leave
// some buckets unused.
constexpr int kBuckets = 64;
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kPages = (kDsSpace + kPageSize - 1) / kPageSize;  // 513, the last is the scratchpad
// Upper bound on marks per recording. An offset can count twice, once as read and once as written,
// so the limit is on marks and not on distinct bytes.
constexpr uint32_t kBudget = 0x400000u;
// Cycles credited between two interrupt polls during a replay.
constexpr uint32_t kReplayChunk = 2048;
constexpr uint32_t kScratchBase = 0x1F800000u;
// The largest file a shard can need: both span lists with one span per
// byte of the space, and both byte arrays full.
constexpr uint64_t kMaxFile = kDsHeaderSize + 2ull * (8ull * kDsSpace + kDsSpace);
// General registers a shard keeps, in the order of its regs array: 1 to 15, 24 and 25, with hi and
// lo after them. Registers 16 to 23 and 26 to 31 are left out, so a replay leaves those to the
// caller's values. The order is also the file layout: changing it would make saved shards load
// values into the wrong registers.
constexpr int kRegIndex[kDsRegs - 2] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25};

// Heads of the singly linked shard lists. The lists own their shards.
DataShard* s_buckets[kBuckets];
// Keys whose files have been looked for, whether or not any were found, so the folder is listed
// once per key.
uint32_t s_loaded_keys[kDsMaxKeys];
int s_loaded_n = 0;
bool s_keys_full_noted = false;

int s_enabled = 0;
std::string s_cache_dir;  // empty until ds_init

// Recording.
int s_poisoned = 0;
// Identity of the call being recorded: its key, a0-a3, context, stack pointer and return address,
// and the cycle count at entry. psx_datashard_ret compares the context, sp and ra to recognise the
// return that ends it.
uint32_t s_arm_key = 0;
uint32_t s_arm_args[4];
CPUState* s_arm_cpu = nullptr;
uint32_t s_arm_sp = 0, s_arm_ra = 0;
uint64_t s_arm_cyc0 = 0;
// One byte per offset of the shard space: read before any write of the call, written by the call,
// and the value found at that first read. The last array has meaning only where the read flag is
// set, so clear_marks leaves it alone.
uint8_t* s_rd_flag = nullptr;
uint8_t* s_wr_flag = nullptr;
uint8_t* s_rd_orig = nullptr;
// The pages holding marks, as a flag per page and as a list in order of first touch. They let
// clear_marks and build_spans skip the rest of the 2 MiB space. A mark made without touch_page
// would be missing from the shard and leak into the next recording.
uint8_t s_page_touched[kPages];
uint16_t s_pages[kPages];
uint32_t s_npages = 0;
uint32_t s_bytes_touched = 0;

struct Counters {
  uint64_t enters, replays, captures_armed, captures_ok, captures_poisoned, verify_fail;
  uint32_t shards;
  uint64_t bytes_replayed, cyc_credited;
  uint32_t last_key, last_poison_key;
  uint32_t poison_mmio, poison_dma, poison_thread, poison_budget, poison_stale;
};
Counters s_ctr;

void default_poll(CPUState* ctx, uint32_t resume_pc) { psx_check_interrupts_at(ctx, resume_pc); }
// Called after each chunk of replayed cycles; tests can swap it.
void (*s_poll)(CPUState*, uint32_t) = default_poll;

// Drops the two low bits and keeps the next six: key 0x80012344 shifts to 0x200048D1 and lands in
// bucket 17.
int bucket_of(uint32_t key) { return static_cast<int>((key >> 2) & (kBuckets - 1)); }

// The byte at a space offset now.
uint8_t* space_ptr(uint32_t off) {
  return off < 0x200000u ? memory_get_ram_ptr() + off : memory_get_scratchpad_ptr() + (off - 0x200000u);
}

enum Poison { kMmio, kDma, kThread, kBudgetCause, kStale };

// Makes the current recording useless but leaves it armed: g_ds_recording stays set until the
// matching return, which then discards the marks. Callers test s_poisoned first, so a recording is
// counted once, under its first cause.
void poison(Poison cause) {
  ++s_ctr.captures_poisoned;
  switch (cause) {
    case kMmio: ++s_ctr.poison_mmio; break;
    case kDma: ++s_ctr.poison_dma; break;
    case kThread: ++s_ctr.poison_thread; break;
    case kBudgetCause: ++s_ctr.poison_budget; break;
    case kStale: ++s_ctr.poison_stale; break;
  }
  s_poisoned = 1;
  s_ctr.last_poison_key = s_arm_key;
}

// Live only for an armed recording (the flag can be set by hand, as tests of
// the bus do, without any recording behind it).
bool hooks_live() { return g_ds_recording && !s_poisoned && s_rd_flag; }

// The space offset of a guest address: true with *off for RAM and the
// scratchpad; I/O poisons the recording; the BIOS ROM is ignored.
bool space_offset(uint32_t addr, uint32_t* off) {
  // True for the low 8 MiB of a segment, where the 2 MiB of RAM repeats; the mask folds the
  // repeats together. 0x80210000 and 0x00010000 both give offset 0x10000, so a byte reached
  // through two addresses has one mark.
  if ((addr & 0x1F800000u) == 0) {
    *off = addr & 0x1FFFFFu;
    return true;
  }
  const uint32_t phys = addr & 0x1FFFFFFFu;
  // The scratchpad follows RAM in the space: 0x1F800010 - 0x1F600000 = 0x200010.
  if (phys >= kScratchBase && phys < kScratchBase + 0x400u) {
    *off = phys - 0x1F600000u;
    return true;
  }
  if (phys < 0x1FC00000u) poison(kMmio);
  return false;
}

// The end of the region (RAM or the scratchpad) holding a space offset.
uint32_t region_end(uint32_t off) { return off < kDsRamEnd ? kDsRamEnd : kDsSpace; }

// Lists a page once, so s_pages cannot outgrow its kPages entries.
void touch_page(uint32_t off) {
  const uint32_t p = off / kPageSize;
  if (s_page_touched[p]) return;
  s_page_touched[p] = 1;
  s_pages[s_npages++] = static_cast<uint16_t>(p);
}

// Counts one new mark; false (and poisoned) once the budget is passed.
bool count_mark() {
  if (++s_bytes_touched > kBudget) {
    poison(kBudgetCause);
    return false;
  }
  return true;
}

// Wipes the marks of the listed pages and lifts the poison. The last page is cut to the end of the
// space, since the scratchpad fills only part of it.
void clear_marks() {
  for (uint32_t i = 0; i < s_npages; ++i) {
    const uint32_t p = s_pages[i];
    const uint32_t start = p * kPageSize;
    const uint32_t len = start + kPageSize <= kDsSpace ? kPageSize : kDsSpace - start;
    std::memset(s_rd_flag + start, 0, len);
    std::memset(s_wr_flag + start, 0, len);
    s_page_touched[p] = 0;
  }
  s_npages = 0;
  s_bytes_touched = 0;
  s_poisoned = 0;
}

// Allocates the three arrays on first use, all or none, so a non-null s_rd_flag means that all
// three exist. They start zeroed, as clear_marks has no pages listed yet to wipe.
bool alloc_marks() {
  if (s_rd_flag) return true;
  uint8_t* a = new (std::nothrow) uint8_t[kDsSpace]();
  uint8_t* b = new (std::nothrow) uint8_t[kDsSpace]();
  uint8_t* c = new (std::nothrow) uint8_t[kDsSpace]();
  if (!a || !b || !c) {
    delete[] a;
    delete[] b;
    delete[] c;
    return false;
  }
  s_rd_flag = a;
  s_wr_flag = b;
  s_rd_orig = c;
  return true;
}

// Maximal runs of marked offsets over the touched pages in their order of
// first touch; a run reaching a page's end goes on into the next listed page
// only when that page follows it in the space, and never from the end of RAM
// into the scratchpad.
std::vector<DataShardSpan> build_spans(const uint8_t* flags) {
  std::vector<DataShardSpan> spans;
  spans.reserve(64);
  bool open = false;
  DataShardSpan run{};
  for (uint32_t i = 0; i < s_npages; ++i) {
    const uint32_t start = s_pages[i] * kPageSize;
    const uint32_t end = start + kPageSize <= kDsSpace ? start + kPageSize : kDsSpace;
    for (uint32_t o = start; o < end; ++o) {
      if (flags[o]) {
        if (open && run.offset + run.length == o && o != kDsRamEnd) {
          ++run.length;
        } else {
          if (open) spans.push_back(run);
          run = DataShardSpan{o, 1};
          open = true;
        }
      } else if (open) {
        spans.push_back(run);
        open = false;
      }
    }
  }
  // A run reaching the end of the last listed page is still open here.
  if (open) spans.push_back(run);
  return spans;
}

void regs_from(const CPUState* c, uint32_t regs[kDsRegs]) {
  for (int i = 0; i < kDsRegs - 2; ++i) regs[i] = c->gpr[kRegIndex[i]];
  regs[kDsRegs - 2] = c->hi;
  regs[kDsRegs - 1] = c->lo;
}

void regs_to(const uint32_t regs[kDsRegs], CPUState* c) {
  for (int i = 0; i < kDsRegs - 2; ++i) c->gpr[kRegIndex[i]] = regs[i];
  c->hi = regs[kDsRegs - 2];
  c->lo = regs[kDsRegs - 1];
}

// Whether memory now holds the bytes the recorded call read. read_bytes is the spans' contents end
// to end, so pos advances by each span's length. A shard without read spans matches at once.
bool verify(const DataShard& s) {
  size_t pos = 0;
  for (const DataShardSpan& sp : s.read_spans) {
    if (std::memcmp(space_ptr(sp.offset), s.read_bytes.data() + pos, sp.length) != 0) return false;
    pos += sp.length;
  }
  return true;
}

// Stands in for running the function: applies its memory writes, then its registers, then its
// time, and returns to ra. The registers go in before the cycles so that the interrupt polls see
// the state the finished call left.
void replay(DataShard& s, CPUState* c) {
  ++s.replays;
  ++s_ctr.replays;
  size_t pos = 0;
  for (const DataShardSpan& sp : s.write_spans) {
    const bool scratch = sp.offset >= 0x200000u;
    const uint32_t base = scratch ? kScratchBase + (sp.offset - 0x200000u) : 0x80000000u + sp.offset;
    // Goes byte by byte through the normal guest write path instead of copying into the host
    // buffer. RAM spans are then also reported to the dirty-RAM tracking, which takes an offset
    // without the 0x80000000 base.
    for (uint32_t i = 0; i < sp.length; ++i) psx_write_byte(base + i, s.write_bytes[pos + i]);
    pos += sp.length;
    if (!scratch) dirty_ram_mark_executable_range(sp.offset, sp.length);
  }
  regs_to(s.regs, c);
  s_ctr.bytes_replayed += s.write_bytes.size();
  // Time passes in chunks so that interrupts can come due along the way: 5000 cycles are credited
  // as 2048, 2048 and 904, with a poll after each. A shard of zero cycles polls not at all.
  for (uint64_t left = s.cycles; left > 0;) {
    const uint32_t n = left > kReplayChunk ? kReplayChunk : static_cast<uint32_t>(left);
    psx_advance_cycles(n);
    left -= n;
    s_poll(c, c->gpr[31]);
  }
  s_ctr.cyc_credited += s.cycles;
  c->pc = c->gpr[31];
}

// Takes ownership and puts the shard at the head of its bucket, so the newest one is tried first.
void insert(DataShard* s) {
  DataShard*& head = s_buckets[bucket_of(s->key)];
  s->next = head;
  head = s;
  ++s_ctr.shards;
}

// Little-endian readers and writers of the file.
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void wr32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads `count` spans at *pos and moves *pos past them. The caller must have checked that the data
// holds them. The lengths must add up to byte_count, because verify and replay index the byte
// array by them without further checks.
bool read_spans(const uint8_t* data, size_t* pos, uint32_t count, uint32_t byte_count,
                std::vector<DataShardSpan>* out, std::string* error) {
  out->resize(count);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t off = rd32(data + *pos), len = rd32(data + *pos + 4);
    *pos += 8;
    // Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and pass.
    // Once this holds, the 32-bit sum in the next test cannot wrap.
    if (static_cast<uint64_t>(off) + len > kDsSpace) {
      *error = "span beyond the shard space";
      return false;
    }
    // verify compares a span as one host block, which would run off the RAM buffer.
    if (off < kDsRamEnd && off + len > kDsRamEnd) {
      *error = "span across the end of RAM";
      return false;
    }
    sum += len;
    (*out)[i] = DataShardSpan{off, len};
  }
  if (sum != byte_count) {
    *error = "span lengths do not match the byte count";
    return false;
  }
  return true;
}

// Key 0x80012340 with CRC 0xBEEF gives "80012340_0000BEEF.dss". ds_load_key finds files by the
// eight key digits and the underscore, so both it and this format must change together.
std::string shard_name(uint32_t key, uint32_t crc, const char* suffix) {
  char name[64];
  std::snprintf(name, sizeof name, "%08X_%08X%s.dss", key, crc, suffix);
  return name;
}

// The args of the shard file at path, false when it cannot be read.
bool file_args(const std::string& path, uint32_t args[4]) {
  std::FILE* f = platform::open_regular_file(path);
  if (!f) return false;
  // The header up to the end of the arguments, which lie at bytes 32 to 47.
  uint8_t head[48];
  const bool ok = std::fread(head, 1, sizeof head, f) == sizeof head && rd32(head) == kDsMagic;
  std::fclose(f);
  if (!ok) return false;
  for (int i = 0; i < 4; ++i) args[i] = rd32(head + 32 + 4 * i);
  return true;
}

}  // namespace

// --- Switch, directory, counters -----------------------------------------------

void ds_init(const char* cache_root, const char* game_id) {
  if (!cache_root || !game_id) return;
  char dir[1024];
  const int n = std::snprintf(dir, sizeof dir, "%s/%s/datashards", cache_root, game_id);
  if (n < 0 || n >= static_cast<int>(sizeof dir)) return;
  s_cache_dir = dir;
  // With every folder above it on the disk, so that a shard's durable write
  // keeps its folders after a power loss; a failure shows in the write.
  platform::create_folders_durable(s_cache_dir);
}

void ds_set_enabled(int flag) { s_enabled = flag ? 1 : 0; }

// Writes the members without enclosing braces, for the caller to place inside an object. Returns
// what snprintf returns, so a result of `size` or more means the text was cut.
int ds_stats_json(char* buf, size_t size) {
  const Counters& c = s_ctr;
  return std::snprintf(
      buf, size,
      "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
      "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,\"cyc_credited\":%llu,"
      "\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,\"poison_dma\":%u,"
      "\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
      s_enabled, static_cast<unsigned long long>(c.enters), static_cast<unsigned long long>(c.replays),
      static_cast<unsigned long long>(c.captures_armed), static_cast<unsigned long long>(c.captures_ok),
      static_cast<unsigned long long>(c.captures_poisoned), static_cast<unsigned long long>(c.verify_fail), c.shards,
      static_cast<unsigned long long>(c.bytes_replayed), static_cast<unsigned long long>(c.cyc_credited),
      g_ds_recording, c.last_key, c.last_poison_key, c.poison_mmio, c.poison_dma, c.poison_thread, c.poison_budget,
      c.poison_stale);
}

// --- Entry and return -----------------------------------------------------------

int psx_datashard_enter(CPUState* c, uint32_t key) {
  if (!s_enabled) return 0;
  ++s_ctr.enters;
  s_ctr.last_key = key;
  // One recording at a time: until the outer call returns, nothing is replayed or newly armed,
  // even if the recording is poisoned.
  if (g_ds_recording) {
    // A nested call of another function goes on inside the recording; the
    // same function again, or another context, makes it useless.
    if (!(c == s_arm_cpu && key != s_arm_key) && !s_poisoned) poison(kStale);
    return 0;
  }
  ds_load_key(key);
  for (DataShard* s = s_buckets[bucket_of(key)]; s; s = s->next) {
    // Several shards can share key and a0-a3 and differ in the memory they read, so a failed
    // verify moves on to the next one. Arguments passed on the stack are covered by the read
    // bytes.
    if (s->key != key || std::memcmp(s->args, &c->gpr[4], sizeof s->args) != 0) continue;
    if (verify(*s)) {
      replay(*s, c);
      return 1;
    }
    ++s_ctr.verify_fail;
  }
  if (!alloc_marks()) return 0;
  // Starts from no marks and no poison; the arm fields must be complete before g_ds_recording lets
  // the hooks act.
  clear_marks();
  s_arm_key = key;
  std::memcpy(s_arm_args, &c->gpr[4], sizeof s_arm_args);
  s_arm_cpu = c;
  s_arm_sp = c->gpr[29];
  s_arm_ra = c->gpr[31];
  s_arm_cyc0 = psx_get_cycle_count();
  ++s_ctr.captures_armed;
  g_ds_recording = 1;
  return 0;
}

// Called on returns; those of nested calls are passed over because context, sp and ra must all
// equal the values at entry. A usable recording becomes a shard, and a poisoned one is dropped.
void psx_datashard_ret(CPUState* c) {
  if (!g_ds_recording || c != s_arm_cpu || c->gpr[29] != s_arm_sp || c->gpr[31] != s_arm_ra) return;
  g_ds_recording = 0;
  // A call longer than any shard keeps is given up like one over the budget.
  if (!s_poisoned && psx_get_cycle_count() - s_arm_cyc0 > kDsMaxCycles) poison(kBudgetCause);
  if (!s_poisoned) {
    DataShard* s = new DataShard;
    s->key = s_arm_key;
    std::memcpy(s->args, s_arm_args, sizeof s->args);
    // Both lists are built before clear_marks, which empties the page list they come from.
    s->read_spans = build_spans(s_rd_flag);
    s->write_spans = build_spans(s_wr_flag);
    // Inputs come from the values saved at first read, since the call may have overwritten them.
    // Outputs are taken from memory now, so a byte written many times keeps just its final value.
    for (const DataShardSpan& sp : s->read_spans)
      s->read_bytes.insert(s->read_bytes.end(), s_rd_orig + sp.offset, s_rd_orig + sp.offset + sp.length);
    for (const DataShardSpan& sp : s->write_spans)
      s->write_bytes.insert(s->write_bytes.end(), space_ptr(sp.offset), space_ptr(sp.offset) + sp.length);
    s->crc = crc32_compute(s->read_bytes.data(), s->read_bytes.size());
    regs_from(c, s->regs);
    s->cycles = psx_get_cycle_count() - s_arm_cyc0;
    ++s_ctr.captures_ok;
    // The list owns the shard from here; a failed save does not remove it.
    insert(s);
    ds_persist(s);
  }
  clear_marks();
}

// --- Recording hooks --------------------------------------------------------------

void ds_note_read(uint32_t addr, uint32_t size) {
  if (!hooks_live()) return;
  uint32_t off = 0;
  if (!space_offset(addr, &off)) return;
  // Stops at the region's end: a 4-byte read starting two bytes before the end of RAM marks two
  // bytes and does not spill into the scratchpad.
  for (uint32_t i = 0, end = region_end(off); i < size && off + i < end; ++i) {
    const uint32_t o = off + i;
    if (s_wr_flag[o] || s_rd_flag[o]) continue;
    s_rd_flag[o] = 1;
    s_rd_orig[o] = *space_ptr(o);
    // The page is listed before the budget test, so the mark that exceeds the budget is still
    // cleared afterwards.
    touch_page(o);
    if (!count_mark()) return;
  }
}

// Marks positions only; psx_datashard_ret fetches the values when the call ends.
void ds_note_write(uint32_t addr, uint32_t size) {
  if (!hooks_live()) return;
  uint32_t off = 0;
  if (!space_offset(addr, &off)) return;
  for (uint32_t i = 0, end = region_end(off); i < size && off + i < end; ++i) {
    const uint32_t o = off + i;
    if (s_wr_flag[o]) continue;
    s_wr_flag[o] = 1;
    touch_page(o);
    if (!count_mark()) return;
  }
}

// Memory changed by DMA does not come from the recorded call's own writes, so the marks would no
// longer describe its effect.
void ds_note_dma_write() {
  if (hooks_live()) poison(kDma);
}

// After a switch, accesses of another thread would mix with those of the recorded call.
void ds_note_thread_switch() {
  if (hooks_live()) poison(kThread);
}

// Device registers lie outside the shard space, so verify could not tell whether they still hold
// what the call saw.
void ds_note_mmio() {
  if (hooks_live()) poison(kMmio);
}

// --- Files ------------------------------------------------------------------------

int ds_parse_file(const uint8_t* data, size_t size, uint32_t key, DataShard* out, std::string* error) {
  std::string why;
  std::string* err = error ? error : &why;
  if (size < kDsHeaderSize) {
    *err = "short header";
    return 0;
  }
  if (rd32(data) != kDsMagic) {
    *err = "not a shard file";
    return 0;
  }
  if (rd32(data + 4) != key) {
    *err = "another key";
    return 0;
  }
  const uint32_t nrs = rd32(data + 16), nws = rd32(data + 20), nrb = rd32(data + 24), nwb = rd32(data + 28);
  // Computed in 64 bits, where four 32-bit counts cannot overflow. It bounds the later reads and
  // the span allocations by the file's size. Bytes after the needed ones are accepted.
  const uint64_t need = kDsHeaderSize + 8ull * nrs + nrb + 8ull * nws + nwb;
  if (need > size) {
    *err = "counts beyond the file's size";
    return 0;
  }
  if (nrb > kDsSpace || nwb > kDsSpace) {
    *err = "byte counts beyond the shard space";
    return 0;
  }
  DataShard s;
  s.key = key;
  s.cycles = static_cast<uint64_t>(rd32(data + 8)) | static_cast<uint64_t>(rd32(data + 12)) << 32;
  if (s.cycles > kDsMaxCycles) {
    *err = "cycle count beyond one minute of guest time";
    return 0;
  }
  for (int i = 0; i < 4; ++i) s.args[i] = rd32(data + 32 + 4 * i);
  for (int i = 0; i < kDsRegs; ++i) s.regs[i] = rd32(data + 48 + 4 * i);
  size_t pos = kDsHeaderSize;
  if (!read_spans(data, &pos, nrs, nrb, &s.read_spans, err)) return 0;
  s.read_bytes.assign(data + pos, data + pos + nrb);
  pos += nrb;
  if (!read_spans(data, &pos, nws, nwb, &s.write_spans, err)) return 0;
  s.write_bytes.assign(data + pos, data + pos + nwb);
  // The file does not store this CRC; it is worked out from the read bytes in the same way as for
  // a fresh recording.
  s.crc = crc32_compute(s.read_bytes.data(), s.read_bytes.size());
  *out = std::move(s);
  return 1;
}

// Layout, all little-endian: magic, key, 64-bit cycles low word first, the four counts, args at
// 32, regs at 48, then read spans, read bytes, write spans and write bytes. ds_parse_file and
// file_args depend on these positions.
std::vector<uint8_t> ds_serialize(const DataShard& s) {
  std::vector<uint8_t> out;
  out.reserve(kDsHeaderSize + 8 * (s.read_spans.size() + s.write_spans.size()) + s.read_bytes.size() +
              s.write_bytes.size());
  wr32(out, kDsMagic);
  wr32(out, s.key);
  wr32(out, static_cast<uint32_t>(s.cycles));
  wr32(out, static_cast<uint32_t>(s.cycles >> 32));
  wr32(out, static_cast<uint32_t>(s.read_spans.size()));
  wr32(out, static_cast<uint32_t>(s.write_spans.size()));
  wr32(out, static_cast<uint32_t>(s.read_bytes.size()));
  wr32(out, static_cast<uint32_t>(s.write_bytes.size()));
  for (uint32_t a : s.args) wr32(out, a);
  for (uint32_t r : s.regs) wr32(out, r);
  for (const DataShardSpan& sp : s.read_spans) {
    wr32(out, sp.offset);
    wr32(out, sp.length);
  }
  out.insert(out.end(), s.read_bytes.begin(), s.read_bytes.end());
  for (const DataShardSpan& sp : s.write_spans) {
    wr32(out, sp.offset);
    wr32(out, sp.length);
  }
  out.insert(out.end(), s.write_bytes.begin(), s.write_bytes.end());
  return out;
}

void ds_load_key(uint32_t key) {
  for (int i = 0; i < s_loaded_n; ++i)
    if (s_loaded_keys[i] == key) return;
  if (s_loaded_n >= kDsMaxKeys) {
    // The list is full: a key not in it is never loaded, so no file is
    // indexed twice; its calls are recorded afresh.
    if (!s_keys_full_noted)
      std::fprintf(stderr, "kestrovan: data shards: %d functions loaded, shards of further ones are not read\n",
                   kDsMaxKeys);
    s_keys_full_noted = true;
    return;
  }
  // Noted before the folder is tried, so a missing folder or an unreadable file is not tried again
  // for this key.
  s_loaded_keys[s_loaded_n++] = key;
  if (s_cache_dir.empty()) return;
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%08X_", key);
  std::vector<platform::DirEntry> entries;
  if (!platform::list_directory(s_cache_dir, &entries)) return;
  for (const platform::DirEntry& e : entries) {
    const std::string& n = e.name;
    // 13 is the nine-character prefix plus ".dss"; the length test also keeps size() - 4 from
    // wrapping on short names. Names with an arguments suffix pass too.
    if (n.size() < 13 || n.compare(0, 9, prefix) != 0 || n.compare(n.size() - 4, 4, ".dss") != 0) continue;
    const std::string path = s_cache_dir + "/" + n;
    std::FILE* f = platform::open_regular_file(path);
    if (!f) continue;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    bool too_big = false;
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
      bytes.insert(bytes.end(), chunk, chunk + got);
      // Tested after each chunk, so an oversized file costs at most one chunk of memory beyond the
      // limit.
      if (bytes.size() > kMaxFile) {
        too_big = true;
        break;
      }
    }
    std::fclose(f);
    DataShard parsed;
    std::string why = "larger than any shard";
    if (too_big || !ds_parse_file(bytes.data(), bytes.size(), key, &parsed, &why)) {
      // Files of other programs or an older layout are passed over quietly;
      // a damaged shard file is reported.
      if (too_big || (why != "not a shard file" && why != "another key"))
        std::fprintf(stderr, "kestrovan: WARNING: data shard %s refused: %s\n", path.c_str(), why.c_str());
      continue;
    }
    insert(new DataShard(std::move(parsed)));
  }
}

void ds_persist(const DataShard* s) {
  if (!s || s_cache_dir.empty()) return;
  // Two calls with different arguments can read the same bytes: the second
  // keeps its own file, named with the CRC of its arguments, instead of
  // replacing the first.
  std::string name = shard_name(s->key, s->crc, "");
  uint32_t args[4];
  // False for a missing file, which then gets the plain name. A file with the same arguments is
  // replaced under that name.
  if (file_args(s_cache_dir + "/" + name, args) && std::memcmp(args, s->args, sizeof args) != 0) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%08X",
                  crc32_compute(reinterpret_cast<const uint8_t*>(s->args), sizeof s->args));
    name = shard_name(s->key, s->crc, suffix);
  }
  const std::string path = s_cache_dir + "/" + name;
  const std::vector<uint8_t> bytes = ds_serialize(*s);
  std::string why;
  if (!platform::write_file_atomic(path, bytes.data(), bytes.size(), &why)) {
    std::fprintf(stderr, "kestrovan: WARNING: data shard %s not saved (%s); it is kept for this run only\n",
                 path.c_str(), why.c_str());
  }
}

// --- Tests ------------------------------------------------------------------------

void ds_reset_for_test() {
  for (DataShard*& head : s_buckets) {
    while (head) {
      DataShard* next = head->next;
      delete head;
      head = next;
    }
  }
  if (s_rd_flag) clear_marks();
  s_loaded_n = 0;
  s_keys_full_noted = false;
  s_enabled = 0;
  s_cache_dir.clear();
  s_ctr = Counters{};
  s_arm_cpu = nullptr;
  g_ds_recording = 0;
  s_poll = default_poll;
}

// Null brings back the default poll.
void ds_set_interrupt_poll_for_test(void (*poll)(CPUState*, uint32_t)) { s_poll = poll ? poll : default_poll; }

// Newest first, as insert puts shards at the head. The pointers remain owned by the list.
std::vector<const DataShard*> ds_shards_for_test(uint32_t key) {
  std::vector<const DataShard*> out;
  for (const DataShard* s = s_buckets[bucket_of(key)]; s; s = s->next)
    if (s->key == key) out.push_back(s);
  return out;
}
