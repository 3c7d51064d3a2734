/*
 * Points the dispatcher's global state at a one-entry BIOS registry for the length of a test, then
 * puts the saved pointers back. A test assembles its table through use_bios_rows or add_probes;
 * the backend's entry points hand that table to the dispatch loop, which enters probe_fn for a
 * probe row. The globals hold raw pointers into the fixture's vectors and its CPU context, so rows
 * are changed through these methods, and teardown detaches the globals before the fixture dies.
 */
#include "dispatch_fixture.h"

#include <algorithm>
#include <cstring>

#include "core/dirty_ram.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "debug/debug_server.h"
#include "frontend/startup_cpu.h"

namespace kvtest {

namespace {

// Lives at file scope because the backend's entry points take only a context and addresses, which
// leaves no way to pass them the table.
PsxBiosModule s_module = {nullptr, 0, kModel};

void test_dispatch(CPUState* c, uint32_t a) { psx_dispatch_impl(s_module, c, a, 0); }
void test_dispatch_call(CPUState* c, uint32_t a, uint32_t r) { psx_dispatch_impl(s_module, c, a, r); }

const PsxBiosImage s_image = {0x500, 0x4BA0, 0x1E4D4, 0x30000, 0, 0x80000, 0, 0, "", "TESTBIOS", 1};

// The reference copy of the game's text; it must outlive its registration.
std::vector<uint8_t> s_text_ref;

// One empty kernel body per row in the kernel window: an empty body always
// equals its ROM copy, so kernel bless lets the probe rows run.
std::vector<PsxKernelBody> s_kernel_bodies;

}  // namespace

std::vector<uint32_t> DispatchTest::probe_log;
std::map<uint32_t, std::function<void(CPUState*)>> DispatchTest::actions;
PsxBiosBackend DispatchTest::backend = {&s_image, test_dispatch, test_dispatch_call, nullptr, 0};

void DispatchTest::probe_fn(CPUState* ctx) {
  // Copied before the action runs: an action may dispatch again, and that nested run changes the
  // global.
  uint32_t key = g_debug_current_func_addr;
  probe_log.push_back(key);
  auto it = actions.find(key);
  if (it != actions.end()) it->second(ctx);
}

void DispatchTest::SetUp() {
  saved_registry_ = psx_bios_registry;
  saved_registry_count_ = psx_bios_registry_count;
  saved_game_ = psx_game_module;
  saved_active_ = psx_bios_active;

  registry_[0] = &backend;
  psx_bios_registry = registry_;
  psx_bios_registry_count = 1;
  ASSERT_EQ(psx_bios_activate(&backend), 1);
  psx_game_module = nullptr;
  use_bios_rows({});

  // Tests compare these counters with exact values, so each test has to start from zero.
  g_psx_dispatch_depth = 0;
  g_psx_call_bail = 0;
  g_psx_bail_first = g_psx_bail_resolved = g_psx_bail_flattened = 0;
  g_dispatch_static_hits = 0;
  g_psx_bios_hle_hook = nullptr;
  psx_cycles_reset_for_boot();
  interrupts_init();
  fntrace_set_game_range(0, 0);
  probe_log.clear();
  actions.clear();

  startup_init_cpu_context(&ctx);
  ctx.gpr[PSX_REG_SP] = kSp;
  // These tests count instruction steps; fetch timing is tested on its own.
  g_psx_icache_active = 0;
}

void DispatchTest::TearDown() {
  EXPECT_EQ(g_psx_dispatch_depth, 0) << "every dispatch level left exactly once";
  psx_bios_registry = saved_registry_;
  psx_bios_registry_count = saved_registry_count_;
  psx_game_module = saved_game_;
  psx_bios_active = saved_active_;
  s_module = {nullptr, 0, kModel};
  g_psx_bios_hle_hook = nullptr;
  fntrace_set_game_range(0, 0);
  actions.clear();
  // The context dies with the test: nothing may keep pointing into it.
  memory_set_sr_ptr(nullptr);
  psx_irq_set_cause_ptr(nullptr);
  debug_server_set_cpu(nullptr);
}

void DispatchTest::use_bios_rows(std::vector<DispatchEntry> rows) {
  rows_ = std::move(rows);
  std::sort(rows_.begin(), rows_.end(), [](const DispatchEntry& a, const DispatchEntry& b) { return a.key < b.key; });
  // The module keeps a raw pointer into rows_, so it is rebuilt after the sort; growing rows_
  // anywhere else would leave it dangling.
  s_module = {rows_.data(), uint32_t(rows_.size()), kModel};
  s_kernel_bodies.clear();
  for (const DispatchEntry& r : rows_)
    if (r.key >= s_image.kbless_ram_lo && r.key < s_image.kbless_ram_hi) s_kernel_bodies.push_back({r.key, r.key, r.key});
  psx_bios_kernel_bodies = s_kernel_bodies.data();
  psx_bios_kernel_body_count = uint32_t(s_kernel_bodies.size());
  psx_kernel_bless_reset_for_boot();
}

void DispatchTest::add_probes(std::initializer_list<uint32_t> keys) {
  std::vector<DispatchEntry> rows = rows_;
  for (uint32_t k : keys) rows.push_back({k, probe_fn});
  use_bios_rows(std::move(rows));
}

void DispatchTest::use_game(std::vector<GameDispatchEntry> rows, std::vector<GameCodeRange> ranges, uint32_t text_lo,
                            uint32_t text_hi, uint32_t ref_lo, uint32_t ref_hi) {
  if (ref_lo == ref_hi) {
    ref_lo = text_lo;
    ref_hi = text_hi;
  }
  game_rows_ = std::move(rows);
  // Segment bits are left out of the order, so 0xA0013000 and 0x80013000 compare equal.
  std::sort(game_rows_.begin(), game_rows_.end(), [](const GameDispatchEntry& a, const GameDispatchEntry& b) {
    return (a.addr & 0x1FFFFFFF) < (b.addr & 0x1FFFFFFF);
  });
  game_ranges_ = std::move(ranges);
  game_ = {game_rows_.data(), uint32_t(game_rows_.size()), game_ranges_.data(), uint32_t(game_ranges_.size()),
           text_lo, text_hi};
  psx_game_module = &game_;

  uint8_t* ram = memory_get_ram_ptr();
  // ref_lo and ref_hi index RAM directly, so they must be physical offsets. The pattern puts 3 at
  // 0x13000 and 10 at 0x13001; the copy taken next therefore equals RAM until something writes
  // there.
  for (uint32_t a = ref_lo; a < ref_hi; ++a) ram[a] = uint8_t(a * 7 + 3);
  s_text_ref.assign(ram + ref_lo, ram + ref_hi);
  dirty_ram_register_text_image(ref_lo, s_text_ref.data(), ref_hi - ref_lo);
}

}  // namespace kvtest
