// The BIOS's buffer-level logic, compiled for the host: the printf
// formatter, the event and thread tables, ISO 9660 lookup, SYSTEM.CNF and
// the PS-X EXE header checks the boot loader relies on against bad discs.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include "guest/bios/common/format.h"
#include "guest/bios/kernel/events.h"
#include "guest/bios/krom/heap.h"
#include "guest/bios/rom/cnf.h"
#include "guest/bios/rom/exe.h"
#include "guest/bios/rom/iso9660.h"
}

#include "guest/printf_reference.h"

namespace {

// ------------------------------------------------------------------ printf

void append_char(void* ctx, char c) { static_cast<std::string*>(ctx)->push_back(c); }

// The formatter emits one character at a time through append_char, with the address of out as its
// context, so the returned string holds exactly what was emitted. The formatter's own return value
// goes out through count, which lets callers compare the two.
std::string format(int* count, const char* fmt, ...) {
  std::string out;
  va_list ap;
  va_start(ap, fmt);
  *count = fmt_vformat(append_char, &out, fmt, ap);
  va_end(ap);
  return out;
}

// Checks the text and then the returned count against the length of what was emitted, so padding,
// signs and prefixes must be counted too. The do/while wrapper makes the macro a single statement,
// and the stringized arguments identify the failing call.
#define EXPECT_FORMAT(expected, ...)                        \
  do {                                                      \
    int n = -1;                                             \
    std::string got = format(&n, __VA_ARGS__);              \
    EXPECT_EQ(got, expected) << "format " << #__VA_ARGS__;  \
    EXPECT_EQ(n, int(got.size())) << "count " << #__VA_ARGS__; \
  } while (0)

TEST(BiosFormat, IntegersInEveryBaseWithWidthAndFlags) {
  EXPECT_FORMAT("0", "%d", 0);
  EXPECT_FORMAT("-42", "%d", -42);
  EXPECT_FORMAT("-2147483648", "%i", INT_MIN);
  EXPECT_FORMAT("4294967295", "%u", 0xFFFFFFFFu);
  EXPECT_FORMAT("deadbeef DEADBEEF", "%x %X", 0xDEADBEEFu, 0xDEADBEEFu);
  EXPECT_FORMAT("0000001F", "%08X", 0x1Fu);
  // 32 set bits make ten groups of three, each printed as 7, with two bits left over at the top
  // for the leading 3.
  EXPECT_FORMAT("37777777777", "%o", 0xFFFFFFFFu);
  EXPECT_FORMAT("   42|42   |", "%5d|%-5d|", 42, 42);
  // Zero fill goes between the sign and the digits, and the sign counts towards the width: one
  // sign, two zeros and two digits make 5.
  EXPECT_FORMAT("-0042", "%05d", -42);
  EXPECT_FORMAT("-42  ", "%-05d", -42);  // left alignment wins over zero fill
  EXPECT_FORMAT("123456", "%3d", 123456);  // width never truncates
  // Each star takes an int from the arguments ahead of the value it applies to. Width 4 pads 7 on
  // the left; width -4 means left alignment in 4 columns.
  EXPECT_FORMAT("   7|7   |", "%*d|%*d|", 4, 7, -4, 7);
  // The l modifier must take a long from the argument list, while h and hh arguments arrive
  // promoted to int. Reading the wrong type for one value could upset those after it.
  EXPECT_FORMAT("5 6 7", "%ld %hd %hhx", 5L, 6, 7);
  // Pointers print as eight zero-filled upper or lower case hex digits with no 0x prefix, unlike
  // the output of common host C libraries.
  EXPECT_FORMAT("00001234", "%p", reinterpret_cast<void*>(0x1234));
}

TEST(BiosFormat, CharactersStringsAndOddConversions) {
  EXPECT_FORMAT("A  A", "%c%3c", 'A', 'A');
  EXPECT_FORMAT("abc|  abc|abc  |ab", "%s|%5s|%-5s|%.2s", "abc", "abc", "abc", "abc");
  EXPECT_FORMAT("x", "%.*s", 1, "xyz");
  // A null string pointer must print a placeholder instead of being dereferenced. The cast gives
  // the variadic argument the type that %s expects.
  EXPECT_FORMAT("(null)", "%s", static_cast<const char*>(nullptr));
  EXPECT_FORMAT("100% done", "100%% done");
  EXPECT_FORMAT("100%", "100%");      // a lone % at the end
  EXPECT_FORMAT("a%qb", "a%qb");      // unknown conversion copied out
  EXPECT_FORMAT("a%-4qb", "a%-4qb");  // with its flags and width
  EXPECT_FORMAT("", "");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat"
// Forwards a format string that is not a literal, which is why the format warnings are switched
// off around it. Both values are passed even when a format uses just one; the surplus argument is
// left unread.
template <typename A, typename B>
std::string bios_printf(int* count, const char* fmt, A a, B b) {
  return format(count, fmt, a, b);
}
#pragma GCC diagnostic pop

// The flags, widths, precisions and length modifiers of the printf test's
// cases (guest/tests/printf/cases.h) against the host's C library.
TEST(BiosFormat, FlagsWidthPrecisionAndLengthAsCsPrintf) {
  // The whole case goes to the host reference, while its two values are passed separately because
  // the integer and string cases name their fields differently. The returned count is checked as
  // well as the text.
  auto check = [](const char* fmt, const auto& c, const auto& arg_a, const auto& arg_b) {
    SCOPED_TRACE(fmt);
    int n = -1;
    const std::string got = bios_printf(&n, fmt, arg_a, arg_b);
    EXPECT_EQ(got, kvtest::c_printf_case(c));
    EXPECT_EQ(n, int(got.size()));
  };
  for (const printf_int_case& c : printf_int_cases) check(c.fmt, c, c.a, c.b);
  for (const printf_str_case& c : printf_str_cases) check(c.fmt, c, c.s, c.n);
}

// Forms C leaves undefined that the console's kernel accepts: a flag after
// the width, and negative or huge '*' values.
TEST(BiosFormat, FlagsAfterTheWidthAndOddStarValues) {
  // The '-' is still taken as a flag after the width digit, so 7 is left-aligned in two columns.
  EXPECT_FORMAT("7 |", "%2-d|", 7);
  EXPECT_FORMAT("  7|", "%3d|", 7);
  // The 0x prefix counts towards the width of 8, and the zeros go after it: two prefix characters,
  // four zeros and the digits 1f.
  EXPECT_FORMAT("0x00001f|", "%#08x|", 0x1Fu);
  EXPECT_FORMAT("42|", "%.*d|", -3, 42);  // a negative precision is none
  EXPECT_FORMAT("5     |", "%*d|", -6, 5);  // a negative width is '-' and its size
}

// ------------------------------------------------------- events, threads

TEST(BiosEvents, ControlBlocksHaveTheKernelLayout) {
  // These offsets also have to hold in the host build. Register 1 at 12 puts the start of reg at
  // 8, so register 31 lies at 8 + 4 * 31 = 132 and pc follows directly at 136. A field added or
  // resized before them shifts the layout and fails here.
  EXPECT_EQ(sizeof(evcb_t), 28u);
  EXPECT_EQ(offsetof(evcb_t, status), 4u);
  EXPECT_EQ(offsetof(evcb_t, handler), 16u);
  EXPECT_EQ(sizeof(tcb_t), 192u);
  EXPECT_EQ(offsetof(tcb_t, reg) + 4 * 1, 12u);
  EXPECT_EQ(offsetof(tcb_t, reg) + 4 * 31, 132u);
  EXPECT_EQ(offsetof(tcb_t, pc), 136u);
  EXPECT_EQ(offsetof(tcb_t, hi), 140u);
  EXPECT_EQ(offsetof(tcb_t, lo), 144u);
  EXPECT_EQ(offsetof(tcb_t, sr), 148u);
  EXPECT_EQ(offsetof(tcb_t, cause), 152u);
}

// Gives each test a freshly reset table of four event blocks. Deliveries report handlers through
// record, which stores the guest address in calls and does not jump to it, since such an address
// means nothing on the host.
class BiosEventTable : public ::testing::Test {
 protected:
  static constexpr u32 kN = 4;
  void SetUp() override { ev_reset(t, kN); }
  static void record(void* ctx, u32 handler) {
    static_cast<std::vector<u32>*>(ctx)->push_back(handler);
  }
  void deliver(u32 cls, u32 spec) { ev_deliver(t, kN, cls, spec, record, &calls); }
  evcb_t t[kN];
  std::vector<u32> calls;
};

TEST_F(BiosEventTable, OpenTakesTheFirstFreeBlockUntilFull) {
  // The arguments after the table and its size are class, spec, mode and handler. A handle is
  // 0xF1000000 with the block's index in the low bits, so the four opens return 0xF1000000 to
  // 0xF1000003.
  for (u32 i = 0; i < kN; i++) EXPECT_EQ(ev_open(t, kN, 0xF2000003, 2, 0x2000, 0), 0xF1000000 | i);
  EXPECT_EQ(ev_open(t, kN, 0xF2000003, 2, 0x2000, 0), 0xFFFFFFFFu);
  EXPECT_EQ(t[2].status, u32(EV_STATUS_DISABLED));
  // Closing block 2 makes it the first free one, so the next open returns the same handle value,
  // 0xF1000002, for a different event. The new class and handler must replace the old ones.
  EXPECT_EQ(ev_close(t, kN, 0xF1000002), 1u);
  EXPECT_EQ(t[2].status, u32(EV_STATUS_FREE));
  EXPECT_EQ(ev_open(t, kN, 0xF0000003, 0x20, 0x1000, 0x80012340), 0xF1000002u);
  EXPECT_EQ(t[2].ev_class, 0xF0000003u);
  EXPECT_EQ(t[2].handler, 0x80012340u);
}

TEST_F(BiosEventTable, HandlesOutsideTheTableAreRefused) {
  // With four blocks the valid indexes are 0 to 3. The first bad handle is therefore just past the
  // end, and the second is far beyond it.
  for (u32 bad : {0xF1000000u | kN, 0xF100FFFFu}) {
    EXPECT_EQ(ev_close(t, kN, bad), 0u);
    EXPECT_EQ(ev_enable(t, kN, bad), 0u);
    EXPECT_EQ(ev_disable(t, kN, bad), 0u);
    EXPECT_EQ(ev_test(t, kN, bad), 0u);
    EXPECT_EQ(ev_wait_step(t, kN, bad), 0);
  }
}

TEST_F(BiosEventTable, EnableAndDisableLeaveFreeBlocksFree) {
  // Enabling a free block reports 1 because the handle is in range, yet the block must stay free.
  // If it became enabled, a later open would no longer find it and a delivery could match an event
  // that was not opened.
  EXPECT_EQ(ev_enable(t, kN, 0xF1000001), 1u);
  EXPECT_EQ(t[1].status, u32(EV_STATUS_FREE));
  u32 h = ev_open(t, kN, 1, 2, 0x2000, 0);
  EXPECT_EQ(ev_enable(t, kN, h), 1u);
  EXPECT_EQ(t[0].status, u32(EV_STATUS_ENABLED));
  EXPECT_EQ(ev_disable(t, kN, h), 1u);
  EXPECT_EQ(t[0].status, u32(EV_STATUS_DISABLED));
}

TEST_F(BiosEventTable, DeliveryMarksOnlyMatchingEnabledBlocks) {
  // Block 0 is the full match. Blocks 1 and 2 differ from the delivery in spec and in class, and
  // block 3 matches both but is left out of the enabling loop, so each condition is tested by
  // itself.
  u32 match = ev_open(t, kN, 0xF2000003, 2, 0x2000, 0);
  u32 other_spec = ev_open(t, kN, 0xF2000003, 4, 0x2000, 0);
  u32 other_class = ev_open(t, kN, 0xF2000000, 2, 0x2000, 0);
  u32 disabled = ev_open(t, kN, 0xF2000003, 2, 0x2000, 0);
  for (u32 h : {match, other_spec, other_class}) ev_enable(t, kN, h);
  deliver(0xF2000003, 2);
  EXPECT_EQ(t[0].status, u32(EV_STATUS_READY));
  EXPECT_EQ(t[1].status, u32(EV_STATUS_ENABLED));
  EXPECT_EQ(t[2].status, u32(EV_STATUS_ENABLED));
  EXPECT_EQ(t[3].status, u32(EV_STATUS_DISABLED));
  (void)disabled;
  // Mode 0x2000 records a delivery in the block's status and calls no handler.
  EXPECT_TRUE(calls.empty());
}

TEST_F(BiosEventTable, UndeliveryTakesBackOnlyMatchingReadyBlocks) {
  u32 match = ev_open(t, kN, 0xF4000002, 1, 0x2000, 0);
  u32 other_spec = ev_open(t, kN, 0xF4000002, 2, 0x2000, 0);
  u32 waiting = ev_open(t, kN, 0xF4000002, 1, 0x2000, 0);
  for (u32 h : {match, other_spec, waiting}) ev_enable(t, kN, h);
  deliver(0xF4000002, 1);
  deliver(0xF4000002, 2);
  // Block 2 was ready after the first delivery. Disabling it drops that state, so the undelivery
  // below must leave it disabled and not turn it back to enabled.
  ev_disable(t, kN, waiting);
  ev_undeliver(t, kN, 0xF4000002, 1);
  EXPECT_EQ(t[0].status, u32(EV_STATUS_ENABLED));
  EXPECT_EQ(t[1].status, u32(EV_STATUS_READY)) << "another spec keeps its delivery";
  EXPECT_EQ(t[2].status, u32(EV_STATUS_DISABLED));
  EXPECT_EQ(ev_test(t, kN, match), 0u);
  // An undelivered block went back to enabled, not to disabled, so it can take a new delivery
  // without another ev_enable.
  deliver(0xF4000002, 1);
  EXPECT_EQ(ev_test(t, kN, match), 1u);
}

TEST_F(BiosEventTable, DeliveryCallsHandlersOfCallModeOnly) {
  // Mode 0x1000 calls the handler and leaves the block enabled, so there is no delivery to consume
  // later. Mode 0x3000 contains the bits of both modes but counts as neither: the mode is compared
  // as a whole value, not tested bit by bit.
  ev_enable(t, kN, ev_open(t, kN, 7, 2, 0x1000, 0x80020000));
  ev_enable(t, kN, ev_open(t, kN, 7, 2, 0x1000, 0));           // no handler
  ev_enable(t, kN, ev_open(t, kN, 7, 2, 0x3000, 0x80030000));  // neither mode
  deliver(7, 2);
  EXPECT_EQ(calls, std::vector<u32>{0x80020000});
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(t[i].status, u32(EV_STATUS_ENABLED)) << i;
}

TEST_F(BiosEventTable, TestAndWaitConsumeOneDelivery) {
  // ev_wait_step has three results: 1 when a delivery was there and has been consumed, -1 when the
  // block is enabled but nothing has come yet, and 0 when waiting would be pointless because the
  // block is disabled, closed or out of range.
  u32 h = ev_open(t, kN, 7, 2, 0x2000, 0);
  EXPECT_EQ(ev_wait_step(t, kN, h), 0) << "disabled: nothing to wait for";
  ev_enable(t, kN, h);
  EXPECT_EQ(ev_test(t, kN, h), 0u);
  EXPECT_EQ(ev_wait_step(t, kN, h), -1) << "enabled: keep waiting";
  deliver(7, 2);
  EXPECT_EQ(ev_test(t, kN, h), 1u);
  // The first ev_test put the block back to enabled, so one delivery is seen once. Waiting
  // consumes it in the same way further down.
  EXPECT_EQ(ev_test(t, kN, h), 0u);
  deliver(7, 2);
  EXPECT_EQ(ev_wait_step(t, kN, h), 1);
  EXPECT_EQ(ev_wait_step(t, kN, h), -1);
  ev_close(t, kN, h);
  EXPECT_EQ(ev_wait_step(t, kN, h), 0);
}

TEST(BiosThreads, ResetOpenLookupClose) {
  constexpr u32 kN = 3;
  tcb_t t[kN];
  // The fill pattern makes sure the zero register and free status checked below come from th_reset
  // and not from memory that happened to be zero.
  std::memset(t, 0xAA, sizeof t);
  th_reset(t, kN);
  EXPECT_EQ(t[0].status, u32(TH_STATUS_USED)) << "the boot thread";
  EXPECT_EQ(t[1].status, u32(TH_STATUS_FREE));
  EXPECT_EQ(t[1].reg[31], 0u);

  // The arguments are entry, stack, global pointer and status register. The stack value goes to
  // both register 29 and register 30. Block 0 belongs to the boot thread, so the first open gets
  // index 1 and a table of three has room for two opens.
  EXPECT_EQ(th_open(t, kN, 0x80010000, 0x801F0000, 0x80018000, 0x40000404), 0xFF000001u);
  EXPECT_EQ(t[1].pc, 0x80010000u);
  EXPECT_EQ(t[1].reg[29], 0x801F0000u);
  EXPECT_EQ(t[1].reg[30], 0x801F0000u);
  EXPECT_EQ(t[1].reg[28], 0x80018000u);
  EXPECT_EQ(t[1].sr, 0x40000404u);
  EXPECT_EQ(th_open(t, kN, 1, 2, 3, 4), 0xFF000002u);
  EXPECT_EQ(th_open(t, kN, 1, 2, 3, 4), 0xFFFFFFFFu);

  EXPECT_EQ(th_lookup(t, kN, 0xFF000001), &t[1]);
  EXPECT_EQ(th_lookup(t, kN, 0xFF000003), nullptr);
  EXPECT_EQ(th_close(t, kN, 0xFF000001), 1u);
  // A handle in range is not enough: lookup returns null for a block that has been closed.
  EXPECT_EQ(th_lookup(t, kN, 0xFF000001), nullptr);
  EXPECT_EQ(th_close(t, kN, 0xFF000009), 0u);
  EXPECT_EQ(th_open(t, kN, 5, 6, 7, 8), 0xFF000001u) << "closed block reused";
}

TEST(BiosThreads, ValidBlockAddresses) {
  // Blocks are 192 bytes apart, so with four of them the last valid address is base + 576, or
  // 0x80006240. An address must be the start of a block, and a zero base means there is no table,
  // even when the address is also zero.
  const u32 base = 0x80006000, n = 4;
  struct Case {
    u32 base, addr;
    int valid;
  } cases[] = {
      {base, base, 1},
      {base, base + 192, 1},
      {base, base + 3 * 192, 1},
      {base, base + 4 * 192, 0},  // one past the table
      {base, base + 191, 0},      // inside a block
      {base, base - 192, 0},      // below the table
      {0, 0, 0},                  // no table
  };
  for (const auto& c : cases)
    EXPECT_EQ(th_valid_address(c.base, n, c.addr), c.valid) << std::hex << c.addr;
}

// -------------------------------------------------------------------- heap

alignas(8) u8 s_heap_area[4096];

TEST(BiosHeap, AreasTooSmallOrMisalignedAreHandled) {
  const struct {
    const char* what;
    u32 offset, size;
    bool usable;
  } cases[] = {
      {"aligned", 0, 4096, true},
      {"odd start", 3, 1000, true},
      {"just a header and 8 bytes", 0, HEAP_HEADER + HEAP_ALIGN, true},
      {"too small", 0, HEAP_HEADER + 4, false},
      {"empty", 0, 0, false},
  };
  for (const auto& c : cases) {
    heap_t h;
    // The static area is aligned to 8, so an offset of 3 forces the heap to round its start up.
    // The checks below make sure that rounding keeps the block inside the area. The smallest
    // usable area holds one header and HEAP_ALIGN bytes.
    heap_init(&h, s_heap_area + c.offset, c.size);
    void* p = heap_alloc(&h, 8);
    EXPECT_EQ(p != nullptr, c.usable) << c.what;
    if (p) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % HEAP_ALIGN, 0u) << c.what;
      EXPECT_GE(static_cast<u8*>(p), s_heap_area + c.offset) << c.what;
      EXPECT_LE(static_cast<u8*>(p) + 8, s_heap_area + c.offset + c.size) << c.what;
    }
  }
  heap_t h;
  heap_init(&h, nullptr, 4096);
  EXPECT_EQ(heap_alloc(&h, 8), nullptr) << "no area";
}

TEST(BiosHeap, FreedNeighboursMergeAndReallocGrowsInPlace) {
  heap_t h;
  // Initializing again discards whatever earlier tests left in the shared static area, so no test
  // has to free its blocks for the next one.
  heap_init(&h, s_heap_area, sizeof s_heap_area);
  u8* a = static_cast<u8*>(heap_alloc(&h, 100));
  u8* b = static_cast<u8*>(heap_alloc(&h, 100));
  u8* c = static_cast<u8*>(heap_alloc(&h, 100));
  ASSERT_TRUE(a && b && c);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The area's full size cannot be granted, since the headers take their share of it.
  EXPECT_EQ(heap_alloc(&h, sizeof s_heap_area), nullptr);
  heap_free(&h, b);
  EXPECT_EQ(heap_alloc(&h, 100), b) << "first fit takes the freed block";
  heap_free(&h, b);
  // a grows into b's freed room without moving; its bytes stay.
  std::memset(a, 0x5A, 100);
  // A block of 100 bytes can only reach 200 in place by absorbing the free block directly after
  // it. An unchanged address shows that it did so without a copy.
  EXPECT_EQ(heap_realloc(&h, a, 200), a);
  EXPECT_EQ(a[99], 0x5A);
  // c cannot grow in place past the end of the area, so a large realloc
  // moves it or fails and leaves it intact.
  std::memset(c, 0x33, 100);
  // 8000 bytes exceed the whole 4096-byte area, so moving cannot help either. The failure must
  // leave the old block allocated with its contents, because the caller still holds it.
  EXPECT_EQ(heap_realloc(&h, c, 8000), nullptr);
  EXPECT_EQ(c[0], 0x33);
  EXPECT_TRUE(heap_owns(&h, c));
  heap_free(&h, a);
  heap_free(&h, c);
  // With both blocks freed, a request this large fits only if the pieces have merged into a single
  // block; separate free blocks would each be too small.
  EXPECT_NE(heap_alloc(&h, sizeof s_heap_area - 2 * HEAP_HEADER), nullptr) << "everything merged back";
}

TEST(BiosHeap, ForeignAndDoubleFreesChangeNothing) {
  heap_t h;
  heap_init(&h, s_heap_area, sizeof s_heap_area);
  u8* a = static_cast<u8*>(heap_alloc(&h, 64));
  u8* b = static_cast<u8*>(heap_alloc(&h, 64));
  ASSERT_TRUE(a && b);
  // None of these three pointers is the start of an allocated block: one points into a payload,
  // one is null and one lies outside the area. They must be ignored and leave a allocated.
  heap_free(&h, a + 8);  // inside a block
  heap_free(&h, nullptr);
  u8 outside[16];
  heap_free(&h, outside);
  EXPECT_TRUE(heap_owns(&h, a));
  heap_free(&h, a);
  // The second free must not touch the neighbouring block b, which is still in use.
  heap_free(&h, a);  // twice
  EXPECT_FALSE(heap_owns(&h, a));
  EXPECT_TRUE(heap_owns(&h, b));
  EXPECT_EQ(heap_realloc(&h, outside, 10), nullptr);
  // 0x10000 * 0x10001 is 0x100010000, which does not fit in 32 bits, so the size has to be refused
  // and not cut down to its low half.
  EXPECT_EQ(heap_calloc(&h, 0x10000, 0x10001), nullptr) << "the product overflows";
  // The area may still hold bytes written by earlier tests, so the zeros checked here must come
  // from heap_calloc.
  u8* z = static_cast<u8*>(heap_calloc(&h, 4, 8));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 32; i++) EXPECT_EQ(z[i], 0);
  EXPECT_EQ(heap_realloc(&h, z, 0), nullptr);
  EXPECT_FALSE(heap_owns(&h, z)) << "realloc to 0 frees";
}

// ---------------------------------------------------------------- ISO 9660

using Sector = std::array<u8, ISO_SECTOR>;

// A sparse disc in memory that stands in for the drive. Sectors that were not set read as zeros,
// sectors listed in failing return an error, and reads counts the attempts, failed ones included.
// iso_mount receives the read function and the disc as its context; later lookups pass just the
// volume, so the disc has to outlive them.
struct Disc {
  std::map<u32, Sector> sectors;
  std::set<u32> failing;
  int reads = 0;

  // Creates a zeroed sector on first use. Returned references stay valid while further sectors are
  // added, because std::map does not move its elements.
  Sector& at(u32 lba) {
    auto it = sectors.find(lba);
    if (it == sectors.end()) it = sectors.emplace(lba, Sector{}).first;
    return it->second;
  }
  static int read(void* ctx, u32 lba, u8* buf) {
    auto* d = static_cast<Disc*>(ctx);
    d->reads++;
    // Nonzero means a failed read, and buf is left untouched.
    if (d->failing.count(lba)) return 1;
    auto it = d->sectors.find(lba);
    if (it == d->sectors.end()) std::memset(buf, 0, ISO_SECTOR);
    else std::memcpy(buf, it->second.data(), ISO_SECTOR);
    return 0;
  }
};

// Writes little-endian, as the EXE header needs. ISO 9660 stores these numbers in both byte
// orders; here the big-endian halves stay zero, so a reader has to use the little-endian ones.
void put32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = u8(v >> (8 * i));
}

// Clears the sector first, so a mangled disc can turn one descriptor into another without old
// fields showing through. The type is 1 for the primary descriptor and 255 for the terminator.
void descriptor(Sector& s, u8 type) {
  s.fill(0);
  s[0] = type;
  std::memcpy(&s[1], "CD001", 5);
  s[6] = 1;
}

// The root directory's record is embedded at offset 156 with a length of 34: extent at +2, size at
// +10, the directory flag at +25 and a one-byte name at +32, whose zero byte comes from the fill.
// The block size can be changed to test its check.
void pvd(Sector& s, u32 root_lba, u32 root_size, u16 block = 2048) {
  descriptor(s, 1);
  s[128] = u8(block);
  s[129] = u8(block >> 8);
  s[156] = 34;
  put32(&s[158], root_lba);
  put32(&s[166], root_size);
  s[156 + 25] = 2;
  s[156 + 32] = 1;
}

// Appends a directory record; returns the offset after it.
size_t record(Sector& s, size_t off, u32 lba, u32 size, bool dir, const std::string& name) {
  // A record is 33 fixed bytes plus the name, rounded up to an even length: "SYSTEM.CNF;1" gives
  // 45, stored as 46. The caller must keep the record inside the sector, since nothing here checks
  // the end.
  size_t len = 33 + name.size();
  len += len & 1;
  s[off] = u8(len);
  put32(&s[off + 2], lba);
  put32(&s[off + 10], size);
  s[off + 25] = dir ? 2 : 0;
  s[off + 32] = u8(name.size());
  std::memcpy(&s[off + 33], name.data(), name.size());
  return off + len;
}

// The directory itself and its parent are named by the single bytes 0 and 1. The explicit length
// is needed because a literal holding just a zero byte would convert to an empty string. The two
// records take 34 bytes each, so the result is 68.
size_t dot_entries(Sector& s, u32 self, u32 parent) {
  size_t off = record(s, 0, self, 2048, true, std::string(1, '\0'));
  return record(s, off, parent, 2048, true, std::string(1, '\1'));
}

// Root at LBA 20 (two sectors), DATA directory at 22.
Disc standard_disc() {
  Disc d;
  pvd(d.at(16), 20, 2 * 2048);
  descriptor(d.at(17), 255);
  Sector& root = d.at(20);
  // The root's records end at offset 194 and the rest of the sector is zero. A search for LATE.BIN
  // must take the zero length as the end of this sector, not of the directory, and go on to LBA
  // 21.
  size_t off = dot_entries(root, 20, 20);
  off = record(root, off, 22, 2048, true, "DATA");
  off = record(root, off, 30, 68, false, "SYSTEM.CNF;1");
  off = record(root, off, 31, 10, false, "README.;1");
  record(d.at(21), 0, 40, 4096, false, "LATE.BIN;1");  // in the root's second sector
  Sector& data = d.at(22);
  off = dot_entries(data, 22, 20);
  record(data, off, 50, 8192, false, "GAME.EXE;1");
  return d;
}

TEST(BiosIso, MountReadsThePrimaryDescriptor) {
  Disc d = standard_disc();
  iso_volume v;
  u8 buf[ISO_SECTOR];
  ASSERT_EQ(iso_mount(&v, Disc::read, &d, buf), ISO_OK);
  EXPECT_EQ(v.root_lba, 20u);
  EXPECT_EQ(v.root_size, 4096u);
}

TEST(BiosIso, MountRejectsWhatIsNotAnIsoVolume) {
  struct Case {
    const char* what;
    // Edits a fresh copy of the standard disc, so damage does not carry over between cases. The
    // first case puts a boot record before the primary descriptor, which mount has to skip; the
    // last keeps a read error apart from a disc of the wrong format.
    void (*mangle)(Disc&);
    int expected;
  } cases[] = {
      {"after a boot record", [](Disc& d) { descriptor(d.at(16), 0), pvd(d.at(17), 20, 2048); },
       ISO_OK},
      {"no CD001", [](Disc& d) { d.at(16)[1] = 'X'; }, ISO_ERR_NOT_ISO},
      {"blank disc", [](Disc& d) { d.sectors.clear(); }, ISO_ERR_NOT_ISO},
      {"terminator first", [](Disc& d) { descriptor(d.at(16), 255); }, ISO_ERR_NOT_ISO},
      {"2352-byte blocks", [](Disc& d) { pvd(d.at(16), 20, 2048, 2352); }, ISO_ERR_NOT_ISO},
      {"short root record", [](Disc& d) { d.at(16)[156] = 33; }, ISO_ERR_NOT_ISO},
      {"only other descriptors",
       [](Disc& d) {
         // Fills one sector more than the mount may examine with descriptors that are neither
         // primary nor terminator, also replacing the terminator at 17, so the limit is what ends
         // the search.
         for (u32 i = 16; i < 16 + ISO_MAX_DESCRIPTORS + 1; i++) descriptor(d.at(i), 2);
       },
       ISO_ERR_NOT_ISO},
      {"unreadable", [](Disc& d) { d.failing.insert(16); }, ISO_ERR_READ},
  };
  for (const auto& c : cases) {
    Disc d = standard_disc();
    c.mangle(d);
    iso_volume v;
    u8 buf[ISO_SECTOR];
    EXPECT_EQ(iso_mount(&v, Disc::read, &d, buf), c.expected) << c.what;
  }
}

TEST(BiosIso, FindResolvesPathsTheWayBootPathsAreWritten) {
  // The device prefix, the version suffix and the letter case are optional, and doubled or forward
  // slashes are accepted. A name must still match in full: SYSTEM.CN does not find SYSTEM.CNF. A
  // path that names nothing after the prefix is a bad path, not a missing file.
  struct Case {
    const char* path;
    int expected;
    u32 lba, size;
    int is_dir;
  } cases[] = {
      {"cdrom:\\SYSTEM.CNF;1", ISO_OK, 30, 68, 0},
      {"SYSTEM.CNF", ISO_OK, 30, 68, 0},
      {"cdrom:system.cnf;1", ISO_OK, 30, 68, 0},
      {"CDROM:\\DATA\\GAME.EXE;1", ISO_OK, 50, 8192, 0},
      {"cdrom:/DATA/GAME.EXE", ISO_OK, 50, 8192, 0},
      {"cdrom:\\\\DATA\\\\GAME.EXE;1", ISO_OK, 50, 8192, 0},
      {"cdrom:\\README;1", ISO_OK, 31, 10, 0},  // entry "README." has a trailing dot
      {"cdrom:\\LATE.BIN;1", ISO_OK, 40, 4096, 0},
      {"cdrom:\\DATA", ISO_OK, 22, 2048, 1},
      {"cdrom:\\MISSING.EXE;1", ISO_ERR_NOT_FOUND, 0, 0, 0},
      {"cdrom:\\SYSTEM.CN;1", ISO_ERR_NOT_FOUND, 0, 0, 0},
      {"cdrom:\\SYSTEM.CNF\\X", ISO_ERR_NOT_FOUND, 0, 0, 0},  // a file is no directory
      {"cdrom:\\DATA\\SYSTEM.CNF;1", ISO_ERR_NOT_FOUND, 0, 0, 0},
      {"cdrom:\\", ISO_ERR_BAD_PATH, 0, 0, 0},
      {"", ISO_ERR_BAD_PATH, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Disc d = standard_disc();
    iso_volume v;
    u8 buf[ISO_SECTOR];
    ASSERT_EQ(iso_mount(&v, Disc::read, &d, buf), ISO_OK);
    iso_entry e{};
    int r = iso_find(&v, c.path, &e);
    EXPECT_EQ(r, c.expected) << c.path;
    // The entry's fields are compared just for successful lookups, since a failed one promises
    // nothing about them.
    if (r == ISO_OK && c.expected == ISO_OK) {
      EXPECT_EQ(e.lba, c.lba) << c.path;
      EXPECT_EQ(e.size, c.size) << c.path;
      EXPECT_EQ(e.is_dir, c.is_dir) << c.path;
    }
  }
}

TEST(BiosIso, OverlongPathsAreRefusedBeforeAnyRead) {
  std::string deep = "cdrom:";
  // One component more than the depth limit; the other path has one name a character over the name
  // limit.
  for (int i = 0; i < ISO_MAX_DEPTH + 1; i++) deep += "\\D";
  const std::string long_name = "cdrom:\\" + std::string(ISO_MAX_NAME + 1, 'A');
  for (const std::string& path : {deep, long_name}) {
    Disc d = standard_disc();
    iso_volume v;
    u8 buf[ISO_SECTOR];
    ASSERT_EQ(iso_mount(&v, Disc::read, &d, buf), ISO_OK);
    // Mounting has already read sectors, so the count is noted here. An unchanged count after
    // iso_find shows that the path was refused before the disc was touched, and not merely not
    // found.
    int mount_reads = d.reads;
    iso_entry e;
    EXPECT_EQ(iso_find(&v, path.c_str(), &e), ISO_ERR_BAD_PATH) << path;
    EXPECT_EQ(d.reads, mount_reads);
  }
}

TEST(BiosIso, MalformedDirectoriesAndReadErrorsStopTheLookup) {
  struct Case {
    const char* what;
    void (*mangle)(Disc&);
    int expected;
  } cases[] = {
      {"record shorter than its fixed part", [](Disc& d) { d.at(20)[0] = 20; }, ISO_ERR_BAD_DIR},
      {"record past the sector end",
       [](Disc& d) {
         Sector& s = d.at(20);
         s.fill(0);
         // Each record named "A" is 34 bytes, so the loop stops after 56 of them at offset 1904. A
         // length of 255 there would reach 2159, past the 2048-byte sector.
         size_t off = 0;
         while (off < 1900) off = record(s, off, 1, 1, false, "A");
         s[off] = 255;
       },
       ISO_ERR_BAD_DIR},
      {"name longer than its record",
       [](Disc& d) {
         Sector& s = d.at(20);
         s.fill(0);
         record(s, 0, 1, 1, false, "ABC");
         // The record for "ABC" is 36 bytes long, but its name now claims 200, which would run on
         // into whatever follows.
         s[32] = 200;
       },
       ISO_ERR_BAD_DIR},
      {"unreadable directory sector", [](Disc& d) { d.failing.insert(20); }, ISO_ERR_READ},
      {"empty root", [](Disc& d) { pvd(d.at(16), 20, 0); }, ISO_ERR_NOT_FOUND},
  };
  for (const auto& c : cases) {
    Disc d = standard_disc();
    c.mangle(d);
    iso_volume v;
    u8 buf[ISO_SECTOR];
    // The damage is in the root directory or its size, not in the descriptor's format, so the
    // mount still succeeds. The file looked for lies in the root's second sector, so the search
    // has to go through the damaged first one.
    ASSERT_EQ(iso_mount(&v, Disc::read, &d, buf), ISO_OK) << c.what;
    iso_entry e;
    EXPECT_EQ(iso_find(&v, "cdrom:\\LATE.BIN;1", &e), c.expected) << c.what;
  }
}

// The directory walk of firstfile/nextfile: every record but "." and "..",
// across the directory's sectors, then the end; names cut to the buffer.
TEST(BiosIso, DirectoryWalkListsEveryRecordOnce) {
  Disc d = standard_disc();
  iso_volume v;
  u8 buf[ISO_SECTOR];
  ASSERT_EQ(iso_mount(&v, Disc::read, &d, buf), ISO_OK);
  struct Want {
    const char* name;
    u32 lba, size;
    int is_dir;
  } want[] = {{"DATA", 22, 2048, 1}, {"SYSTEM.CNF;1", 30, 68, 0}, {"README.;1", 31, 10, 0}, {"LATE.BIN;1", 40, 4096, 0}};
  // The cursor is the walk's position between calls: it starts at 0 and iso_dir_next moves it on,
  // across the sector boundary before LATE.BIN. The directory is given by its extent and size, so
  // the walk needs no path.
  u32 cursor = 0;
  char name[32];
  iso_entry e;
  for (const auto& w : want) {
    ASSERT_EQ(iso_dir_next(&v, v.root_lba, v.root_size, &cursor, name, sizeof name, &e), ISO_OK) << w.name;
    EXPECT_STREQ(name, w.name);
    EXPECT_EQ(e.lba, w.lba);
    EXPECT_EQ(e.size, w.size);
    EXPECT_EQ(e.is_dir, w.is_dir);
  }
  EXPECT_EQ(iso_dir_next(&v, v.root_lba, v.root_size, &cursor, name, sizeof name, &e), ISO_ERR_NOT_FOUND);
  EXPECT_EQ(iso_dir_next(&v, v.root_lba, v.root_size, &cursor, name, sizeof name, &e), ISO_ERR_NOT_FOUND)
      << "the end stays the end";

  cursor = 0;
  char small[5];
  // "DATA" fills the five bytes exactly with its terminator. The next name, "SYSTEM.CNF;1", is cut
  // to four characters, and the call still succeeds.
  ASSERT_EQ(iso_dir_next(&v, v.root_lba, v.root_size, &cursor, small, sizeof small, &e), ISO_OK);
  ASSERT_EQ(iso_dir_next(&v, v.root_lba, v.root_size, &cursor, small, sizeof small, &e), ISO_OK);
  EXPECT_STREQ(small, "SYST") << "cut to the buffer, zero-ended";

  const struct {
    const char* what;
    void (*mangle)(Disc&);
    int expected;
  } bad[] = {
      {"record shorter than its fixed part", [](Disc& x) { x.at(20)[0] = 20; }, ISO_ERR_BAD_DIR},
      {"unreadable sector", [](Disc& x) { x.failing.insert(20); }, ISO_ERR_READ},
  };
  for (const auto& c : bad) {
    Disc x = standard_disc();
    c.mangle(x);
    ASSERT_EQ(iso_mount(&v, Disc::read, &x, buf), ISO_OK) << c.what;
    // The volume now refers to the damaged disc, so the walk has to start over from 0 to meet the
    // bad sector on its first call.
    cursor = 0;
    EXPECT_EQ(iso_dir_next(&v, v.root_lba, v.root_size, &cursor, name, sizeof name, &e), c.expected) << c.what;
  }
}

TEST(BiosIso, HugeDirectoriesAreSearchedOnlyUpToTheLimit) {
  Disc d;
  // The claimed size comes to about a million sectors, so a search that believed it would seem to
  // hang on a bad disc. LAST.BIN lies in the last sector the limit allows and BEYOND.BIN in the
  // one after; the unset sectors between read as empty.
  pvd(d.at(16), 100, 0x7FFFFFFF);
  record(d.at(100 + ISO_MAX_DIR_SECTORS - 1), 0, 7, 1, false, "LAST.BIN");
  record(d.at(100 + ISO_MAX_DIR_SECTORS), 0, 8, 1, false, "BEYOND.BIN");
  iso_volume v;
  u8 buf[ISO_SECTOR];
  ASSERT_EQ(iso_mount(&v, Disc::read, &d, buf), ISO_OK);
  iso_entry e;
  EXPECT_EQ(iso_find(&v, "LAST.BIN", &e), ISO_OK);
  // Reset to leave out the reads of the mount and the first search. The failed search must then
  // read exactly the permitted number of sectors.
  d.reads = 0;
  EXPECT_EQ(iso_find(&v, "BEYOND.BIN", &e), ISO_ERR_NOT_FOUND);
  EXPECT_EQ(d.reads, ISO_MAX_DIR_SECTORS);
}

// -------------------------------------------------------------- SYSTEM.CNF

struct ParsedCnf {
  int result;
  boot_conf conf;
};

ParsedCnf parse_cnf(const std::string& text) {
  ParsedCnf p;
  // The defaults go in first because cnf_parse changes just the fields whose keys it finds; a key
  // absent from the text keeps its default. The length is passed along, so the text may contain a
  // zero byte.
  cnf_defaults(&p.conf);
  p.result = cnf_parse(text.data(), u32(text.size()), &p.conf);
  return p;
}

TEST(BiosConf, DefaultsNamePsxExe) {
  boot_conf c;
  cnf_defaults(&c);
  EXPECT_STREQ(c.boot, "cdrom:\\PSX.EXE;1");
  EXPECT_EQ(c.tcb, 4u);
  EXPECT_EQ(c.event, 16u);
  EXPECT_EQ(c.stack, 0x801FFF00u);
  // The has_ fields tell a value given by the file from a default. They are what lets a stack
  // equal to the default still count as given.
  EXPECT_FALSE(c.has_boot || c.has_tcb || c.has_event || c.has_stack);
}

TEST(BiosConf, ReadsTheFourKeysInTheFormsDiscsUse) {
  struct Case {
    const char* what;
    std::string text;
    const char* boot;
    u32 tcb, event, stack;
    bool has_stack;
  } cases[] = {
      {"CRLF", "BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n",
       "cdrom:\\SLUS_000.01;1", 4, 0x10, 0x801FFF00, true},
      {"LF, tabs, no spaces", "BOOT=cdrom:\\A.EXE;1\n\tTCB\t=\t2\nEVENT=0x20", "cdrom:\\A.EXE;1",
       2, 0x20, 0x801FFF00, false},
      {"CR only, lower-case keys", "boot = cdrom:B.EXE\rstack = 801F0000\r", "cdrom:B.EXE", 4,
       16, 0x801F0000, true},
      {"arguments after the path", "BOOT = cdrom:\\C.EXE;1 arg1 arg2\n", "cdrom:\\C.EXE;1", 4, 16,
       0x801FFF00, false},
      {"unknown keys and stray lines", "# comment\nVMODE = NTSC\n\nBOOT = X\njunk\n", "X", 4, 16,
       0x801FFF00, false},
      {"last value wins", "BOOT = A\nBOOT = B\nTCB = 3\nTCB = 5\n", "B", 5, 16, 0x801FFF00,
       false},
      {"stops at a NUL", std::string("BOOT = A\n\0TCB = zz\n", 19), "A", 4, 16, 0x801FFF00,
       false},
      {"largest tables, stack at the top of RAM", "BOOT=A\nTCB=20\nEVENT=80\nSTACK=80200000",
       "A", 0x20, 0x80, 0x80200000, true},
      {"stack in KSEG1", "BOOT=A\nSTACK=A01FFF00", "A", 4, 16, 0xA01FFF00, true},
  };
  // Numbers are hexadecimal with or without 0x, so EVENT = 10 yields 16 and TCB=20 yields 32. In
  // the NUL case the length 19 covers both lines and the zero byte; the unusable TCB value after
  // it would fail if it were read. A stack at 80200000, just past RAM, is accepted because it
  // grows downwards.
  for (const auto& c : cases) {
    ParsedCnf p = parse_cnf(c.text);
    ASSERT_EQ(p.result, CNF_OK) << c.what;
    EXPECT_STREQ(p.conf.boot, c.boot) << c.what;
    EXPECT_EQ(p.conf.tcb, c.tcb) << c.what;
    EXPECT_EQ(p.conf.event, c.event) << c.what;
    EXPECT_EQ(p.conf.stack, c.stack) << c.what;
    EXPECT_EQ(bool(p.conf.has_stack), c.has_stack) << c.what;
  }
}

TEST(BiosConf, RefusesFilesTheBootCannotUse) {
  struct Case {
    const char* what;
    std::string text;
    int expected;
  } cases[] = {
      {"empty file", "", CNF_ERR_NO_BOOT},
      {"no BOOT", "TCB = 4\nEVENT = 10\n", CNF_ERR_NO_BOOT},
      {"empty BOOT", "BOOT = \nTCB = 4\n", CNF_ERR_NO_BOOT},
      {"BOOT without =", "BOOT cdrom:\\A.EXE;1\n", CNF_ERR_NO_BOOT},
      {"non-hex TCB", "BOOT = A\nTCB = x4\n", CNF_ERR_BAD_VALUE},
      {"empty EVENT", "BOOT = A\nEVENT =\n", CNF_ERR_BAD_VALUE},
      {"nine digits", "BOOT = A\nSTACK = 0801FFF00\n", CNF_ERR_BAD_VALUE},
      {"bare 0x", "BOOT = A\nTCB = 0x\n", CNF_ERR_BAD_VALUE},
      {"value with trailing junk", "BOOT = A\nTCB = 4 4\n", CNF_ERR_BAD_VALUE},
      {"TCB 0", "BOOT = A\nTCB = 0\n", CNF_ERR_RANGE},
      {"TCB too many", "BOOT = A\nTCB = 21\n", CNF_ERR_RANGE},
      {"EVENT too many", "BOOT = A\nEVENT = 81\n", CNF_ERR_RANGE},
      {"stack past RAM", "BOOT = A\nSTACK = 80200004\n", CNF_ERR_RANGE},
      {"stack in the kernel area", "BOOT = A\nSTACK = 8000FFF0\n", CNF_ERR_RANGE},
      {"stack misaligned", "BOOT = A\nSTACK = 801FFF02\n", CNF_ERR_RANGE},
      {"stack in KSEG2", "BOOT = A\nSTACK = C0100000\n", CNF_ERR_RANGE},
      {"path too long", "BOOT = " + std::string(CNF_PATH_MAX, 'P') + "\n", CNF_ERR_PATH_LONG},
  };
  // The limits shown are 1 to 0x20 threads and at most 0x80 events. Nine digits are refused even
  // though the leading zero leaves a value that would fit in 32 bits.
  for (const auto& c : cases) EXPECT_EQ(parse_cnf(c.text).result, c.expected) << c.what;
  // CNF_PATH_MAX includes the terminating zero, so a path one character shorter is the longest
  // accepted. The line also has no line end, which is allowed for the last one.
  EXPECT_EQ(parse_cnf("BOOT = " + std::string(CNF_PATH_MAX - 1, 'P')).result, CNF_OK);
}

TEST(BiosConf, ParsesOnlyTheGivenLength) {
  const char text[] = "BOOT = cdrom:\\ABCDEF;1\nTCB = zz\n";
  boot_conf c;
  cnf_defaults(&c);
  // "BOOT = " takes 7 bytes and "cdrom:\ABC" another 10, so the text ends in the middle of the
  // path. The bad TCB value beyond it must not be read, since a file buffer need not be
  // zero-terminated.
  ASSERT_EQ(cnf_parse(text, 17, &c), CNF_OK);
  EXPECT_STREQ(c.boot, "cdrom:\\ABC");
}

// --------------------------------------------------------------- PS-X EXE

struct Header {
  // The defaults form a valid program: 0x800 bytes loaded at 0x80010000 and entered at the start.
  // A case then changes just the fields it is about, which ties the expected error to that change.
  u32 pc = 0x80010000, gp = 0x80018000, t_addr = 0x80010000, t_size = 0x800;
  u32 b_addr = 0, b_size = 0, s_addr = 0, s_size = 0;
  const char* magic = "PS-X EXE";

  std::vector<u8> bytes() const {
    std::vector<u8> h(EXE_HEADER_SIZE, 0);
    // Copies the eight characters without the terminating zero, so a replacement magic must have
    // at least eight.
    std::memcpy(h.data(), magic, 8);
    put32(&h[0x10], pc);
    put32(&h[0x14], gp);
    put32(&h[0x18], t_addr);
    put32(&h[0x1C], t_size);
    put32(&h[0x28], b_addr);
    put32(&h[0x2C], b_size);
    put32(&h[0x30], s_addr);
    put32(&h[0x34], s_size);
    return h;
  }
};

int check(const Header& h, u32 file_size, exe_info* out = nullptr) {
  exe_info tmp;
  // The header bytes are a temporary that lives until the call returns, so the results in exe_info
  // must not point into them. The file size is just a number here, which lets cases claim sizes
  // without building the file.
  return exe_check(h.bytes().data(), file_size, out ? out : &tmp);
}

TEST(BiosExe, AcceptsAnOrdinaryHeaderAndPromotesPhysicalAddresses) {
  Header h;
  h.pc = 0x10100;
  h.gp = 0x18000;
  h.t_addr = 0x10000;
  h.b_addr = 0x11000;
  h.b_size = 0x400;
  h.s_addr = 0x1FFF00;
  exe_info e;
  // The size is exactly the 2048-byte header plus the text, the smallest file that passes.
  // Physical addresses come back in KSEG0: 0x10100 becomes 0x80010100.
  ASSERT_EQ(check(h, 2048 + 0x800, &e), EXE_OK);
  EXPECT_EQ(e.pc, 0x80010100u);
  EXPECT_EQ(e.gp, 0x80018000u);
  EXPECT_EQ(e.t_addr, 0x80010000u);
  EXPECT_EQ(e.t_size, 0x800u);
  EXPECT_EQ(e.b_addr, 0x80011000u);
  EXPECT_EQ(e.s_addr, 0x801FFF00u);
}

TEST(BiosExe, RefusesHeadersThatWouldLoadOutsideTheProgramArea) {
  struct Case {
    const char* what;
    void (*mangle)(Header&);
    u32 file_size;
    int expected;
  } cases[] = {
      {"ends exactly at the top of RAM",
       [](Header& h) { h.t_addr = 0x801FF800, h.pc = 0x801FF800; }, 4096, EXE_OK},
      {"larger file than needed", [](Header&) {}, 1 << 20, EXE_OK},
      {"BSS size 0 ignores its address", [](Header& h) { h.b_addr = 0xFFFFFFF0; }, 4096, EXE_OK},
      {"bad magic", [](Header& h) { h.magic = "PS-X EXF"; }, 4096, EXE_ERR_MAGIC},
      {"text in the kernel area", [](Header& h) { h.t_addr = 0x8000F800; }, 4096,
       EXE_ERR_LOAD_ADDRESS},
      {"text in KSEG1", [](Header& h) { h.t_addr = 0xA0010000; }, 4096, EXE_ERR_LOAD_ADDRESS},
      {"text beyond RAM", [](Header& h) { h.t_addr = 0x80200000; }, 4096,
       EXE_ERR_LOAD_ADDRESS},
      {"text misaligned", [](Header& h) { h.t_addr = 0x80010002; }, 4096,
       EXE_ERR_LOAD_ADDRESS},
      {"no text", [](Header& h) { h.t_size = 0; }, 4096, EXE_ERR_SIZE},
      {"text one byte past RAM", [](Header& h) { h.t_addr = 0x801FF800, h.t_size = 0x801; },
       1 << 20, EXE_ERR_SIZE},
      {"text size wraps", [](Header& h) { h.t_size = 0xFFFFF800; }, 0xFFFFFFFF, EXE_ERR_SIZE},
      {"file one byte short", [](Header&) {}, 2048 + 0x7FF, EXE_ERR_FILE_SHORT},
      {"file smaller than a header", [](Header&) {}, 100, EXE_ERR_FILE_SHORT},
      {"entry beyond RAM", [](Header& h) { h.pc = 0x80200000; }, 4096, EXE_ERR_ENTRY},
      {"entry in the kernel", [](Header& h) { h.pc = 0x80000500; }, 4096, EXE_ERR_ENTRY},
      {"entry 0", [](Header& h) { h.pc = 0; }, 4096, EXE_ERR_ENTRY},
      {"entry misaligned", [](Header& h) { h.pc = 0x80010001; }, 4096, EXE_ERR_ENTRY},
      {"BSS past RAM", [](Header& h) { h.b_addr = 0x801FFF00, h.b_size = 0x101; }, 4096,
       EXE_ERR_BSS},
      {"BSS in the kernel area", [](Header& h) { h.b_addr = 0x8000E000, h.b_size = 4; }, 4096,
       EXE_ERR_BSS},
      {"BSS size wraps", [](Header& h) { h.b_addr = 0x80100000, h.b_size = 0xFFFFFFF0; }, 4096,
       EXE_ERR_BSS},
  };
  // RAM ends at 0x80200000, and an area may end there but not beyond: BSS at 0x801FFF00 with 0x101
  // bytes goes one past it. In the wrapping case, 0x80010000 + 0xFFFFF800 gives 0x8000F800 in 32
  // bits, which looks like an end below the limit, so comparing a plain sum would let it through.
  for (const auto& c : cases) {
    Header h;
    c.mangle(h);
    EXPECT_EQ(check(h, c.file_size), c.expected) << c.what;
  }
}

TEST(BiosExe, InitialStackPrefersSystemCnfThenTheHeader) {
  struct Case {
    const char* what;
    u32 s_addr, s_size;
    int cnf;
    u32 cnf_stack, expected;
  } cases[] = {
      {"SYSTEM.CNF given", 0x801F0000, 0, 1, 0x801FFF00, 0x801FFF00},
      {"header stack", 0x801F0000, 0x8000, 0, 0, 0x801F8000},
      {"no header stack", 0, 0x8000, 0, 0, 0x801FFF00},
      {"header stack beyond RAM", 0x801F0000, 0x20000, 0, 0, 0x801FFF00},
      {"header stack misaligned", 0x801F0001, 0, 0, 0, 0x801FFF00},
      {"header stack in KSEG1", 0xA01F0000, 0, 0, 0, 0x801FFF00},
  };
  // The header's stack top is address plus size: 0x801F0000 + 0x8000 gives 0x801F8000. With
  // 0x20000 the sum is 0x80210000, past RAM, so the default 0x801FFF00 is used. A zero address
  // means the header gives no stack, whatever its size field says.
  for (const auto& c : cases) {
    exe_info e{};
    e.s_addr = c.s_addr;
    e.s_size = c.s_size;
    EXPECT_EQ(exe_initial_sp(&e, c.cnf, c.cnf_stack), c.expected) << c.what;
  }
}

}  // namespace
