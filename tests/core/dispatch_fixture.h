// A test BIOS backend whose dispatch table each test assembles, a game module
// record, and "probe" rows whose function logs the key it was entered with
// and runs the action the test set for that key.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "core/cpu_state.h"
#include "core/psx_bios_backend.h"
#include "core/psx_dispatch.h"

namespace kvtest {

// The address model of the BIOS image the dispatch loop was designed around:
// kernel ROM 0x1FC1E4D4.. copied to RAM 0x500-0x4B9F, shell ROM 0x1FC0A500..
// copied to RAM 0x30000-0x43D43.
constexpr PsxBiosAddressModel kModel = {0x500, 0x4BA0, 0x1FC1E4D4, 0x30000, 0x43D44, 0x1FC0A500};

// A return address the tests pass as ret; no row has it.
constexpr uint32_t kRet = 0x8005F000;
// The stack pointer every test starts with.
constexpr uint32_t kSp = 0x801FFF00;

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The test backend's table: these rows, sorted by key.
  void use_bios_rows(std::vector<DispatchEntry> rows);
  // Probe rows for the keys, added to the rows already in use.
  void add_probes(std::initializer_list<uint32_t> keys);
  // The game module: rows (sorted here), ranges and text [text_lo, text_hi).
  // RAM [ref_lo, ref_hi) (the text when not given) is filled with a pattern
  // and registered as the reference copy, so the code there counts as intact
  // until a test changes RAM.
  void use_game(std::vector<GameDispatchEntry> rows, std::vector<GameCodeRange> ranges, uint32_t text_lo,
                uint32_t text_hi, uint32_t ref_lo = 0, uint32_t ref_hi = 0);

  // Probe rows log g_debug_current_func_addr here and run actions[key].
  static std::vector<uint32_t> probe_log;
  static std::map<uint32_t, std::function<void(CPUState*)>> actions;
  static void probe_fn(CPUState* ctx);

  static PsxBiosBackend backend;
  CPUState ctx{};

 private:
  std::vector<DispatchEntry> rows_;
  std::vector<GameDispatchEntry> game_rows_;
  std::vector<GameCodeRange> game_ranges_;
  PsxGameModule game_{};
  const PsxBiosBackend* const* saved_registry_ = nullptr;
  uint32_t saved_registry_count_ = 0;
  const PsxGameModule* saved_game_ = nullptr;
  const PsxBiosBackend* saved_active_ = nullptr;
  const PsxBiosBackend* registry_[1] = {};
};

}  // namespace kvtest
